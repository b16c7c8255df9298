/*
 * Holds the process-wide registry of log event listeners, keyed by integer tokens, along with a
 * single interceptor and a single open-URL listener. A caller gets its token at once, under
 * mutex_. Adding, removing and notifying are carried out as operations on the analytics serial
 * queue, and an add or an interceptor change runs straight away when the caller is already on that
 * queue. Notification takes a snapshot of the listeners under the lock and calls them after
 * releasing it. Every field is read and written only under mutex_.
 */
#include "analytics/api/VZAAnalyticsEventListeners.h"

#include <vector>

#include "analytics/api/VZAAnalytics.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAAEU.h"

VZAAnalyticsEventListeners& VZAAnalyticsEventListeners::shared() {
    // The singleton is allocated and never freed. Queued blocks capture this pointer, so it must
    // stay valid for the life of the process.
    static auto* listeners = new VZAAnalyticsEventListeners();
    return *listeners;
}

std::optional<VZALogEventListenerToken> VZAAnalyticsEventListeners::addLogEventListener(
    VZALogEventListener listener) {
    // An empty listener gets no token and logs 25012.
    if (!listener) {
        VZAMonitor::shared()->logWithLevel(2, 25012, "Attempted addition of nil log event listener.");
        return std::nullopt;
    }
    VZALogEventListenerToken token;
    {
        std::lock_guard lock(mutex_);
        // The token is taken from the counter before the insertion is queued, so the caller has it
        // even while the listener is not yet in the table.
        token = nextToken_++;
    }
    if (VZAAnalytics::isCurrentQueueSerialQueue())
        addNow(token, std::move(listener));
    else
        VZAAnalytics::queueOperationWithBlock(
            [this, token, listener = std::move(listener)]() mutable { addNow(token, std::move(listener)); });
    return token;
}

void VZAAnalyticsEventListeners::addNow(VZALogEventListenerToken token, VZALogEventListener listener) {
    std::lock_guard lock(mutex_);
    // Once set by the first add, hasTable_ lets removeNow tell a removal before any add (25014)
    // from an unknown token (25015).
    hasTable_ = true;
    listeners_[token] = std::make_shared<VZALogEventListener>(std::move(listener));
}

void VZAAnalyticsEventListeners::removeLogEventListener(std::optional<VZALogEventListenerToken> token) {
    // On an unsupported OS, removal returns silently without logging.
    if (!VZAAEU::isOSSupported()) return;
    if (!token) {
        VZAMonitor::shared()->logWithLevel(2, 25013, "Attempted removal of nil log event.");
        return;
    }
    const auto value = *token;
    // Removal is always queued, even when the caller is already on the serial queue, unlike
    // addLogEventListener.
    VZAAnalytics::queueOperationWithBlock([this, value] { removeNow(value); });
}

void VZAAnalyticsEventListeners::removeNow(VZALogEventListenerToken token) {
    bool hadTable, removed;
    {
        std::lock_guard lock(mutex_);
        hadTable = hasTable_;
        removed = listeners_.erase(token) > 0;
    }
    if (!hadTable)
        VZAMonitor::shared()->logWithLevel(2, 25014, "Attempted removal of nil log event listener.");
    else if (!removed)
        VZAMonitor::shared()->logWithLevel(2, 25015,
                                           "Attempted removal of log event listener with invalid token.");
}

void VZAAnalyticsEventListeners::notifyEventListeners(const VZAEvent& event) {
    // The event is copied into a shared_ptr so the queued block owns it after the caller's
    // reference has gone.
    auto copy = std::make_shared<VZAEvent>(event);
    VZAAnalytics::queueOperationWithBlock([this, copy] { notifyEventListenersOnSerialQueue(*copy); });
}

void VZAAnalyticsEventListeners::notifyEventListenersOnSerialQueue(const VZAEvent& event) {
    // The snapshot holds each listener's shared_ptr, so a listener removed during notification
    // stays alive until its call returns. Calling outside the lock lets a listener add or remove
    // listeners without deadlock.
    std::vector<std::shared_ptr<VZALogEventListener>> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot.reserve(listeners_.size());
        for (const auto& [token, listener] : listeners_) snapshot.push_back(listener);
    }
    for (const auto& listener : snapshot) (*listener)(event);
}

void VZAAnalyticsEventListeners::setLogEventInterceptor(VZALogEventInterceptor interceptor) {
    if (!VZAAEU::isOSSupported()) return;
    // The interceptor is moved in under the lock, whether it is applied now on the serial queue or
    // later as a queued operation.
    auto apply = [this, interceptor = std::move(interceptor)]() mutable {
        std::lock_guard lock(mutex_);
        interceptor_ = std::move(interceptor);
    };
    if (VZAAnalytics::isCurrentQueueSerialQueue())
        apply();
    else
        VZAAnalytics::queueOperationWithBlock(std::move(apply));
}

VZALogEventInterceptor VZAAnalyticsEventListeners::logEventInterceptor() {
    std::lock_guard lock(mutex_);
    return interceptor_;
}

void VZAAnalyticsEventListeners::setOpenURLListener(VZAOpenURLListener listener) {
    if (!VZAAEU::isOSSupported()) return;
    // This always dispatches asynchronously, so openURLListener() can still return the old
    // listener right after this call.
    VZAAnalytics::dispatchAsyncOnSerialQueue([this, listener = std::move(listener)]() mutable {
        std::lock_guard lock(mutex_);
        openURLListener_ = std::move(listener);
    });
}

VZAOpenURLListener VZAAnalyticsEventListeners::openURLListener() {
    std::lock_guard lock(mutex_);
    return openURLListener_;
}

size_t VZAAnalyticsEventListeners::listenerCountForTesting() {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

// Clearing hasTable_ makes the next removal log 25014 again, as in a fresh process.
void VZAAnalyticsEventListeners::resetForTesting() {
    std::lock_guard lock(mutex_);
    hasTable_ = false;
    listeners_.clear();
    interceptor_ = nullptr;
    openURLListener_ = nullptr;
}
