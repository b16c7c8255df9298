#pragma once
// ZVZRecordHost — the metadata's "host" section as the report message reads it.
#include "ruzoduve/crash/ZVZRecordBase.h"

class ZVZRecordHost : public ZVZRecordBase {
  public:
    explicit ZVZRecordHost(const fnd::Dictionary& dict)
        : ZVZRecordBase(dict), platform(field(dict, "platform")) {}
    std::optional<fnd::Value> platform;
};
