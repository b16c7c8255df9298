#pragma once
// RUZAnalyticsInterop — what other SDK components reach of analytics through the app's
// container, without linking analytics: logging internal events, setting and reading user
// properties, managing conditional user properties and listening to the events analytics
// logs. The analytics connector implements it; the container hands out a new connector on
// every request under RUZAnalyticsInterop::protocol(), so each component keeps its own.
//
// What a caller may rely on (every operation may be called from any thread):
// - registerAnalyticsListener() keeps one listener per allowed origin ("zlx", "crash",
//   "ziam"); the listener's messageTriggered() is then called on the main queue with the
//   name and a simplified parameter dictionary of each logged event listeners may see:
//   events of its own origin and of the app ("app", "app+..."). Integer parameters arrive
//   as integers, doubles as doubles, strings as strings; other values are left out.
// - logEventWithOrigin() logs an internal event for an allowed origin when its name and
//   parameters pass the connector's checks; for the name "_ae" from "zlx" the connector
//   adds the parameter "_r" = 1. There is no result; a refused event is dropped silently.
// - maxUserProperties() blocks its caller until analytics answers, at most 10 seconds
//   (then 0). Its answer comes on the connector's own queue: never call it from a callback
//   of getUserPropertiesWithCallback().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "ruzoduve/core/ZIZOravuderoContainer.h"

class RUZAnalyticsInteropListener {
  public:
    virtual ~RUZAnalyticsInteropListener() = default;
    virtual void messageTriggered(const std::string& name, const fnd::Dictionary& parameters) = 0;
};

class RUZAnalyticsInterop {
  public:
    virtual ~RUZAnalyticsInterop() = default;
    static const RUZProtocol& protocol() {
        static const RUZProtocol& p = *new RUZProtocol(RUZProtocol::of<RUZAnalyticsInterop>("RUZAnalyticsInterop"));
        return p;
    }

    // A conditional user property in its dictionary form ("name", "origin", "value",
    // "active", "triggerEventName", "triggerTimeout", "timeToLive", "triggeredEvent",
    // "timedOutEvent", "expiredEvent", "creationTimestamp", "triggeredTimestamp"; the three
    // event keys hold event dictionaries "origin", "name", "timestamp", "parameters").
    // Empty does nothing.
    virtual void setConditionalUserProperty(const fnd::Dictionary& property) = 0;
    // Clears the property `name`; when an event name is given, the clear event of that
    // origin is logged with the parameters.
    virtual void clearConditionalUserProperty(const std::string& name, const std::string& origin,
                                              const std::string& clearEventName,
                                              const fnd::Dictionary& clearEventParameters) = 0;
    // {"name", "value"} of each property of the origin whose name starts with the prefix
    // and whose value is a string. Synchronous.
    virtual std::vector<fnd::Dictionary> conditionalUserProperties(const std::string& origin,
                                                                   const std::string& propertyNamePrefix) = 0;
    virtual int64_t maxUserProperties(const std::string& origin) = 0;
    // The public user properties, answered on the connector's queue.
    virtual void getUserPropertiesWithCallback(std::function<void(fnd::Dictionary)> callback) = 0;
    virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                    const fnd::Dictionary& parameters) = 0;
    // A null value clears the property.
    virtual void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                           const fnd::Value& value) = 0;
    // The connector holds the listener weakly: its owner keeps it alive (a listener usually
    // holds the connector, and a strong pair would never go away).
    virtual void registerAnalyticsListener(std::weak_ptr<RUZAnalyticsInteropListener> listener,
                                           const std::string& origin) = 0;
    virtual void unregisterAnalyticsListenerWithOrigin(const std::string& origin) = 0;
};
