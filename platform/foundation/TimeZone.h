#pragma once
// fnd::TimeZone — the offset from GMT that applies at a given instant: either fixed (UTC
// and the offsets that dates carry, like "+05:45") or the system's local zone, whose
// offset follows its daylight-saving rules (read through the C library, TZ honoured).

#include <cstdint>

#include "platform/foundation/Date.h"

namespace fnd {

class TimeZone {
  public:
    static TimeZone utc() { return TimeZone(false, 0); }
    static TimeZone fixed(int secondsFromGMT) { return TimeZone(false, secondsFromGMT); }
    static TimeZone local() { return TimeZone(true, 0); }

    bool isLocal() const { return local_; }
    int secondsFromGMT(Date at) const;
    int secondsFromGMT() const { return secondsFromGMT(Date::now()); }
    // The offset to use for a wall-clock time given as seconds since 1970 in this zone
    // (for a local time that a daylight-saving change skips or repeats, one of the two
    // neighbouring offsets).
    int secondsFromGMTForLocalTime(int64_t localSeconds) const;

    bool operator==(const TimeZone&) const = default;

  private:
    TimeZone(bool local, int offset) : local_(local), offset_(offset) {}
    bool local_ = false;
    int offset_ = 0;
};

}  // namespace fnd
