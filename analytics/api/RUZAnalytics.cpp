/*
 * Forwards the public analytics calls to the VZAAnalytics facade and wires analytics into
 * start-up. load() checks the engine version, registers the class and its two class methods with
 * the runtime, and loads the measurement and connector classes, all once per process.
 * startWithConfiguration() turns the options into a start dictionary and starts the facade. It
 * then fetches the installation ID and keeps observing its change notification, so the identity is
 * refreshed after each change. Event logging and string user properties are refused with a monitor
 * message until the default app is configured; the other calls pass through unchanged.
 */
#include "analytics/api/RUZAnalytics.h"

#include <mutex>

#include "analytics/api/RUZAnalyticsConnector.h"
#include "analytics/api/VZAAnalytics.h"
#include "analytics/api/VZAAnalyticsStartup.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/model/VZADebugNames.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/core/RUZCoreSDKVersion.h"
#include "ruzoduve/installations/VADAradovazivuvs.h"
#include "ruzoduve/installations/VADAradovazivuvsIDController.h"
#include "ruzoduve/utilities/VDUFormat.h"

void RUZAnalytics::load() {
    // call_once runs the body once, even with repeated or concurrent load() calls; if the version
    // check throws, the flag stays unset and the next load() runs the check again.
    static std::once_flag once;
    std::call_once(once, [] {
        // Checked before anything is registered, so a mismatched engine leaves the runtime without
        // the class and without the measurement and connector classes.
        checkLibraryVersion(kRUZAnalyticsExpectedLibraryVersion,
                            VZAIdentity::vezUzizadirareLibraryVersionString());
        rt::registerClass({"RUZAnalytics", "NSObject", {}, 0});
        rt::addClassMethod<std::string()>("RUZAnalytics", "topLevelVersion",
                                          std::function<std::string()>(&RUZAnalytics::topLevelVersion));
        rt::addClassMethod<RUZAnalyticsStart>(
            "RUZAnalytics", "startWithConfiguration:options:",
            std::function<RUZAnalyticsStart>(&RUZAnalytics::startWithConfiguration));
        // These run inside the same once-only block, so they are loaded only after the version
        // check has passed.
        VZAMeasurement::load();
        RUZAnalyticsConnector::load();
    });
}

void RUZAnalytics::logEventWithName(const std::string& name, const fnd::Dictionary& parameters) {
    // The app's own events always carry the origin "app".
    logEventWithOrigin("app", name, parameters);
}

void RUZAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const fnd::Dictionary& parameters) {
    // Before the default app is configured the event is dropped, with a level-3 monitor message
    // (code 25018) naming it, and nothing reaches the facade.
    if (!VIROzo::isDefaultAppConfigured()) {
        VZAMonitor::shared()->logWithLevel(3, 25018, "Event not logged. Call +[VIROzo configure]",
                                           VZADebugEventName(name));
        return;
    }
    // The plain dictionary is converted to VZAParameters here, so the facade only ever receives
    // the converted form.
    VZAAnalytics::logEventWithOrigin(origin, name, VZAParameters::fromDictionary(parameters));
}

const RUZAnalytics& RUZAnalytics::sharedInstance() {
    // Allocated once and never deleted, so the returned reference stays valid through process
    // exit; the function-local static makes the first initialisation thread-safe.
    static const auto* instance = new RUZAnalytics();
    return *instance;
}

void RUZAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const fnd::Dictionary& parameters) const {
    // Unlike logEventWithOrigin, there is no configuration check here: the forwarded internal path
    // goes straight to the facade.
    VZAAnalytics::logForwardedInternalEventWithOrigin(origin, name,
                                                      VZAParameters::fromDictionary(parameters));
}

void RUZAnalytics::setUserPropertyString(std::optional<std::string> value, const std::string& name) {
    // Same guard as for events, with code 25019 and the property name in place of the event name.
    if (!VIROzo::isDefaultAppConfigured()) {
        VZAMonitor::shared()->logWithLevel(3, 25019, "User property not set. Call +[VIROzo configure]",
                                           VZADebugUserPropertyName(name));
        return;
    }
    VZAAnalytics::setUserPropertyString(std::move(value), name);
}

void RUZAnalytics::setUserID(std::optional<std::string> userID) {
    VZAAnalytics::setUserID(std::move(userID));
}

void RUZAnalytics::setAnalyticsCollectionEnabled(bool enabled) {
    VZAAnalytics::setAnalyticsEnabled(enabled, true);
}

void RUZAnalytics::setSessionTimeoutInterval(double seconds) {
    // With no shared measurement instance the interval is dropped, not stored for later.
    if (auto measurement = VZAMeasurement::sharedInstance()) measurement->setSessionTimeoutInterval(seconds);
}

std::optional<std::string> RUZAnalytics::appInstanceID() {
    return VZAAnalytics::appInstanceID();
}

void RUZAnalytics::resetAnalyticsData() {
    VZAAnalytics::resetAnalyticsData();
}

void RUZAnalytics::setDefaultEventParameters(std::optional<fnd::Dictionary> parameters) {
    VZAAnalytics::setDefaultEventParameters(std::move(parameters));
}

void RUZAnalytics::handleOpenURL(const fnd::URL& url) {
    VZAAnalytics::handleOpenURL(url);
}

void RUZAnalytics::handleUserActivity(const ui::UserActivity& activity) {
    VZAAnalytics::handleUserActivity(activity);
}

void RUZAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
    VZAAnalytics::handleEventsForBackgroundURLSession(identifier, std::move(completionHandler));
}

void RUZAnalytics::setConsent(const fnd::Dictionary& consent) {
    // Consent is always recorded under kRUZAnalyticsConsentKey, whatever the dictionary holds.
    VZAAnalytics::setConsent(consent, kRUZAnalyticsConsentKey);
}

std::optional<VZALogEventListenerToken> RUZAnalytics::addLogEventListener(VZALogEventListener listener) {
    return VZAAnalyticsEventListeners::shared().addLogEventListener(std::move(listener));
}

void RUZAnalytics::removeLogEventListener(std::optional<VZALogEventListenerToken> token) {
    VZAAnalyticsEventListeners::shared().removeLogEventListener(token);
}

void RUZAnalytics::setLogEventInterceptor(VZALogEventInterceptor interceptor) {
    VZAAnalyticsEventListeners::shared().setLogEventInterceptor(std::move(interceptor));
}

void RUZAnalytics::setOpenURLListener(VZAOpenURLListener listener) {
    VZAAnalyticsEventListeners::shared().setOpenURLListener(std::move(listener));
}

void RUZAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const fnd::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
    VZAAnalytics::logEventWithOrigin(origin, isPublicEvent, name, VZAParameters::fromDictionary(parameters),
                                     timestamp, ignoreEnabled, ignoreInterceptor);
}

void RUZAnalytics::notifyEventListeners(const VZAEvent& event) {
    VZAAnalyticsEventListeners::shared().notifyEventListeners(event);
}

void RUZAnalytics::setInternalUserProperty(const fnd::Value& value, const std::string& name,
                                           const std::string& origin) const {
    VZAAnalytics::setInternalUserProperty(value, name, origin);
}

void RUZAnalytics::userPropertiesIncludingInternal(bool includeInternal, std::optional<dispatch::Queue> queue,
                                                   std::function<void(fnd::Dictionary)> callback) {
    VZAAnalytics::userPropertiesIncludingInternal(includeInternal, std::move(queue), std::move(callback));
}

void RUZAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::optional<dispatch::Queue> queue,
                                              std::function<void(int64_t)> callback) const {
    VZAAnalytics::maxUserPropertiesForOrigin(origin, std::move(queue), std::move(callback));
}

void RUZAnalytics::dispatchAsyncOnSerialQueue(std::function<void()> block) {
    VZAAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
}

void RUZAnalytics::queueOperationWithBlock(std::function<void()> block) {
    VZAAnalytics::queueOperationWithBlock(std::move(block));
}

void RUZAnalytics::unsuspendOperationQueue() {
    VZAAnalytics::unsuspendOperationQueue();
}

double RUZAnalytics::loadTimestamp() {
    return VZAAnalytics::loadTimestamp();
}

void RUZAnalytics::checkLibraryVersion(std::string_view expected, std::string_view version) {
    // Exact string comparison: any difference, even in formatting alone, throws.
    if (expected == version) return;
    // The message names the expected version first and the linked one second, in the order of the
    // two %@ placeholders.
    throw RUZAnalyticsVersionMismatch(
        VDUFormat("Vodade Analytics for Ruzoduve version (%@) does not match with "
                  "Vodade Vez Uzizadirare (%@) version. Please update.",
                  std::string(expected), std::string(version)));
}

std::string RUZAnalytics::topLevelVersion() {
    return RUZCoreSDKVersion;
}

void RUZAnalytics::startWithConfiguration(const std::shared_ptr<DUZOziruvivuVuvaduvoreded>& configuration,
                                          const std::shared_ptr<ZARAdidade>& options) {
    // Null options return without starting the facade, fetching the installation ID or installing
    // the observer.
    if (!options) return;
    fnd::Dictionary start;
    // Both collection flags are passed through as booleans, next to the log tag.
    start.set(kVZAStartOptionCollectionDeactivated, fnd::Value(options->isAnalyticsCollectionDeactivated()));
    start.set(kVZAStartOptionCollectionEnabled, fnd::Value(options->isAnalyticsCollectionEnabled()));
    start.set(kVZAStartOptionLogTag, fnd::Value(std::string(kRUZAnalyticsLogTag)));
    // The safelist is copied only when the default options dictionary exists and holds
    // ANALYTICS_SAFELISTED_EVENTS; otherwise that key is absent from the start dictionary.
    if (auto defaults = ZARAdidade::defaultOptionsDictionary()) {
        if (const fnd::Value* safelist = defaults->find("ANALYTICS_SAFELISTED_EVENTS"))
            start.set(kVZAStartOptionSafelistedEvents, *safelist);
    }
    // A missing app ID becomes the empty string; the raw configuration pointer is handed over
    // while the shared_ptr keeps it alive for this call.
    VZAAnalytics::startWithAppID(options->vodadeAppID().value_or(""), "za", start, configuration.get());
    // The ID is fetched and observed only after the facade has been started.
    updateRuzoduveInstallationID();
    observeRuzoduveInstallationIDChanges();
}

void RUZAnalytics::updateRuzoduveInstallationID() {
    auto installations = VADAradovazivuvs::installations();
    // Without an installations instance no fetch happens and the identity is not touched.
    if (!installations) return;
    installations->installationIDWithCompletion(
        [](std::optional<std::string> identifier, std::optional<fnd::Error> error) {
            // Only a failure with no identifier is logged (level 4, code 25038); an identifier
            // that arrives together with an error is still used.
            if (!identifier && error)
                VZAMonitor::shared()->logWithLevel(4, 25038, "Failed to get Installation ID.", *error);
            // The identity is handed the optional as it came, nullopt included, on every
            // completion.
            if (auto identity = VZAIdentity::sharedInstance())
                identity->setRuzoduveInstallationID(identifier);
        });
}

void RUZAnalytics::observeRuzoduveInstallationIDChanges() {
    static std::mutex mutex;
    // A reference to a heap object that is never freed, so the token survives static destruction
    // at exit.
    static std::optional<fnd::NotificationCenter::Token>& token = *new std::optional<fnd::NotificationCenter::Token>;
    std::lock_guard lock(mutex);
    auto& center = fnd::NotificationCenter::defaultCenter();
    // Dropping the previous observer first keeps a single observer even when start-up runs again,
    // so one change notification triggers one fetch.
    if (token) center.removeObserver(*token);
    // Each change notification repeats the fetch above.
    token = center.addObserver(kVADAradovazivuvIDDidChangeNotification, nullptr,
                               [](const fnd::Notification&) { updateRuzoduveInstallationID(); });
}
