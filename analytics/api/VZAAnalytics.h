#pragma once
// VZAAnalytics — the facade every analytics call enters through. This form holds the
// facade's call queues: the operation queue "VZAAnalyticsOperationQueue" (one operation at
// a time, created suspended; start-up resumes it, so calls made before start-up wait and
// then run in call order) and the serial queue "VZAAnalyticsQueue" all facade work runs on.
//
// logInternalEventWithOrigin queues the library's own events (error events among them):
// each call becomes one operation that, once the queue runs, hands the event on the serial
// queue to the internal-event handler the measurement controller installs.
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

// Posted by the core's analytics configuration object when the app switches collection;
// the user-info entry of the same name holds the new value.
inline constexpr const char* kVZAAnalyticsConfigurationSetEnabledNotification =
    "DUZOziruvivuVuvaduvorededSetEnabledNotification";

struct VZAAnalyticsInternalEvent {
    std::string origin;
    std::string name;
    VZAParameters parameters;
};

class VZAAnalytics {
  public:
    using InternalEventHandler = std::function<void(const VZAAnalyticsInternalEvent&)>;

    // --- start-up (VZAAnalyticsStartup)
    static void startWithAppID(const std::string& appID, const std::string& origin,
                               const fnd::Dictionary& options, const void* configuration = nullptr);
    // Observes the configuration object's collection-switch notification (persisted by that
    // object itself); null only stops observing.
    static void observeNotificationsForAnalyticsConfiguration(const void* configuration);
    // Main queue, once per process: the app delegate proxy with the facade's interceptor.
    static void createAppDelegateProxyOnMainQueue();
    // Applies the consent persisted by earlier runs when nothing set consent yet.
    static void loadPersistedConsentSettings();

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

    // --- user properties, switch and reset
    static void setUserPropertyString(std::optional<std::string> value, const std::string& name);
    static void setUserID(std::optional<std::string> userID);
    static void setInternalUserProperty(const fnd::Value& value, const std::string& name,
                                        const std::string& origin);
    static void removeUserAttributeForName(const std::string& name);
    static void removeInternalUserAttributeForName(const std::string& name);
    static void userPropertiesIncludingInternal(bool includeInternal, std::optional<dispatch::Queue> queue,
                                                std::function<void(fnd::Dictionary)> callback);
    static void maxUserPropertiesForOrigin(const std::string& origin, std::optional<dispatch::Queue> queue,
                                           std::function<void(int64_t)> callback);
    static void setAnalyticsEnabled(bool enabled, bool persistSetting);
    static void resetAnalyticsData();
    // Any thread, synchronous; nothing while analytics storage is denied.
    static std::optional<std::string> appInstanceID();

    static void logInternalEventWithOrigin(std::string origin, std::string name, VZAParameters parameters);

    static void queueOperationWithBlock(std::function<void()> block);
    static void dispatchAsyncOnSerialQueue(std::function<void()> block);
    static dispatch::Queue queue();
    static dispatch::OperationQueue& operationQueue();
    static void unsuspendOperationQueue();
    static bool isCurrentQueueSerialQueue();

    // Installed by the measurement controller; events reaching the serial queue without a
    // handler are dropped (nothing measures them).
    static void setInternalEventHandler(InternalEventHandler handler);

    static double loadTimestamp();
    static void setLoadTimestamp(double timestamp);
    static bool analyticsCollectionDeactivated();
    static void setAnalyticsCollectionDeactivated(bool deactivated);
    static bool analyticsEnabled();
    static void setAnalyticsEnabled(bool enabled);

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
    static fnd::Value persistedConsentSource();
    static fnd::Value deferredResetOnDeniedConsent();
    static void removeDeferredResetOnDeniedConsent();

    // An array of internal event names (an empty one included); 25034 for another object,
    // 25035 for the first name that is no internal event name.
    static bool isValidSafelistedEvents(const fnd::Value& object);

    // Tests: every logInternalEventWithOrigin call since the last reset, in call order, as
    // it was queued (whether or not the operation queue has run it).
    static std::vector<VZAAnalyticsInternalEvent> queuedInternalEventsForTesting();
    static void resetQueuedInternalEventsForTesting();
};
