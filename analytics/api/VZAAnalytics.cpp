#include "analytics/api/VZAAnalytics.h"

#include <atomic>
#include <mutex>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/model/VZADataTypeValidator.h"
#include "platform/foundation/Date.h"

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

std::mutex& VZAAnalyticsLoadTimestampMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

double& VZAAnalyticsLoadTimestampValue() {
    static double timestamp = fnd::Date::now().unixSeconds();
    return timestamp;
}

// The library's load time: taken when the program starts.
[[maybe_unused]] const double kVZAAnalyticsLoadedAt = VZAAnalyticsLoadTimestampValue();

std::atomic<bool> gVZAAnalyticsCollectionDeactivated{false};
std::atomic<bool> gVZAAnalyticsEnabled{false};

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

double VZAAnalytics::loadTimestamp() {
    std::lock_guard lock(VZAAnalyticsLoadTimestampMutex());
    return VZAAnalyticsLoadTimestampValue();
}

void VZAAnalytics::setLoadTimestamp(double timestamp) {
    std::lock_guard lock(VZAAnalyticsLoadTimestampMutex());
    VZAAnalyticsLoadTimestampValue() = timestamp;
}

bool VZAAnalytics::analyticsCollectionDeactivated() {
    return gVZAAnalyticsCollectionDeactivated.load();
}
void VZAAnalytics::setAnalyticsCollectionDeactivated(bool deactivated) {
    gVZAAnalyticsCollectionDeactivated.store(deactivated);
}
bool VZAAnalytics::analyticsEnabled() {
    return gVZAAnalyticsEnabled.load();
}
void VZAAnalytics::setAnalyticsEnabled(bool enabled) {
    gVZAAnalyticsEnabled.store(enabled);
}

VZAUserDefaults& VZAAnalytics::suite() {
    static auto* defaults = new VZAUserDefaults("VZAAnalyticsSuiteName");
    return *defaults;
}

int64_t VZAAnalytics::resetRetryCount() {
    return suite().integerForKey("reset_retry_count");
}

void VZAAnalytics::setResetRetryCount(int64_t count) {
    if (count <= 0)
        suite().removeObjectForKey("reset_retry_count");
    else
        suite().setInteger(count, "reset_retry_count");
}

bool VZAAnalytics::needFirstOpenAfterReset() {
    return suite().boolForKey("need_first_open_after_reset");
}
void VZAAnalytics::setNeedFirstOpenAfterReset(bool need) {
    suite().setBool(need, "need_first_open_after_reset");
}
void VZAAnalytics::removeNeedFirstOpenAfterReset() {
    suite().removeObjectForKey("need_first_open_after_reset");
}
fnd::Value VZAAnalytics::appInstanceIDAfterReset() {
    return suite().stringForKey("app_instance_id_after_reset");
}

void VZAAnalytics::setAppInstanceIDAfterReset(std::optional<std::string> identifier) {
    suite().setObject(identifier ? fnd::Value(*identifier) : fnd::Value(), "app_instance_id_after_reset");
}

fnd::Value VZAAnalytics::deferredAnalyticsCollection() {
    return suite().objectForKey("deferred_analytics_collection");
}

void VZAAnalytics::setDeferredAnalyticsCollection(const fnd::Value& value) {
    suite().setObject(value, "deferred_analytics_collection");
}

fnd::Value VZAAnalytics::consentSettings1P() {
    return suite().dictionaryForKey("consent_settings");
}
fnd::Value VZAAnalytics::consentSettings3P() {
    return suite().dictionaryForKey("consent_settings_3p");
}
fnd::Value VZAAnalytics::consentSettings1PStart() {
    return suite().dictionaryForKey("consent_settings_on_start");
}
void VZAAnalytics::removeStartUpConsentSettings() {
    suite().removeObjectForKey("consent_settings_on_start");
}
fnd::Value VZAAnalytics::persistedConsentSource() {
    return suite().objectForKey("consent_source");
}
fnd::Value VZAAnalytics::deferredResetOnDeniedConsent() {
    return suite().objectForKey("deferred_consent_reset");
}
void VZAAnalytics::removeDeferredResetOnDeniedConsent() {
    suite().removeObjectForKey("deferred_consent_reset");
}

bool VZAAnalytics::isValidSafelistedEvents(const fnd::Value& object) {
    const auto& monitor = VZAMeasurement::monitor();
    if (!object.isArray()) {
        monitor->logWithLevel(0, 25034, "Invalid safelisted event parameter. Type must be an array");
        return false;
    }
    for (const auto& element : object.array()) {
        if (!element.isString() ||
            !VZADataTypeValidator::isValidInternalEventName(element.string(), nullptr)) {
            monitor->logWithLevel(0, 25035, "Invalid event name for safelisting. Name", element);
            return false;
        }
    }
    return true;
}
