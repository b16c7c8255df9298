/*
 * Converts seconds to ticks and scales times, setting kHasBeenRounded whenever the stored ticks
 * differ from the exact product. Non-finite input, a non-positive timescale or a tick count beyond
 * int64 gives the invalid time.
 */
#include "platform/media/Time.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace media {

Time Time::fromSeconds(double seconds, int32_t timescale) {
    if (timescale <= 0 || !std::isfinite(seconds)) return Time{};
    double ticks = std::round(seconds * timescale);
    // 9.2e18 lies just under INT64_MAX, so the cast cannot overflow.
    if (std::fabs(ticks) >= 9.2e18) return Time{};
    Time t = make(int64_t(ticks), timescale);
    // 1.5 s at timescale 2 gives 3 ticks, unflagged. 0.1 s at 3 gives 0 ticks, flagged.
    if (double(t.value) != seconds * timescale) t.flags |= kHasBeenRounded;
    return t;
}

double Time::seconds() const {
    if (!isValid() || (flags & kIndefinite)) return 0;
    return double(value) / double(timescale);
}

Time Time::multipliedBy(double factor) const {
    if (!isValid() || (flags & kIndefinite) || !std::isfinite(factor)) return *this;
    const double exact = double(value) * factor;
    int64_t finest = 1;
    // {1, 25} times 0.5 is 0.5 ticks at k = 1, which is not whole, then 1 tick at k = 2, giving
    // {1, 50}.
    for (int64_t k = 1; k <= 1000 && int64_t(timescale) * k <= std::numeric_limits<int32_t>::max(); ++k) {
        finest = k;
        double ticks = exact * double(k);
        if (std::fabs(ticks) >= 9.2e18) break;
        // A relative tolerance absorbs the error of the double product.
        if (std::fabs(ticks - std::round(ticks)) <= 1e-9 * std::max(1.0, std::fabs(ticks))) {
            Time t = *this;
            t.value = int64_t(std::round(ticks));
            t.timescale = int32_t(int64_t(timescale) * k);
            return t;
        }
    }
    // No k gave whole ticks, so the result rounds at the last k tried.
    double ticks = std::round(exact * double(finest));
    if (std::fabs(ticks) >= 9.2e18) return Time{};
    Time t = *this;
    t.value = int64_t(ticks);
    t.timescale = int32_t(int64_t(timescale) * finest);
    t.flags |= kHasBeenRounded;
    return t;
}

}  // namespace media
