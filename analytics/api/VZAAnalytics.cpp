/*
 * Implements the static VZAAnalytics facade. Public and internal calls check names, values and
 * origins on the caller's thread, stamp events with a time, and add the work to an operation
 * queue. That queue runs one operation at a time on a serial queue, where the shared
 * VZAMeasurement does the logging. The operation queue is created suspended, so work added before
 * unsuspendOperationQueue() waits, and VZAAnalyticsStartup decides whether such held calls are
 * admitted at all. Flags that must survive a restart live in a dedicated user-defaults suite, and
 * the enabled and collection-deactivated switches are atomics. At static initialization a
 * forwarder is installed into VZAFacadeCalls, so the engine and reporters call back into these
 * statics.
 */
#include "analytics/api/VZAAnalytics.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "analytics/api/VZAAnalyticsConsent.h"
#include "analytics/api/VZAAnalyticsEventListeners.h"
#include "analytics/api/VZAAnalyticsStartup.h"
#include "analytics/api/VZAAppDelegateInterceptor.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAFacadeCalls.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMeasurementAttribution.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZACampaignTracker.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/model/VZADataTypeValidator.h"
#include "analytics/model/VZADecimalNumber.h"
#include "analytics/model/VZAEventParameterRules.h"
#include "analytics/model/VZANameTables.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/model/VZAUserAttribute.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "ruzoduve/utilities/VDUAppDelegateSwizzler.h"
#include "ruzoduve/utilities/VDUNetwork.h"

namespace {

// The observer is guarded by the mutex because it can be replaced from any thread while events are
// being queued.
struct VZAAnalyticsState {
    std::mutex mutex;
    VZAAnalytics::QueuedEventObserver observer;
};

VZAAnalyticsState& VZAAnalyticsSharedState() {
    // The state is allocated once and never freed, so it stays valid while the process exits.
    static VZAAnalyticsState* state = new VZAAnalyticsState();
    return *state;
}

std::mutex& VZAAnalyticsLoadTimestampMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

double& VZAAnalyticsLoadTimestampValue() {
    // The value is set on the first call, which happens during static initialization through
    // kVZAAnalyticsLoadedAt. After that, setLoadTimestamp overwrites it through the returned
    // reference, always under VZAAnalyticsLoadTimestampMutex().
    static double timestamp = fnd::Date::now().unixSeconds();
    return timestamp;
}

// The library's load time: taken when the program starts.
[[maybe_unused]] const double kVZAAnalyticsLoadedAt = VZAAnalyticsLoadTimestampValue();

// The facade's answer to what the engine and the reporters ask of it (VZAFacadeCalls):
// each call goes to the facade's entry of the same name.
class VZAAnalyticsFacadeCallsForwarder : public VZAFacadeCalls {
  public:
    void logInternalEvent(const std::string& origin, const std::string& name,
                          const VZAParameters& parameters) override {
        VZAAnalytics::logInternalEventWithOrigin(origin, name, parameters);
    }
    void logInternalEventAt(const std::string& origin, const std::string& name, double timestamp,
                            const VZAParameters& parameters) override {
        VZAAnalytics::logInternalEventWithOrigin(origin, name, timestamp, parameters);
    }
    void logNonPublicEvent(const std::string& origin, const std::string& name,
                           const VZAParameters& parameters) override {
        // Non-public events go through the overload that takes isPublicEvent, which skips the
        // public event-name check done by the three-argument overload.
        VZAAnalytics::logEventWithOrigin(origin, false, name, parameters);
    }
    void setInternalUserProperty(const fnd::Value& value, const std::string& name,
                                 const std::string& origin) override {
        VZAAnalytics::setInternalUserProperty(value, name, origin);
    }
    void logErrorEvent(int64_t code) override { VZAAnalytics::logErrorEvent(code); }
    void logErrorEventWithValue(int64_t code, const fnd::Value& value, size_t maxLength,
                                const fnd::Value* lengthSource) override {
        VZAAnalytics::logErrorEventWithValue(code, value, maxLength, lengthSource);
    }
    void notifyEventListeners(const VZAEvent& event) override {
        VZAAnalyticsEventListeners::shared().notifyEventListeners(event);
    }
    double loadTimestamp() override { return VZAAnalytics::loadTimestamp(); }
    void persistConsentSettings(const fnd::Dictionary& settings, int64_t source) override {
        VZAAnalytics::persistConsentSettings(settings, source);
    }
    void clearConsent() override { VZAAnalytics::clearConsent(); }
    // This is the one entry answered outside VZAAnalytics, by the backward-compatibility helper.
    bool disableZMRMeasurement() override { return VZABackwardCompatibilityUtil::disableZMRMeasurement(); }
    fnd::Value deferredAnalyticsCollection() override { return VZAAnalytics::deferredAnalyticsCollection(); }
    void setDeferredAnalyticsCollection(const fnd::Value& value) override {
        VZAAnalytics::setDeferredAnalyticsCollection(value);
    }
    bool needFirstOpenAfterReset() override { return VZAAnalytics::needFirstOpenAfterReset(); }
    void removeNeedFirstOpenAfterReset() override { VZAAnalytics::removeNeedFirstOpenAfterReset(); }
    fnd::Value deferredResetOnDeniedConsent() override {
        return VZAAnalytics::deferredResetOnDeniedConsent();
    }
    void removeDeferredResetOnDeniedConsent() override { VZAAnalytics::removeDeferredResetOnDeniedConsent(); }
    void removeStartUpConsentSettings() override { VZAAnalytics::removeStartUpConsentSettings(); }
    fnd::Value appInstanceIDAfterReset() override { return VZAAnalytics::appInstanceIDAfterReset(); }
    void setAppInstanceIDAfterReset(std::optional<std::string> identifier) override {
        VZAAnalytics::setAppInstanceIDAfterReset(std::move(identifier));
    }
    int64_t resetRetryCount() override { return VZAAnalytics::resetRetryCount(); }
    void setResetRetryCount(int64_t count) override { VZAAnalytics::setResetRetryCount(count); }
    fnd::Value consentSettings1PStart() override { return VZAAnalytics::consentSettings1PStart(); }
    fnd::Value consentSettings3P() override { return VZAAnalytics::consentSettings3P(); }
    bool queueOperationWithBlock(std::function<void()> block) override {
        return VZAAnalytics::queueOperationWithBlock(std::move(block));
    }
};

// The engine and the reporters reach the facade through the calls installed at load.
[[maybe_unused]] const bool kVZAAnalyticsFacadeCallsInstalled =
    (VZAFacadeCalls::install(new VZAAnalyticsFacadeCallsForwarder()), true);

// Both switches start off. They are atomics so that callers on any thread and the serial queue
// read them without a lock.
std::atomic<bool> gVZAAnalyticsCollectionDeactivated{false};
std::atomic<bool> gVZAAnalyticsEnabled{false};

}  // namespace

dispatch::OperationQueue& VZAAnalytics::operationQueue() {
    // Lives for the process: queued operations may outlast every caller.
    // Its operations run on the serial queue itself: a queued call is one hand-over, not a
    // hop to a worker that then dispatches to the serial queue.
    static auto* queue = [] {
        // A width of 1 runs one operation at a time. The queue is created suspended, so blocks
        // added before unsuspendOperationQueue() wait in order.
        auto* q = new dispatch::OperationQueue("VZAAnalyticsOperationQueue", 1, /*suspended=*/true);
        // Operations run on the serial queue itself, so isCurrentQueueSerialQueue() is true inside
        // them, and they stay in order with blocks sent through dispatchAsyncOnSerialQueue.
        q->setUnderlyingQueue(VZAAnalytics::queue());
        return q;
    }();
    return *queue;
}

dispatch::Queue VZAAnalytics::queue() {
    // Lives for the process: queued work may still run while the process exits.
    static const auto* serial = new dispatch::Queue(dispatch::Queue::serial(
        "VZAAnalyticsQueue", dispatch::Queue::global(dispatch::Priority::Background)));
    return *serial;
}

bool VZAAnalytics::queueOperationWithBlock(std::function<void()> block) {
    // When the OS is unsupported or start-up refuses the held call, the block is dropped and false
    // is returned. Callers that need to know, such as the hand-over below, act on that result.
    if (!VZAAEU::isOSSupported()) return false;
    if (!VZAAnalyticsStartup::admitHeldCall()) return false;
    operationQueue().addOperation(std::move(block));
    return true;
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

void VZAAnalytics::setQueuedEventObserver(QueuedEventObserver observer) {
    auto& state = VZAAnalyticsSharedState();
    std::lock_guard lock(state.mutex);
    state.observer = std::move(observer);
}

namespace {

// Queues the hand-over of one event and tells the observer, if any, what was queued.
void VZAAnalyticsQueueHandOver(VZAAnalyticsQueuedEvent event, bool ignoreEnabled, bool ignoreInterceptor) {
    // The observer is copied under the lock and called after it is released, so an observer that
    // itself calls setQueuedEventObserver cannot deadlock on the mutex.
    VZAAnalytics::QueuedEventObserver observer;
    {
        auto& state = VZAAnalyticsSharedState();
        std::lock_guard lock(state.mutex);
        observer = state.observer;
    }
    std::optional<VZAAnalyticsQueuedEvent> told;
    // The copy for the observer is taken before the event is moved into the block, because the
    // moved-from event can no longer be read.
    if (observer) told = event;
    const bool queued = VZAAnalytics::queueOperationWithBlock([event = std::move(event), ignoreEnabled,
                                                               ignoreInterceptor]() mutable {
        VZAAnalytics::logEventOnSerialQueue(
            std::move(event.origin), event.isPublicEvent, std::move(event.name), std::move(event.parameters),
            event.timestamp, ignoreEnabled, ignoreInterceptor, std::move(event.addedScreenParameters));
    });
    // The observer hears only about events that were actually queued. A dropped event is never
    // reported.
    if (queued && told) observer(*told);
}

}  // namespace

void VZAAnalytics::logInternalEventWithOrigin(std::string origin, std::string name,
                                              VZAParameters parameters) {
    logEventWithOrigin(std::move(origin), false, std::move(name), std::move(parameters));
}

void VZAAnalytics::logErrorEvent(int64_t code) {
    // A zero code means no error, so nothing is logged.
    if (code == 0) return;
    logInternalEventWithOrigin("auto", "_err", VZAErrorEventParameters(code));
}

void VZAAnalytics::logErrorEventWithValue(int64_t code, const fnd::Value& value, size_t maxLength,
                                          const fnd::Value* lengthSource) {
    if (code == 0) return;
    logInternalEventWithOrigin("auto", "_err", VZAErrorEventParameters(code, value, maxLength, lengthSource));
}

// The timestamp is a plain double that resetAnalyticsData can overwrite from another thread, so
// both reads and writes take the mutex.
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
void VZAAnalytics::setAnalyticsEnabledFlag(bool enabled) {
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
    // Removing the key for zero or below means a count brought back to zero after a reset leaves
    // no entry behind.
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
int64_t VZAAnalytics::persistedConsentSource() {
    return VZAAnalyticsConsent::persistedConsentSource();
}
fnd::Value VZAAnalytics::deferredResetOnDeniedConsent() {
    return suite().objectForKey("deferred_consent_reset");
}
void VZAAnalytics::removeDeferredResetOnDeniedConsent() {
    suite().removeObjectForKey("deferred_consent_reset");
}

// The value must be an array, and every element must be a string that is a valid internal event
// name. The check stops and logs at the first element that fails.
bool VZAAnalytics::isValidSafelistedEvents(const fnd::Value& object) {
    const auto& monitor = VZAMonitor::shared();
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

// --- start-up

void VZAAnalytics::startWithAppID(const std::string& appID, const std::string& origin,
                                  const fnd::Dictionary& options, const void* configuration) {
    VZAAnalyticsStartup::startWithAppID(appID, origin, options, configuration);
}

namespace {

struct VZAAnalyticsConfigurationObserver {
    std::mutex mutex;
    std::optional<fnd::NotificationCenter::Token> token;
};

VZAAnalyticsConfigurationObserver& VZAAnalyticsConfigurationObserverShared() {
    static auto* observer = new VZAAnalyticsConfigurationObserver();
    return *observer;
}

}  // namespace

// Any earlier observer is removed first, so at most one is registered. A null configuration only
// unregisters. The userInfo entry is looked up under the notification's own name, and a numeric
// value switches collection without persisting the choice.
void VZAAnalytics::observeNotificationsForAnalyticsConfiguration(const void* configuration) {
    auto& observer = VZAAnalyticsConfigurationObserverShared();
    std::lock_guard lock(observer.mutex);
    auto& center = fnd::NotificationCenter::defaultCenter();
    if (observer.token) center.removeObserver(*observer.token);
    observer.token.reset();
    if (!configuration) return;
    observer.token = center.addObserver(
        kVZAAnalyticsConfigurationSetEnabledNotification, configuration, [](const fnd::Notification& note) {
            const fnd::Value* value = note.userInfo.find(kVZAAnalyticsConfigurationSetEnabledNotification);
            if (value && value->isNumber())
                setAnalyticsEnabled(value->boolValue(), false);
            else
                VZAMonitor::shared()->logWithLevel(4, 25000,
                                                   "Received setEnabled notification without NSNumber",
                                                   value ? *value : fnd::Value());
        });
}

void VZAAnalytics::createAppDelegateProxyOnMainQueue() {
    // With the proxy disabled, the call only logs. Otherwise the proxy is created asynchronously
    // on the main queue.
    if (!VDUAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
        VZAMonitor::shared()->logWithLevel(6, 25036, "App Delegate Proxy is disabled");
        return;
    }
    dispatch::Queue::main().async([] { createAppDelegateProxy(); });
}

void VZAAnalytics::createAppDelegateProxy() {
    // std::call_once makes repeated calls proxy the original delegate and register the interceptor
    // only once.
    static std::once_flag once;
    std::call_once(once, [] {
        VDUAppDelegateSwizzler::proxyOriginalDelegate();
        VDUAppDelegateSwizzler::registerAppDelegateInterceptor(VZAAppDelegateInterceptor::sharedInstance());
    });
}

void VZAAnalytics::loadPersistedConsentSettings() {
    VZAAnalyticsConsent::loadPersistedConsentSettings();
}

void VZAAnalytics::setConsent(const fnd::Dictionary& consent) {
    // The one-argument form stores the settings under the first-party key.
    VZAAnalyticsConsent::setConsent(consent, kVZAConsentKey1P);
}

void VZAAnalytics::setConsent(const fnd::Dictionary& consent, const std::string& key) {
    VZAAnalyticsConsent::setConsent(consent, key);
}

void VZAAnalytics::persistConsentSettings(const fnd::Dictionary& settings, int64_t source) {
    VZAAnalyticsConsent::persistConsentSettings(settings, source);
}

void VZAAnalytics::clearConsent() {
    VZAAnalyticsConsent::clearConsent();
}

// --- events

void VZAAnalytics::logEventWithName(std::string name, VZAParameters parameters) {
    // Events logged by name are stamped with the origin "app" and go through the public event-name
    // check.
    logEventWithOrigin("app", std::move(name), std::move(parameters));
}

void VZAAnalytics::logEventWithOrigin(std::string origin, std::string name, VZAParameters parameters) {
    if (!VZAAEU::isOSSupported()) return;
    int failure = 0;
    if (!VZADataTypeValidator::isValidPublicEventName(name, &failure)) {
        // The name is its own length source: an over-long one's error event carries "_el".
        const fnd::Value offending(name);
        // Validator failure 4 is reported as error 13 and every other failure as error 2, with the
        // name cut to a maximum length of 40.
        logErrorEventWithValue(failure == 4 ? 13 : 2, offending, 40, &offending);
        return;
    }
    logEventWithOrigin(std::move(origin), true, std::move(name), std::move(parameters));
}

namespace {

// Stamping lock: reading the time and queueing happen under it, so the calls reach the
// operation queue in the order of their times (the caller never hops to another thread).
std::mutex& VZAAnalyticsTimestampLock() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

}  // namespace

void VZAAnalytics::logEventWithOrigin(std::string origin, bool isPublicEvent, std::string name,
                                      VZAParameters parameters) {
    if (!VZAAEU::isOSSupported()) return;
    const auto screen = VZAScreenViewReporter::sharedInstance();
    // A screen view is the screen reporter's: it logs "_vs" itself.
    if (name == "screen_view") {
        screen->trackScreenWithParameters(parameters, dispatch::Clock::date().unixSeconds());
        return;
    }
    std::optional<VZAParameters> screenParameters;
    // The current screen's parameters are captured now, on the caller's thread, and only when the
    // caller supplied none. This ties the event to the screen shown when it was logged rather than
    // when it runs.
    if (!VZAHasScreenParameters(parameters)) screenParameters = screen->screenParameters();
    {
        // Reading the clock and queueing under one lock means two concurrent calls reach the
        // operation queue in the same order as their timestamps.
        std::lock_guard stamping(VZAAnalyticsTimestampLock());
        const double timestamp = dispatch::Clock::date().unixSeconds();
        VZAAnalyticsQueueHandOver({std::move(origin), isPublicEvent, std::move(name), std::move(parameters),
                                   timestamp, std::move(screenParameters)},
                                  false, false);
    }
}

void VZAAnalytics::setScreenName(std::optional<std::string> name, std::optional<std::string> screenClass) {
    if (!VZAAEU::isOSSupported()) return;
    // Calls off the main thread are logged and dropped, and the screen is not changed.
    if (!dispatch::Queue::main().isCurrent()) {
        VZAMonitor::shared()->logWithLevel(
            3, 25025,
            "setScreenName:screenClass: must be called from the main thread to "
            "ensure that events are associated with the intended screen.");
        return;
    }
    VZAScreenViewReporter::sharedInstance()->setScreenName(std::move(name), std::move(screenClass));
}

// The caller's timestamp is used as given, so the stamping lock is not taken, and no ordering by
// time is promised against other calls.
void VZAAnalytics::logInternalEventWithOrigin(std::string origin, std::string name, double timestamp,
                                              VZAParameters parameters) {
    if (!VZAAEU::isOSSupported()) return;
    std::optional<VZAParameters> screenParameters;
    if (!VZAHasScreenParameters(parameters))
        screenParameters = VZAScreenViewReporter::sharedInstance()->screenParameters();
    VZAAnalyticsQueueHandOver({std::move(origin), false, std::move(name), std::move(parameters), timestamp,
                               std::move(screenParameters)},
                              false, false);
}

// This overload adds no screen parameters. It passes the caller's flags for ignoring the enabled
// switch and the interceptor through to the queued block.
void VZAAnalytics::logEventWithOrigin(std::string origin, bool isPublicEvent, std::string name,
                                      VZAParameters parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
    if (!VZAAEU::isOSSupported()) return;
    VZAAnalyticsQueueHandOver(
        {std::move(origin), isPublicEvent, std::move(name), std::move(parameters), timestamp, std::nullopt},
        ignoreEnabled, ignoreInterceptor);
}

void VZAAnalytics::logEventOnSerialQueue(std::string origin, bool isPublicEvent, std::string name,
                                         VZAParameters parameters, double timestamp, bool ignoreEnabled,
                                         bool ignoreInterceptor,
                                         std::optional<VZAParameters> addedScreenParameters) {
    if (!VZAAEU::isOSSupported()) return;
    // This applies only for a valid forwarded origin, with the interceptor ignored, and no screen
    // parameters added yet. In that case any "_sn", "_sc" or "_si" entries are moved out of the
    // parameters and into addedScreenParameters.
    if (VZADataTypeValidator::isValidForwardedEventOrigin(origin, nullptr) && ignoreInterceptor &&
        (!addedScreenParameters || addedScreenParameters->empty())) {
        // An interceptor logs the event again: its screen entries go back where they came from.
        VZAParameters screen = VZAExtractScreenParameters(parameters);
        if (!screen.empty()) {
            for (const auto& key : {"_sn", "_sc", "_si"}) parameters.remove(key);
            addedScreenParameters = std::move(screen);
        }
    }
    // With no measurement instance, or a null one, the event is dropped on the serial queue
    // without a log.
    if (!VZAMeasurement::hasSharedInstance()) return;
    auto measurement = VZAMeasurement::sharedInstance();
    if (!measurement) return;
    // analyticsEnabled() is read here on the serial queue rather than at log time, so it reflects
    // every switch queued ahead of this event.
    measurement->logEventWithOrigin(std::move(origin), isPublicEvent, std::move(name), std::move(parameters),
                                    timestamp, analyticsEnabled(), ignoreEnabled, ignoreInterceptor,
                                    VZAAnalyticsEventListeners::shared().logEventInterceptor(),
                                    std::move(addedScreenParameters));
}

void VZAAnalytics::setDefaultEventParameters(std::optional<fnd::Dictionary> parameters) {
    // The parameters are applied only if collection is enabled and a measurement exists when the
    // block runs. Otherwise they are discarded.
    queueOperationWithBlock([parameters = std::move(parameters)]() mutable {
        if (!analyticsEnabled() || !VZAMeasurement::hasSharedInstance()) return;
        if (auto measurement = VZAMeasurement::sharedInstance())
            measurement->setDefaultEventParameters(std::move(parameters));
    });
}

namespace {

// Serial queue: the controller's campaign tracker, when the controller exists.
void VZAAnalyticsHandleNonFirstOpenURL(const fnd::URL& url, double timestamp) {
    if (!VZAMeasurement::hasSharedInstance()) return;
    auto measurement = VZAMeasurement::sharedInstance();
    if (!measurement) return;
    // The campaign tracker is reached only when the measurement's attribution services really are
    // a VZAMeasurementAttribution. Any other type makes this a no-op.
    if (auto services = std::dynamic_pointer_cast<VZAMeasurementAttribution>(
            measurement->collaborators().attributionServices))
        services->campaignTracker().handleNonFirstOpenEventURL(url, timestamp);
}

}  // namespace

void VZAAnalytics::handleOpenURL(const fnd::URL& url) {
    if (!VZAAEU::isOSSupported()) return;
    // The time is taken on the caller's thread before the asynchronous hop, so the campaign
    // handling sees when the URL arrived.
    const double now = dispatch::Clock::date().unixSeconds();
    // The block goes straight to the serial queue, not through the operation queue, so it runs
    // even while the operation queue is still suspended.
    dispatchAsyncOnSerialQueue([url, now] {
        VZAAnalyticsHandleNonFirstOpenURL(url, now);
        if (auto listener = VZAAnalyticsEventListeners::shared().openURLListener()) listener(url);
    });
}

void VZAAnalytics::handleUserActivity(const ui::UserActivity& activity) {
    if (!VZAAEU::isOSSupported()) return;
    const double now = dispatch::Clock::date().unixSeconds();
    dispatchAsyncOnSerialQueue([activity, now] {
        auto url = VZACampaignTracker::deepLinkFromUserActivity(&activity);
        // A missing deep link, or one whose absolute string is empty, is ignored.
        if (url && !url->absoluteString().empty()) VZAAnalyticsHandleNonFirstOpenURL(*url, now);
    });
}

void VZAAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
    VDUNetwork::handleEventsForBackgroundURLSessionID(identifier, std::move(completionHandler));
}

void VZAAnalytics::logForwardedInternalEventWithOrigin(std::string origin, std::string name,
                                                       VZAParameters parameters) {
    if (!VZAAEU::isOSSupported()) return;
    // For the "az" origin, a string "_aeid" made only of decimal digits is replaced by its integer
    // value. For example, "12345" becomes the integer 12345. A non-numeric string is logged and
    // left unchanged, as is a non-string "_aeid".
    if (origin == "az") {
        const VZAObject* identifier = parameters.find("_aeid");
        const VZAValue* wrapped = identifier ? VZAObjectValue(*identifier) : nullptr;
        const fnd::Value* plain = identifier && !wrapped ? &VZAObjectPlain(*identifier) : nullptr;
        if ((wrapped && wrapped->isString()) || (plain && plain->isString())) {
            const std::string text = wrapped ? wrapped->stringValue() : plain->string();
            if (VZAIsDecimalString(text))
                parameters.set("_aeid", VZAValue(int64_t(std::strtoll(text.c_str(), nullptr, 10))));
            else
                VZAMonitor::shared()->logWithLevel(2, 25024, "AdEvent ID string is not a number");
        }
    }
    logInternalEventWithOrigin(std::move(origin), std::move(name), std::move(parameters));
}

// --- user properties, switch and reset

void VZAAnalytics::setUserPropertyString(std::optional<std::string> value, const std::string& name) {
    if (!VZAAEU::isOSSupported()) return;
    // "allow_personalized_ads" is not stored as a user property. The string is persisted as a
    // boolean setting, and then "_npa" is set or removed according to the measurement's
    // shouldDisableAdPersonalization answer.
    if (name == "allow_personalized_ads") {
        queueOperationWithBlock([value] {
            if (!analyticsEnabled())
                VZAMonitor::shared()->logWithLevel(
                    7, 25033, "Personalized Ads property changed while Analytics is disabled");
            VZAPersistedConfig::sharedInstance()->setAllowPersonalizedAds(
                value ? fnd::Value(fnd::Value(*value).boolValue()) : fnd::Value());
            if (!analyticsEnabled() || !VZAMeasurement::hasSharedInstance()) return;
            auto measurement = VZAMeasurement::sharedInstance();
            if (!measurement) return;
            const fnd::Value answer = measurement->shouldDisableAdPersonalization();
            // A null answer is replaced by 0 only so that a VZAValue can be built for the "_npa"
            // removal record.
            auto converted = VZAValue::valueFromObject(answer.isNull() ? fnd::Value(int64_t(0)) : answer);
            if (!converted) return;
            auto attribute = VZAUserAttribute::make("auto", "_npa", *converted, VZADatabase::now());
            if (answer.isNull())
                measurement->removeUserAttribute(std::move(attribute));
            else
                measurement->setUserAttribute(std::move(attribute));
        });
        return;
    }
    // A missing value means removal. Removal goes through the public-name check and is silently
    // skipped for an invalid name.
    if (!value) {
        removeUserAttributeForName(name);
        return;
    }
    int failure = 0;
    if (!VZADataTypeValidator::isValidPublicUserAttributeName(name, &failure)) {
        // Validator failure 4 is reported as error 15 and any other failure as error 6, with the
        // name cut to 24.
        logErrorEventWithValue(failure == 4 ? 15 : 6, fnd::Value(name), 24, nullptr);
        return;
    }
    VZAObject object = VZAValue(*value);
    // Only failure 2 produces an error event, carrying the value's length. Other value failures
    // are dropped without a log.
    if (VZADataTypeValidator::isValidPublicUserAttributeValue(&object, &failure))
        setInternalUserProperty(fnd::Value(*value), name, "app");
    else if (failure == 2) {
        // The error event carries the offending value's length.
        const fnd::Value offending(*value);
        logErrorEventWithValue(7, fnd::Value(name), 24, &offending);
    }
}

void VZAAnalytics::setUserID(std::optional<std::string> userID) {
    if (!VZAAEU::isOSSupported()) return;
    if (userID) {
        // "_id" is an internal name, so it goes straight to setInternalUserProperty with the
        // origin "app" and skips the public name check.
        setInternalUserProperty(fnd::Value(*userID), "_id", "app");
        return;
    }
    removeInternalUserAttributeForName("_id");
    // When the remote-config feature is on, clearing the user ID also removes "_lair".
    if (VZARemoteConfig::running()->lastAdvertisingIDResetFeatureEnabled())
        removeInternalUserAttributeForName("_lair");
}

void VZAAnalytics::setInternalUserProperty(const fnd::Value& value, const std::string& name,
                                           const std::string& origin) {
    if (!VZAAEU::isOSSupported()) return;
    int failure = 0;
    if (!VZADataTypeValidator::isValidInternalUserAttributeName(name, &failure)) {
        logErrorEventWithValue(6, fnd::Value(name), 24, nullptr);
        return;
    }
    // The origin's length is counted in UTF-32 code points, that is, in characters rather than
    // bytes, against kVZAMaxOriginLength.
    if (origin.empty() || VZAUTF32Length(origin) > size_t(kVZAMaxOriginLength)) {
        VZAMonitor::shared()->logWithLevel(
            2, 25005, "Unable to set user property. Origin is invalid. Origin, name", origin, name);
        return;
    }
    // A null value turns the call into a removal of the attribute.
    if (value.isNull()) {
        removeInternalUserAttributeForName(name);
        return;
    }
    auto converted = VZAValue::valueFromObject(value);
    if (!converted) return;
    VZAObject object = *converted;
    // Only failure 2 logs an error event. The length source is the string itself, or a number's
    // text, or nothing for other types.
    if (!VZADataTypeValidator::isValidInternalUserAttributeValue(&object, name, &failure)) {
        if (failure == 2) {
            // The offending value: the string, else a number's text, else nothing.
            fnd::Value offending;
            if (converted->isString())
                offending = fnd::Value(converted->stringValue());
            else if (value.isNumber())
                offending = fnd::Value(value.stringValue());
            logErrorEventWithValue(7, fnd::Value(name), 24, offending.isNull() ? nullptr : &offending);
        }
        return;
    }
    // The attribute is built and timestamped on the caller's thread. Only the store into the
    // measurement waits on the queue.
    auto attribute = VZAUserAttribute::make(origin, name, *converted, VZADatabase::now());
    if (!attribute) return;
    queueOperationWithBlock([attribute = std::move(attribute)]() mutable {
        if (!VZAMeasurement::hasSharedInstance()) return;
        if (auto measurement = VZAMeasurement::sharedInstance())
            measurement->setUserAttribute(std::move(attribute));
    });
}

void VZAAnalytics::setUserAttributeNumber(const fnd::Value& number, const std::string& name) {
    if (!VZAAEU::isOSSupported()) return;
    int failure = 0;
    if (!VZADataTypeValidator::isValidPublicUserAttributeName(name, &failure)) {
        logErrorEventWithValue(failure == 4 ? 15 : 6, fnd::Value(name), 24, nullptr);
        return;
    }
    // A value that is not a number is dropped silently once the name has passed.
    if (!number.isNumber()) return;
    const bool floating = number.isNumber() && !number.isInteger() && !number.isBool();
    // Booleans and integers are stored as integers, so true becomes 1, while other numbers keep
    // their double value. The origin is "auto".
    const fnd::Value value = floating ? fnd::Value(number.doubleValue()) : fnd::Value(number.integerValue());
    setInternalUserProperty(value, name, "auto");
}

void VZAAnalytics::removeUserAttributeForName(const std::string& name) {
    // An invalid public name is ignored without logging.
    if (VZADataTypeValidator::isValidPublicUserAttributeName(name, nullptr))
        removeInternalUserAttributeForName(name);
}

void VZAAnalytics::removeInternalUserAttributeForName(const std::string& name) {
    if (!VZAAEU::isOSSupported()) return;
    // The removal record: no origin and a zero value (an empty string is no valid value).
    auto attribute = VZAUserAttribute::make("", name, VZAValue(0.0), VZADatabase::now());
    queueOperationWithBlock([attribute = std::move(attribute)]() mutable {
        if (!VZAMeasurement::hasSharedInstance()) return;
        if (auto measurement = VZAMeasurement::sharedInstance())
            measurement->removeUserAttribute(std::move(attribute));
    });
}

void VZAAnalytics::userPropertiesIncludingInternal(bool includeInternal, std::optional<dispatch::Queue> queue,
                                                   std::function<void(fnd::Dictionary)> callback) {
    // The arguments are checked in turn with the other calls, as the query itself runs.
    queueOperationWithBlock([includeInternal, queue = std::move(queue), callback]() {
        auto& monitor = *VZAMonitor::shared();
        if (!callback) {
            monitor.logWithLevel(2, 25006, "Analytics userProperties callback cannot be nil");
            return;
        }
        if (!queue) {
            monitor.logWithLevel(2, 25007, "Cannot query for Analytics user properties. Queue cannot be nil");
            // With no queue, the callback still gets an empty dictionary, delivered on the main
            // queue.
            dispatch::Queue::main().async([callback] { callback({}); });
            return;
        }
        auto measurement = VZAMeasurement::hasSharedInstance() ? VZAMeasurement::sharedInstance() : nullptr;
        if (!analyticsEnabled() || !measurement) {
            VZAMonitor::shared()->logWithLevel(
                5, 25008, "Cannot query for public user properties when Analytics is disabled");
            // When collection is disabled or no measurement exists, the callback gets an empty
            // dictionary on the caller's queue.
            queue->async([callback] { callback({}); });
            return;
        }
        measurement->userPropertiesIncludingInternal(
            includeInternal, [queue = *queue, callback](fnd::Dictionary properties) {
                queue.async([callback, properties = std::move(properties)]() mutable {
                    callback(std::move(properties));
                });
            });
    });
}

void VZAAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::optional<dispatch::Queue> queue,
                                              std::function<void(int64_t)> callback) {
    auto& monitor = *VZAMonitor::shared();
    // All arguments are checked at once on the caller's thread. A failing one is logged and the
    // callback is never called.
    if (origin.empty()) {
        monitor.logWithLevel(
            2, 25009, "Cannot query Analytics for max user properties. Origin must be a non-empty string");
        return;
    }
    if (!queue) {
        monitor.logWithLevel(
            2, 25010, "Cannot query Analytics for max user properties. Queue cannot be nil. Origin", origin);
        return;
    }
    if (!callback) {
        monitor.logWithLevel(2, 25011,
                             "Cannot query Analytics for max user properties. MaxUserProperties callback "
                             "cannot be nil. Origin",
                             origin);
        return;
    }
    queueOperationWithBlock([origin, queue = *queue, callback] {
        auto measurement = VZAMeasurement::hasSharedInstance() ? VZAMeasurement::sharedInstance() : nullptr;
        // With no measurement, the callback is not called at all.
        if (!measurement) return;
        measurement->maxUserPropertiesForOrigin(origin, [queue, callback](int64_t count) {
            queue.async([callback, count] { callback(count); });
        });
    });
}

void VZAAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
    if (!VZAAEU::isOSSupported()) return;
    auto apply = [enabled, persistSetting] {
        // The persisted state is 1 for on and 2 for off. It is written even when the switch itself
        // is then refused.
        if (persistSetting) VZAPersistedConfig::sharedInstance()->setMeasurementEnabledState(enabled ? 1 : 2);
        // While collection is deactivated, a request to enable is ignored, but a request to
        // disable still goes through.
        if (analyticsCollectionDeactivated() && enabled) return;
        setAnalyticsEnabledFlag(enabled);
        if (!VZAMeasurement::hasSharedInstance()) return;
        if (auto measurement = VZAMeasurement::sharedInstance()) measurement->setEnabled(enabled);
    };
    // Once started, the switch waits its turn behind the calls made before it: an event
    // still waiting for an earlier call when the app switches off is handed over while
    // collection is on, and one logged while off is never handed over as on. (Put straight
    // on the serial queue it would overtake them.) Before start-up it applies at once,
    // ahead of the held calls, so that the start reads the choice; it is never dropped.
    if (VZAAnalyticsStartup::hasStarted())
        operationQueue().addOperation(std::move(apply));
    else
        dispatchAsyncOnSerialQueue(std::move(apply));
}

void VZAAnalytics::resetAnalyticsData() {
    if (!VZAAEU::isOSSupported()) return;
    // The count is raised before the reset is queued and lowered only after a successful reset. A
    // reset that never completes therefore leaves the count raised, along with the first-open
    // flag.
    setLoadTimestamp(dispatch::Clock::date().unixSeconds());
    setResetRetryCount(resetRetryCount() + 1);
    setNeedFirstOpenAfterReset(true);
    std::string identifier = VZAIdentity::randomAppInstanceID();
    // With no new identifier, the flags set above stay as they are and no reset is queued.
    if (identifier.empty()) {
        VZAMonitor::shared()->logWithLevel(1, 25039, "Cannot generate a new app instance ID");
        return;
    }
    std::optional<std::string> chosen;
    // The new identifier is kept only if analytics storage is not denied. Otherwise the
    // measurement is reset with an empty identifier and nothing is stored.
    if (!VZAConsentSettingsUtil::isAnalyticsStorageDenied()) {
        chosen = identifier;
        setAppInstanceIDAfterReset(identifier);
    }
    queueOperationWithBlock([chosen] {
        auto measurement = VZAMeasurement::hasSharedInstance() ? VZAMeasurement::sharedInstance() : nullptr;
        if (!measurement || !measurement->resetAnalyticsDataWithAppInstanceID(chosen.value_or(""))) {
            VZAMonitor::shared()->logWithLevel(1, 25037, "Failed to reset Analytics data");
            return;
        }
        // One reset done: a later reset asked for meanwhile keeps its own count.
        setResetRetryCount(resetRetryCount() - 1);
        const fnd::Value stored = appInstanceIDAfterReset();
        // The stored identifier is cleared only if it is still the one this reset chose. A later
        // reset may have stored its own, which must survive.
        if (chosen && stored.isString() && stored.string() == *chosen)
            setAppInstanceIDAfterReset(std::nullopt);
    });
}

std::optional<std::string> VZAAnalytics::appInstanceID() {
    // No identifier is returned while analytics storage is denied.
    if (!VZAAEU::isOSSupported() || VZAConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
    const fnd::Value pending = appInstanceIDAfterReset();
    // An identifier waiting from a reset takes precedence over the identity's current one.
    if (pending.isString() && !pending.string().empty()) return pending.string();
    auto identity = VZAIdentity::sharedInstance();
    return identity ? identity->appInstanceID() : std::nullopt;
}
