#include "analytics/api/VZAAnalytics.h"

#include <mutex>

namespace {

struct VZAAnalyticsState {
    std::mutex mutex;
    VZAAnalytics::InternalEventHandler handler;
    std::vector<VZAAnalyticsInternalEvent> queued;
};

VZAAnalyticsState& VZAAnalyticsSharedState() {
    static VZAAnalyticsState* state = new VZAAnalyticsState();
    return *state;
}

}  // namespace

dispatch::OperationQueue& VZAAnalytics::operationQueue() {
    // Lives for the process: queued operations may outlast every caller.
    static auto* queue = new dispatch::OperationQueue("VZAAnalyticsOperationQueue", 1, /*suspended=*/true);
    return *queue;
}

dispatch::Queue VZAAnalytics::queue() {
    static const dispatch::Queue serial =
        dispatch::Queue::serial("VZAAnalyticsQueue", dispatch::Queue::global(dispatch::Priority::Background));
    return serial;
}

void VZAAnalytics::queueOperationWithBlock(std::function<void()> block) {
    operationQueue().addOperation(
        [block = std::move(block)]() mutable { dispatchAsyncOnSerialQueue(std::move(block)); });
}

void VZAAnalytics::dispatchAsyncOnSerialQueue(std::function<void()> block) {
    queue().async(std::move(block));
}

void VZAAnalytics::unsuspendOperationQueue() {
    operationQueue().setSuspended(false);
}

bool VZAAnalytics::isCurrentQueueSerialQueue() {
    return queue().isCurrent();
}

void VZAAnalytics::setInternalEventHandler(InternalEventHandler handler) {
    auto& state = VZAAnalyticsSharedState();
    std::lock_guard lock(state.mutex);
    state.handler = std::move(handler);
}

void VZAAnalytics::logInternalEventWithOrigin(std::string origin, std::string name,
                                              VZAParameters parameters) {
    VZAAnalyticsInternalEvent event{std::move(origin), std::move(name), std::move(parameters)};
    {
        auto& state = VZAAnalyticsSharedState();
        std::lock_guard lock(state.mutex);
        state.queued.push_back(event);
    }
    queueOperationWithBlock([event = std::move(event)] {
        InternalEventHandler handler;
        {
            auto& state = VZAAnalyticsSharedState();
            std::lock_guard lock(state.mutex);
            handler = state.handler;
        }
        if (handler) handler(event);
    });
}

std::vector<VZAAnalyticsInternalEvent> VZAAnalytics::queuedInternalEventsForTesting() {
    auto& state = VZAAnalyticsSharedState();
    std::lock_guard lock(state.mutex);
    return state.queued;
}

void VZAAnalytics::resetQueuedInternalEventsForTesting() {
    auto& state = VZAAnalyticsSharedState();
    std::lock_guard lock(state.mutex);
    state.queued.clear();
}
