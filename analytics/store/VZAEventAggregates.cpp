/*
 * Builds event aggregate rows only from a valid internal event name and non-negative counts, then
 * bumps their three counters through one shared helper. Each increment checks its counter before
 * adding, so a counter made here stays within 0 to the int32 maximum. On wrap it logs at level 5
 * with its own code: 17001 for lifetime, 17002 for bundle and 17003 for session.
 */
#include "analytics/store/VZAEventAggregates.h"

#include <limits>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZADataTypeValidator.h"

namespace {

// The maximum is tested before adding because ++ on INT32_MAX would be signed overflow. For
// example, 2147483647 becomes 0 and logs, while 41 becomes 42 silently.
void VZAEventAggregatesIncrement(int32_t& counter, int64_t code, const char* text) {
    if (counter == std::numeric_limits<int32_t>::max()) {
        counter = 0;
        VZAMonitor::shared()->logWithLevel(5, code, text);
        return;
    }
    ++counter;
}

}  // namespace

std::optional<VZAEventAggregates> VZAEventAggregates::make(std::string name, int32_t lifetimeCount,
                                                           int32_t currentBundleCount,
                                                           int32_t currentSessionCount,
                                                           double lastFireTimestamp) {
    // The name check runs first, so an invalid name returns nullopt without reaching the 17000
    // log, even if the counts are also negative.
    if (!VZADataTypeValidator::isValidInternalEventName(name, nullptr)) return std::nullopt;
    if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
        VZAMonitor::shared()->logWithLevel(
            5, 17000, "Failed to create event aggregates object. Received negative count.");
        return std::nullopt;
    }
    // Fields not passed in keep their defaults, such as sampling rate 1 and no complex event ID,
    // and callers fill them through the setters.
    VZAEventAggregates aggregates;
    aggregates.name_ = std::move(name);
    aggregates.lifetimeCount_ = lifetimeCount;
    aggregates.currentBundleCount_ = currentBundleCount;
    aggregates.currentSessionCount_ = currentSessionCount;
    aggregates.lastFireTimestamp_ = lastFireTimestamp;
    return aggregates;
}

void VZAEventAggregates::incrementLifetimeCount() {
    VZAEventAggregatesIncrement(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void VZAEventAggregates::incrementCurrentBundleCount() {
    VZAEventAggregatesIncrement(currentBundleCount_, 17002,
                                "Bundle count overflow. Bundle count reset to 0.");
}

void VZAEventAggregates::incrementCurrentSessionCount() {
    VZAEventAggregatesIncrement(currentSessionCount_, 17003,
                                "Session count overflow. Session count reset to 0.");
}
