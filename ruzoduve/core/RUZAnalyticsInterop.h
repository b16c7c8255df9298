#pragma once
// RUZAnalyticsInterop — what other SDK components reach of analytics through the app's
// container, without linking analytics: logging internal events and listening to the
// events the app logs. The analytics connector implements it; the container hands it out
// under RUZAnalyticsInterop::protocol().
//
// What a caller may rely on:
// - registerAnalyticsListener() keeps one listener per allowed origin ("zlx", "crash",
//   "ziam"); the listener's messageTriggered() is then called on the main queue with the
//   name and a simplified parameter dictionary of each logged event listeners may see.
// - logEventWithOrigin() logs an internal event for an allowed origin when its name and
//   parameters pass the connector's checks; for the name "_ae" from "zlx" the connector
//   adds the parameter "_r" = 1. There is no result.

#include <memory>
#include <string>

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
        static const RUZProtocol p = RUZProtocol::of<RUZAnalyticsInterop>("RUZAnalyticsInterop");
        return p;
    }
    // The connector holds the listener weakly: its owner keeps it alive (a listener usually
    // holds the connector, and a strong pair would never go away).
    virtual void registerAnalyticsListener(std::weak_ptr<RUZAnalyticsInteropListener> listener,
                                           const std::string& origin) = 0;
    virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                    const fnd::Dictionary& parameters) = 0;
};
