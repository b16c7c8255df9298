/*
 * Keeps one day's event counters, moving to a new day before any increment for a different day.
 * Every increment saturates at the int32 limits instead of wrapping, and the single decrement
 * stops at zero.
 */
#include "analytics/store/VZADailyCounts.h"

#include <algorithm>
#include <limits>

namespace {

// Adds in 64 bits and clamps to the int32 range, so a counter at 2147483647 plus 1 stays at
// 2147483647.
void VZADailyCountsAdd(int32_t& counter, int64_t amount) {
    int64_t sum = static_cast<int64_t>(counter) + amount;
    counter = static_cast<int32_t>(
        std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

void VZADailyCounts::incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion,
                                                  int32_t effectiveEventCount) {
    // Each increment method first resets every counter when the day changes, so no count from the
    // previous day carries over.
    if (day != day_) resetWithNewDay(day);
    VZADailyCountsAdd(conversionsCount_, isConversion ? 1 : 0);
    // effectiveEventCount can be more than one, letting a single call stand for several events.
    VZADailyCountsAdd(allEventsCount_, effectiveEventCount);
    if (isPublicEvent) VZADailyCountsAdd(publicEventsCount_, effectiveEventCount);
}

void VZADailyCounts::incrementErrorEventsCountForCurrentDay(int32_t day) {
    if (day != day_) resetWithNewDay(day);
    VZADailyCountsAdd(allEventsCount_, 1);
    VZADailyCountsAdd(errorEventsCount_, 1);
}

void VZADailyCounts::incrementRealtimeCountsForCurrentDay(int32_t day) {
    if (day != day_) resetWithNewDay(day);
    VZADailyCountsAdd(realtimeCount_, 1);
}

void VZADailyCounts::decrementAllEventsCount() {
    // Never goes below zero; it leaves the counter untouched if it is already 0.
    if (allEventsCount_ > 0) --allEventsCount_;
}

void VZADailyCounts::resetWithNewDay(int32_t day) {
    day_ = day;
    conversionsCount_ = allEventsCount_ = publicEventsCount_ = errorEventsCount_ = realtimeCount_ = 0;
}
