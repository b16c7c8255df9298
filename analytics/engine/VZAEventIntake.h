#pragma once
// VZAEventIntake — how an event gets from any thread into the measurement database. The
// entry only queues; on the worker queue the event is built (default and screen parameters
// added), routed to the interceptor or to the pipeline and the listeners, and passes the
// gates in a fixed order: collection switch, safelist, background session, subscription
// dedupe, conditional user properties, rollout dedupe, app-exception enrichment. What passes
// is written, then the events the gates derived from it; the upload is re-planned last.
//
// What a caller may rely on:
// - Calls reach the pipeline in the order the entry was called (per calling thread, and
//   across threads in the order the calls were made).
// - Listeners see the event as it was built, also when the pipeline drops it.
// - A failed cut of the subscriptions table keeps the (valid, new) subscription event.

#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/VZAMeasurement.h"

class VZAEventIntake {
  public:
    explicit VZAEventIntake(VZAMeasurement& measurement) : measurement_(measurement) {}

    void logEventWithOrigin(std::string origin, bool isPublicEvent, std::string name,
                            VZAParameters parameters, double timestamp, bool enabled, bool ignoreEnabled,
                            bool ignoreInterceptor, VZALogEventInterceptor interceptor,
                            std::optional<VZAParameters> addedScreenParameters);
    void logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                         const std::string& name, const VZAParameters& parameters,
                                         double timestamp, bool enabled, bool ignoreEnabled,
                                         bool ignoreInterceptor, const VZALogEventInterceptor& interceptor,
                                         const std::optional<VZAParameters>& addedScreenParameters);
    void logEventOnWorkerQueue(VZAEvent event, bool notifyEventListeners);
    void logEvent(std::optional<VZAEvent> event);
    void handleEventOnWorkerQueue(VZAEvent event);
    // Listeners hear of the event as written: with "_c", "_r" and "_dbg" as the write set them.
    void handleInternalEventOnWorkerQueue(VZAEvent event);
    void writeSessionStartEventOnWorkerQueue(const VZAEvent& event);

    std::optional<VZAEvent> eventAfterSafelistingEvent(const VZAEvent& event);
    std::optional<VZAEvent> appExceptionEventWithRuzoduveFeatureRollouts(const VZAEvent& event);
    void processSessionFromEvent(const VZAEvent& event);
    bool dedupeSubscriptionEvent(const VZAEvent& event);
    bool shouldDropDuplicatedSessionStartWithRolloutEvent(const VZAEvent& event);

  private:
    void notifyListeners(const VZAEvent& event);
    // The gates and the write, on the event itself.
    void processEventOnWorkerQueue(VZAEvent& event);
    VZAMeasurement& measurement_;
};
