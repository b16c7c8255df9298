#include "platform/foundation/TimeZone.h"

#include <cmath>
#include <ctime>

namespace fnd {

namespace {

int localOffsetAt(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace

int TimeZone::secondsFromGMT(Date at) const {
    if (!local_) return offset_;
    double unix = at.unixSeconds();
    if (!std::isfinite(unix) || std::fabs(unix) > 1e15) return localOffsetAt(0);
    return localOffsetAt(static_cast<int64_t>(std::floor(unix)));
}

int TimeZone::secondsFromGMTForLocalTime(int64_t localSeconds) const {
    if (!local_) return offset_;
    // Guess with the offset at the wall-clock value read as UTC, then correct once.
    int first = localOffsetAt(localSeconds);
    int second = localOffsetAt(localSeconds - first);
    if (first == second) return first;
    int third = localOffsetAt(localSeconds - second);
    return third == second ? second : first;
}

}  // namespace fnd
