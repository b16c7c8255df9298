#pragma once
// VZAConditionalUserProperty — one row of conditional_properties: a user property that is
// set when its trigger event is logged within the trigger timeout and stays set for its
// time to live, with the events logged when it triggers, times out or expires. A plain
// value: copies are deep, so changing a copy never changes the source.

#include <optional>
#include <string>

#include "analytics/model/VZAEvent.h"
#include "analytics/model/VZAValue.h"

struct VZAConditionalUserProperty {
    std::string name;
    std::string origin;
    std::optional<VZAValue> value;
    std::string triggerEventName;
    double triggerTimeout = 0;
    double timeToLive = 0;
    std::optional<VZAEvent> triggeredEvent;
    std::optional<VZAEvent> timedOutEvent;
    std::optional<VZAEvent> expiredEvent;
    double creationTimestamp = 0;
    bool active = false;
    double triggeredTimestamp = 0;

    bool isActive() const { return active; }
};
