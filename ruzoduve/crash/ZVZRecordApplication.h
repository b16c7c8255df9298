#pragma once
// ZVZRecordApplication — the metadata's "application" section as the report message reads it.
#include "ruzoduve/crash/ZVZRecordBase.h"

class ZVZRecordApplication : public ZVZRecordBase {
  public:
    explicit ZVZRecordApplication(const fnd::Dictionary& dict)
        : ZVZRecordBase(dict),
          build_version(field(dict, "build_version")),
          display_version(field(dict, "display_version")) {}
    std::optional<fnd::Value> build_version;
    std::optional<fnd::Value> display_version;
};
