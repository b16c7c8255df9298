#pragma once
// ZVRCORClock — a snapshot of wall-clock time (ms since 1970), the time zone's offset, the
// kernel's boot time and the uptime (ns). Within one boot a snapshot is after another when
// its wall-clock milliseconds are greater (the zone offset, in seconds, is not added to
// milliseconds); a snapshot from a later boot is after one from an earlier boot whatever
// the wall clock says.

#include <cstdint>
#include <memory>

#include "platform/foundation/SecureCoding.h"

class ZVRCORClock : public fnd::SecureCoding {
  public:
    static std::shared_ptr<ZVRCORClock> snapshot();
    static std::shared_ptr<ZVRCORClock> clockSnapshotInTheFuture(uint64_t milliseconds);
    ZVRCORClock(int64_t timeMillis, int64_t timezoneOffsetSeconds, int64_t kernelBootTimeNanoseconds,
                int64_t uptimeNanoseconds)
        : timeMillis_(timeMillis),
          timezoneOffsetSeconds_(timezoneOffsetSeconds),
          kernelBootTimeNanoseconds_(kernelBootTimeNanoseconds),
          uptimeNanoseconds_(uptimeNanoseconds) {}

    int64_t timeMillis() const { return timeMillis_; }
    int64_t timezoneOffsetSeconds() const { return timezoneOffsetSeconds_; }
    int64_t kernelBootTimeNanoseconds() const { return kernelBootTimeNanoseconds_; }
    int64_t uptimeNanoseconds() const { return uptimeNanoseconds_; }
    int64_t kernelBootTime() const { return kernelBootTimeNanoseconds_; }
    int64_t uptime() const { return uptimeNanoseconds_; }
    int64_t uptimeMilliseconds() const { return uptimeNanoseconds_ / 1'000'000; }

    bool isAfter(const ZVRCORClock& other) const;
    size_t hash() const;
    // Equal when every field is equal (a hash collision makes no two clocks equal).
    bool operator==(const ZVRCORClock& o) const {
        return timeMillis_ == o.timeMillis_ && timezoneOffsetSeconds_ == o.timezoneOffsetSeconds_ &&
               kernelBootTimeNanoseconds_ == o.kernelBootTimeNanoseconds_ && uptimeNanoseconds_ == o.uptimeNanoseconds_;
    }

    std::string className() const override { return "ZVRCORClock"; }
    void encode(fnd::KeyedArchiver& archiver) const override;
    static void registerForCoding();

  private:
    int64_t timeMillis_, timezoneOffsetSeconds_, kernelBootTimeNanoseconds_, uptimeNanoseconds_;
};
