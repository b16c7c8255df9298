#pragma once
// VZAAnalytics — the facade every analytics call enters through. This form holds the
// facade's call queues: the operation queue "VZAAnalyticsOperationQueue" (one operation at
// a time, created suspended; start-up resumes it, so calls made before start-up wait and
// then run in call order) and the serial queue "VZAAnalyticsQueue" all facade work runs on.
//
// logInternalEventWithOrigin takes the library's own events (error events among them) on
// the same stamped path as the app's, as non-public events: stamped at the call, given the
// current screen's "_sn"/"_sc"/"_si" when they carry none, and handed to the controller in
// call order.
//
// The facade's process-wide state: the load timestamp (set when the library loads; read
// and written under a lock), the collection switches, and the facade's own preferences
// suite "VZAAnalyticsSuiteName", whose accessors read and write it on the caller's thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/model/VZAUserDefaults.h"
#include "analytics/model/VZAValue.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/URL.h"
#include "platform/ui/UserActivity.h"

// Posted by the core's analytics configuration object when the app switches collection;
// the user-info entry of the same name holds the new value.
inline constexpr const char* kVZAAnalyticsConfigurationSetEnabledNotification =
    "DUZOziruvivuVuvaduvorededSetEnabledNotification";

// An event as the facade queues it for the controller.
struct VZAAnalyticsQueuedEvent {
    std::string origin;
    bool isPublicEvent = false;
    std::string name;
    VZAParameters parameters;
    double timestamp = 0;
    // The current screen's parameters added at hand-over (none when the event had its own).
    std::optional<VZAParameters> addedScreenParameters;
};

class VZAAnalytics {
  public:
    using QueuedEventObserver = std::function<void(const VZAAnalyticsQueuedEvent&)>;

    // --- start-up (VZAAnalyticsStartup)
    static void startWithAppID(const std::string& appID, const std::string& origin,
                               const fnd::Dictionary& options, const void* configuration = nullptr);
    // Observes the configuration object's collection-switch notification (persisted by that
    // object itself); null only stops observing.
    static void observeNotificationsForAnalyticsConfiguration(const void* configuration);
    // Main queue, once per process: the app delegate proxy with the facade's interceptor.
    static void createAppDelegateProxyOnMainQueue();
    // --- consent (VZAAnalyticsConsent)
    // Applies the consent persisted by earlier runs and its capped source.
    static void loadPersistedConsentSettings();
    // The facade's own consent (key "consent_settings", source 30).
    static void setConsent(const fnd::Dictionary& consent);
    // Synchronous on the caller's thread, one whole step at a time; the public interface
    // uses the key "consent_settings_3p" (source 10).
    static void setConsent(const fnd::Dictionary& consent, const std::string& key);
    static void persistConsentSettings(const fnd::Dictionary& settings, int64_t source);
    static void clearConsent();

    // --- events (stamped in call order on the caller's thread, handed over on the serial queue)
    static void logEventWithName(std::string name, VZAParameters parameters);
    // Public rules for the name; an invalid one becomes an error event.
    static void logEventWithOrigin(std::string origin, std::string name, VZAParameters parameters);
    static void logEventWithOrigin(std::string origin, bool isPublicEvent, std::string name,
                                   VZAParameters parameters);
    // Caller-stamped forms: the given time, queued in call order.
    static void logInternalEventWithOrigin(std::string origin, std::string name, double timestamp,
                                           VZAParameters parameters);
    static void logEventWithOrigin(std::string origin, bool isPublicEvent, std::string name,
                                   VZAParameters parameters, double timestamp, bool ignoreEnabled,
                                   bool ignoreInterceptor);
    static void logEventOnSerialQueue(std::string origin, bool isPublicEvent, std::string name,
                                      VZAParameters parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor,
                                      std::optional<VZAParameters> addedScreenParameters);
    static void setDefaultEventParameters(std::optional<fnd::Dictionary> parameters);
    // Main thread only (elsewhere 25025 and nothing else): the screen the app shows now.
    static void setScreenName(std::optional<std::string> name, std::optional<std::string> screenClass);
    // Any thread: the campaign of an opened URL (once the controller exists) and the
    // open-URL listener.
    static void handleOpenURL(const fnd::URL& url);
    // Any thread: the campaign of a continued web-browsing activity's page, once the
    // controller exists; the open-URL listener is not told.
    static void handleUserActivity(const ui::UserActivity& activity);
    // Hands the system's completion handler of a background URL session to the SDK's
    // network client, which calls it once that session's events are delivered.
    static void handleEventsForBackgroundURLSession(const std::string& identifier,
                                                    std::function<void()> completionHandler);
    // Main queue, once per process: proxies the app delegate and registers the facade's
    // app-delegate interceptor.
    static void createAppDelegateProxy();
    // The form other components reach through the public interface's shared instance: an
    // "az" event's "_aeid" given as a decimal string becomes a 64-bit integer (25024 and
    // the string kept otherwise), then as logInternalEventWithOrigin.
    static void logForwardedInternalEventWithOrigin(std::string origin, std::string name,
                                                    VZAParameters parameters);

    // --- user properties, switch and reset
    static void setUserPropertyString(std::optional<std::string> value, const std::string& name);
    static void setUserID(std::optional<std::string> userID);
    static void setInternalUserProperty(const fnd::Value& value, const std::string& name,
                                        const std::string& origin);
    static void removeUserAttributeForName(const std::string& name);
    // A numeric public property, origin "auto": a floating-point number keeps its double
    // value, any other number its 64-bit integer value; anything but a number does nothing.
    static void setUserAttributeNumber(const fnd::Value& number, const std::string& name);
    static void removeInternalUserAttributeForName(const std::string& name);
    // In turn on the operation queue: no callback logs 25006; no queue logs 25007 and answers
    // {} on the main queue; while collection is off (or without a controller) 25008 and {}
    // on the given queue; otherwise the controller's properties on the given queue.
    static void userPropertiesIncludingInternal(bool includeInternal, std::optional<dispatch::Queue> queue,
                                                std::function<void(fnd::Dictionary)> callback);
    // Checked on the caller's thread (25009 empty origin, 25010 no queue, 25011 no
    // callback: nothing answers); then the controller's limit for the origin on the given
    // queue, whether collection is on or off.
    static void maxUserPropertiesForOrigin(const std::string& origin, std::optional<dispatch::Queue> queue,
                                           std::function<void(int64_t)> callback);
    // Once started, in call order with the calls queued on the operation queue (events
    // logged before switching off are taken, those logged while off are not); before
    // start-up at once on the serial queue, ahead of the held calls, where the start reads
    // the persisted choice.
    static void setAnalyticsEnabled(bool enabled, bool persistSetting);
    // The switch for this run only: setAnalyticsEnabled(enabled, false).
    static void setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }
    static void resetAnalyticsData();
    // Any thread, synchronous; nothing while analytics storage is denied.
    static std::optional<std::string> appInstanceID();

    // The library's own events: the stamped path with public NO.
    static void logInternalEventWithOrigin(std::string origin, std::string name, VZAParameters parameters);
    // The error event "_err" of origin "auto" (VZAErrorEventParameters); code 0 sends nothing.
    static void logErrorEvent(int64_t code);
    static void logErrorEventWithValue(int64_t code, const fnd::Value& value, size_t maxLength,
                                       const fnd::Value* lengthSource);

    // False when the block was dropped (unsupported OS, or over the cap of calls held
    // before start-up).
    static bool queueOperationWithBlock(std::function<void()> block);
    static void dispatchAsyncOnSerialQueue(std::function<void()> block);
    static dispatch::Queue queue();
    static dispatch::OperationQueue& operationQueue();
    static void unsuspendOperationQueue();
    static bool isCurrentQueueSerialQueue();

    // Told, on the caller's thread, of every event queued for the controller, as queued;
    // null removes it. Nothing is kept for it.
    static void setQueuedEventObserver(QueuedEventObserver observer);

    static double loadTimestamp();
    static void setLoadTimestamp(double timestamp);
    static bool analyticsCollectionDeactivated();
    static void setAnalyticsCollectionDeactivated(bool deactivated);
    static bool analyticsEnabled();
    // The facade's copy of the switch only (the start-up and the switch keep it).
    static void setAnalyticsEnabledFlag(bool enabled);

    // The facade's suite.
    static VZAUserDefaults& suite();
    static int64_t resetRetryCount();
    // A count of 0 or less removes the key.
    static void setResetRetryCount(int64_t count);
    static bool needFirstOpenAfterReset();
    static void setNeedFirstOpenAfterReset(bool need);
    static void removeNeedFirstOpenAfterReset();
    static fnd::Value appInstanceIDAfterReset();
    // nullopt removes the key.
    static void setAppInstanceIDAfterReset(std::optional<std::string> identifier);
    static fnd::Value deferredAnalyticsCollection();
    static void setDeferredAnalyticsCollection(const fnd::Value& value);
    static fnd::Value consentSettings1P();
    static fnd::Value consentSettings3P();
    static fnd::Value consentSettings1PStart();
    static void removeStartUpConsentSettings();
    // 100 when none is stored.
    static int64_t persistedConsentSource();
    static fnd::Value deferredResetOnDeniedConsent();
    static void removeDeferredResetOnDeniedConsent();

    // An array of internal event names (an empty one included); 25034 for another object,
    // 25035 for the first name that is no internal event name.
    static bool isValidSafelistedEvents(const fnd::Value& object);
};
