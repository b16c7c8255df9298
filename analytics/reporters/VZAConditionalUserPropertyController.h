#pragma once
// VZAConditionalUserPropertyController — conditional user properties: properties another
// component asks for in advance, which become the user's property when their trigger event
// is logged within the trigger timeout, last for their time to live, and may log an event
// when they trigger, time out or expire. State lives only in the measurement database.
//
// What a caller may rely on:
// - set/clear may be called from any thread; they validate on the caller's thread and do
//   the database work on the worker queue, each request in one transaction. A failed
//   transaction leaves the database as it was and writes no event of that request.
// - processEventOnWorkerQueue() (the event pipeline, for every event it writes): removes
//   timed-out pending and expired active properties, activates the pending ones the
//   event's name triggers. Any failure rolls every change of the call back and answers
//   nothing; after the commit the timed-out events, then the expired events are written
//   through `writeEvent`; the triggered events are answered for the caller to write after
//   the event itself. Distances are absolute, so a clock set backwards counts too.
// - conditionalUserPropertiesWithNamePrefix() blocks its caller for at most 30 seconds
//   while the worker queue answers (nothing after that); never call it from the worker
//   queue. Prefix and origin match as a literal, ASCII-case-insensitive beginning / whole.
// - The interop* methods are the entry points of the interop connector: a set from a
//   dictionary, a clear addressed by the given property name, and a listing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/model/VZAEvent.h"
#include "analytics/store/VZAConditionalUserProperty.h"
#include "platform/foundation/Value.h"

class VZADatabase;
class VZAScheduler;

// Whether a record may be set: origin (1 to 32), name (1 to 24) and value (1 to 36) by the
// data type rules, trigger timeout and time to live each within 0.001 s and 180 days.
bool VZAIsValidConditionalUserProperty(const VZAConditionalUserProperty& property);

class VZAConditionalUserPropertyController
    : public std::enable_shared_from_this<VZAConditionalUserPropertyController> {
  public:
    using EventWriter = std::function<void(VZAEvent)>;
    // What the controller works with; by default the measurement controller's.
    struct Environment {
        std::function<VZADatabase*()> database;
        std::function<bool()> isEnabled;
        EventWriter writeEvent;
        std::function<std::shared_ptr<VZAScheduler>()> scheduler;
        std::function<double()> now;
    };

    VZAConditionalUserPropertyController();
    explicit VZAConditionalUserPropertyController(Environment environment);
    virtual ~VZAConditionalUserPropertyController() = default;
    static std::shared_ptr<VZAConditionalUserPropertyController> sharedInstance();

    // Any thread.
    void setConditionalUserProperty(const VZAConditionalUserProperty* property, const std::string& name);
    void clearConditionalUserPropertyWithClearEvent(std::optional<VZAEvent> clearEvent,
                                                    const std::string& name);
    std::optional<std::vector<VZAConditionalUserProperty>> conditionalUserPropertiesWithNamePrefix(
        const std::string& prefix, const std::string& origin);

    // Worker queue.
    void setConditionalUserPropertyOnWorkerQueue(const VZAConditionalUserProperty* property);
    void removeConditionalUserPropertyOnWorkerQueue(const VZAConditionalUserProperty* property);
    virtual std::optional<std::vector<VZAEvent>> processEventOnWorkerQueue(const VZAEvent& event,
                                                                           VZADatabase& database,
                                                                           const EventWriter& writeEvent);

    // The interop connector's operations. A set from the dictionary form ("name", "origin",
    // "value", "active", "triggerEventName", "triggerTimeout", "timeToLive", the three event
    // dictionaries, "creationTimestamp", "triggeredTimestamp"; empty does nothing).
    void interopSetConditionalUserProperty(const fnd::Dictionary& dictionary);
    // Clears the property of that name; the clear event (when an event name is given)
    // carries the parameters.
    void interopClearConditionalUserProperty(const std::string& name, const std::string& origin,
                                             const std::string& clearEventName,
                                             const fnd::Dictionary& clearEventParameters);
    // {"name", "value"} of each record whose value is a string.
    std::vector<fnd::Dictionary> interopConditionalUserProperties(const std::string& origin,
                                                                  const std::string& prefix);
    // An event from its dictionary form ("origin", "name", "timestamp" = now when absent,
    // "parameters"); nothing when it breaks the event rules.
    std::optional<VZAEvent> eventFromDictionary(const fnd::Value& dictionary) const;

  private:
    double now() const;
    Environment environment_;
};
