#pragma once
// VZAAnalytics — the facade every analytics call enters through. This form holds the
// facade's call queues: the operation queue "VZAAnalyticsOperationQueue" (one operation at
// a time, created suspended; start-up resumes it, so calls made before start-up wait and
// then run in call order) and the serial queue "VZAAnalyticsQueue" all facade work runs on.
//
// logInternalEventWithOrigin queues the library's own events (error events among them):
// each call becomes one operation that, once the queue runs, hands the event on the serial
// queue to the internal-event handler the measurement controller installs.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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

    // Tests: every logInternalEventWithOrigin call since the last reset, in call order, as
    // it was queued (whether or not the operation queue has run it).
    static std::vector<VZAAnalyticsInternalEvent> queuedInternalEventsForTesting();
    static void resetQueuedInternalEventsForTesting();
};
