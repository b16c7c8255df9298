#pragma once
// VZAConditionalUserProperty — one row of conditional_properties: a user property that is
// set when its trigger event is logged within the trigger timeout and stays set for its
// time to live, with the events logged when it triggers, times out or expires. Made empty
// and filled through its setters. A value: copies are deep, so changing a copy never
// changes the source.

#include <optional>
#include <string>
#include <utility>

#include "analytics/model/VZAEvent.h"
#include "analytics/model/VZAValue.h"

class VZAConditionalUserProperty {
  public:
    const std::string& name() const { return name_; }
    std::string& name() { return name_; }
    void setName(std::string value) { name_ = std::move(value); }
    const std::string& origin() const { return origin_; }
    std::string& origin() { return origin_; }
    void setOrigin(std::string value) { origin_ = std::move(value); }
    const std::optional<VZAValue>& value() const { return value_; }
    std::optional<VZAValue>& value() { return value_; }
    void setValue(std::optional<VZAValue> value) { value_ = std::move(value); }
    const std::string& triggerEventName() const { return triggerEventName_; }
    std::string& triggerEventName() { return triggerEventName_; }
    void setTriggerEventName(std::string value) { triggerEventName_ = std::move(value); }
    double triggerTimeout() const { return triggerTimeout_; }
    void setTriggerTimeout(double value) { triggerTimeout_ = value; }
    double timeToLive() const { return timeToLive_; }
    void setTimeToLive(double value) { timeToLive_ = value; }
    const std::optional<VZAEvent>& triggeredEvent() const { return triggeredEvent_; }
    std::optional<VZAEvent>& triggeredEvent() { return triggeredEvent_; }
    void setTriggeredEvent(std::optional<VZAEvent> value) { triggeredEvent_ = std::move(value); }
    const std::optional<VZAEvent>& timedOutEvent() const { return timedOutEvent_; }
    std::optional<VZAEvent>& timedOutEvent() { return timedOutEvent_; }
    void setTimedOutEvent(std::optional<VZAEvent> value) { timedOutEvent_ = std::move(value); }
    const std::optional<VZAEvent>& expiredEvent() const { return expiredEvent_; }
    std::optional<VZAEvent>& expiredEvent() { return expiredEvent_; }
    void setExpiredEvent(std::optional<VZAEvent> value) { expiredEvent_ = std::move(value); }
    double creationTimestamp() const { return creationTimestamp_; }
    void setCreationTimestamp(double value) { creationTimestamp_ = value; }
    bool isActive() const { return active_; }
    void setActive(bool value) { active_ = value; }
    double triggeredTimestamp() const { return triggeredTimestamp_; }
    void setTriggeredTimestamp(double value) { triggeredTimestamp_ = value; }

  private:
    std::string name_;
    std::string origin_;
    std::optional<VZAValue> value_;
    std::string triggerEventName_;
    double triggerTimeout_ = 0;
    double timeToLive_ = 0;
    std::optional<VZAEvent> triggeredEvent_;
    std::optional<VZAEvent> timedOutEvent_;
    std::optional<VZAEvent> expiredEvent_;
    double creationTimestamp_ = 0;
    bool active_ = false;
    double triggeredTimestamp_ = 0;
};
