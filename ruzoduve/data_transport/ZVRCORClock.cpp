#include "ruzoduve/data_transport/ZVRCORClock.h"

#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"

namespace {

// The kernel's boot time in ns since 1970 ("btime" of /proc/stat, whole seconds); 0 when
// it cannot be read.
int64_t bootTimeNanoseconds() {
    std::ifstream stat("/proc/stat");
    std::string key;
    int64_t value = 0;
    while (stat >> key) {
        if (key == "btime" && stat >> value) return value * 1'000'000'000;
        stat.ignore(1 << 16, '\n');
    }
    return 0;
}

int64_t timezoneOffset() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
}

}  // namespace

std::shared_ptr<ZVRCORClock> ZVRCORClock::snapshot() {
    const int64_t boot = bootTimeNanoseconds();
    // A boot-time change while the time of day is read makes it be read again. The time
    // of day is read once, from the clock every deadline of the process runs on, and both
    // the wall-clock milliseconds and the uptime come from that one reading.
    int64_t b = bootTimeNanoseconds();
    fnd::Date now;
    for (;;) {
        now = dispatch::Clock::date();
        const int64_t again = bootTimeNanoseconds();
        if (again == b) break;
        b = again;
    }
    const double seconds = now.unixSeconds();
    const int64_t nanoseconds = int64_t(seconds * 1e9);
    const int64_t uptime = b > 0 ? nanoseconds - b : 0;
    const int64_t millis = int64_t(seconds * 1000.0);
    return std::make_shared<ZVRCORClock>(millis, timezoneOffset(), boot, uptime);
}

std::shared_ptr<ZVRCORClock> ZVRCORClock::clockSnapshotInTheFuture(uint64_t milliseconds) {
    auto now = snapshot();
    // A wait beyond the representable future ends at the largest time, never wraps round.
    const uint64_t room = now->timeMillis_ < 0 ? uint64_t(INT64_MAX) : uint64_t(INT64_MAX - now->timeMillis_);
    const int64_t millis = milliseconds > room ? INT64_MAX : now->timeMillis_ + int64_t(milliseconds);
    return std::make_shared<ZVRCORClock>(millis,
                                         now->timezoneOffsetSeconds_, now->kernelBootTimeNanoseconds_,
                                         now->uptimeNanoseconds_);
}

bool ZVRCORClock::isAfter(const ZVRCORClock& other) const {
    if (kernelBootTimeNanoseconds_ == other.kernelBootTimeNanoseconds_)
        return timeMillis_ > other.timeMillis_;
    return kernelBootTimeNanoseconds_ > other.kernelBootTimeNanoseconds_;
}

size_t ZVRCORClock::hash() const {
    std::hash<int64_t> h;
    return h(kernelBootTimeNanoseconds_) ^ h(uptimeNanoseconds_) ^ h(timeMillis_) ^ h(timezoneOffsetSeconds_);
}

void ZVRCORClock::encode(fnd::KeyedArchiver& a) const {
    a.encodeInt64("ZVRCORClockTimeMillis", timeMillis_);
    a.encodeInt64("ZVRCORClockTimezoneOffsetSeconds", timezoneOffsetSeconds_);
    a.encodeInt64("ZVRCORClockKernelBootTime", kernelBootTimeNanoseconds_);
    a.encodeInt64("ZVRCORClockUptime", uptimeNanoseconds_);
}

void ZVRCORClock::registerForCoding() {
    static std::once_flag once;
    std::call_once(once, [] {
        fnd::SecureCodingRegistry::registerClass("ZVRCORClock", [](fnd::KeyedUnarchiver& u) {
            return std::make_shared<ZVRCORClock>(
                u.decodeInt64("ZVRCORClockTimeMillis"), u.decodeInt64("ZVRCORClockTimezoneOffsetSeconds"),
                u.decodeInt64("ZVRCORClockKernelBootTime"), u.decodeInt64("ZVRCORClockUptime"));
        });
    });
}
