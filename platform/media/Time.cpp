#include "platform/media/Time.h"

#include <cmath>
#include <limits>

namespace media {

Time Time::fromSeconds(double seconds, int32_t timescale) {
    if (timescale <= 0 || !std::isfinite(seconds)) return Time{};
    double ticks = std::round(seconds * timescale);
    if (std::fabs(ticks) >= 9.2e18) return Time{};
    Time t = make(int64_t(ticks), timescale);
    if (double(t.value) != seconds * timescale) t.flags |= kHasBeenRounded;
    return t;
}

double Time::seconds() const {
    if (!isValid() || (flags & kIndefinite)) return 0;
    return double(value) / double(timescale);
}

Time Time::multipliedBy(double factor) const {
    if (!isValid() || (flags & kIndefinite) || !std::isfinite(factor)) return *this;
    double exact = double(value) * factor;
    double ticks = std::round(exact);
    if (std::fabs(ticks) >= 9.2e18) return Time{};
    Time t = *this;
    t.value = int64_t(ticks);
    if (ticks != exact) t.flags |= kHasBeenRounded;
    return t;
}

}  // namespace media
