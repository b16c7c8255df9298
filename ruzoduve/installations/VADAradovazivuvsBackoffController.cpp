/*
 * Tracks the outcome of installation-service requests and decides whether the next one may go out.
 * registerEvent() replaces the single remembered event: the same type as last time bumps the
 * count, and any other type starts again at 1. isNextRequestAllowed() compares the time since that
 * event with the wait the event computed. Both share one mutex, and the date comes from the
 * injected provider.
 */
#include "ruzoduve/installations/VADAradovazivuvsBackoffController.h"

#include "platform/dispatch/Clock.h"

VADAradovazivuvsCurrentDateProvider VADAradovazivuvsSystemDateProvider() {
    // The heap object is never deleted, so it stays usable even while other statics are being
    // destroyed at exit. Each call returns a copy of the same clock-backed function.
    static const VADAradovazivuvsCurrentDateProvider& provider = *new VADAradovazivuvsCurrentDateProvider([] { return dispatch::Clock::date(); });
    return provider;
}

VADAradovazivuvsBackoffController::VADAradovazivuvsBackoffController()
    : VADAradovazivuvsBackoffController(VADAradovazivuvsSystemDateProvider()) {}

VADAradovazivuvsBackoffController::VADAradovazivuvsBackoffController(
    VADAradovazivuvsCurrentDateProvider currentDateProvider)
    : currentDateProvider_(std::move(currentDateProvider)) {}

// Example: two recoverable failures give count 2, with a wait of 4 s plus jitter. A following
// success replaces that with count 1 and a wait of 0. Repeated successes keep counting, but their
// wait stays 0.
void VADAradovazivuvsBackoffController::registerEvent(int64_t eventType) {
    std::lock_guard lock(mutex_);
    const fnd::Date now = currentDateProvider_();
    // An absent event or a different type falls through to the else branch and starts a fresh
    // count of 1.
    if (lastEventData_ && lastEventData_->eventType() == eventType) {
        lastEventData_.emplace(eventType, now, lastEventData_->eventCount() + 1);
    } else {
        lastEventData_.emplace(eventType, now, 1);
    }
}

bool VADAradovazivuvsBackoffController::isNextRequestAllowed() {
    std::lock_guard lock(mutex_);
    // Nothing registered yet, so nothing is holding the request back.
    if (!lastEventData_) return true;
    const double elapsed = currentDateProvider_().secondsSince(lastEventData_->lastEventDate());
    // Uses >=, so the request is allowed exactly at the end of the wait. Example: a recoverable
    // failure at T with a wait of 2.5 s refuses at T+2.4 and allows at T+2.5.
    return elapsed >= lastEventData_->backoffTimeInterval();
}

std::optional<VADAradovazivuvsBackoffEventData> VADAradovazivuvsBackoffController::lastEventData() const {
    std::lock_guard lock(mutex_);
    return lastEventData_;
}
