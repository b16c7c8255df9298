#pragma once
// ZVZRecordIdentity — the metadata's "identity" section as the report message reads it.
#include "ruzoduve/crash/ZVZRecordBase.h"

class ZVZRecordIdentity : public ZVZRecordBase {
  public:
    explicit ZVZRecordIdentity(const fnd::Dictionary& dict)
        : ZVZRecordBase(dict), build_version(field(dict, "build_version")) {}
    std::optional<fnd::Value> build_version;  // the crash reporter version that wrote the report
};
