#pragma once
// VZAConditionalUserPropertyController — the conditional user properties an event may
// trigger. The measurement controller hands it every event that passes its gates and writes
// the events it answers after that event.
//
// What a caller may rely on (this form: the intake step; setting, expiring and listing
// conditional properties come with the reporters): with no conditional property waiting
// for a trigger, every event answers an empty list. nullopt means the step failed.

#include <optional>
#include <vector>

#include "analytics/model/VZAEvent.h"

class VZADatabase;

class VZAConditionalUserPropertyController {
  public:
    virtual ~VZAConditionalUserPropertyController() = default;
    // Worker queue; the events to write after `event`, in order.
    virtual std::optional<std::vector<VZAEvent>> processEventOnWorkerQueue(const VZAEvent& event,
                                                                           VZADatabase& database);
};
