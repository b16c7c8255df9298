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

struct VZAAnalyticsInternalEvent {
    std::string origin;
    std::string name;
    VZAParameters parameters;
};

class VZAAnalytics {
  public:
    using InternalEventHandler = std::function<void(const VZAAnalyticsInternalEvent&)>;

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
