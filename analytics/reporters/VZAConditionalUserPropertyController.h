#pragma once
// VZAConditionalUserPropertyController — the conditional user properties an event moves on.
// The measurement controller hands it every event that passes its gates; in one transaction
// it removes the pending properties whose trigger timed out, the active ones whose time to
// live ran out, and activates the pending ones this event's name triggers.
//
// What a caller may rely on (this form: the per-event step; setting, removing and listing
// conditional properties come with the reporters):
// - Any failure rolls every change of the call back and answers nullopt; nothing is written.
// - After the commit the timed-out events, then the expired events are written through
//   `writeEvent`; the triggered events are answered for the caller to write after the event.
// - Distances are absolute, so a clock set backwards also counts as elapsed time.

#include <functional>
#include <optional>
#include <vector>

#include "analytics/model/VZAEvent.h"

class VZADatabase;

class VZAConditionalUserPropertyController {
  public:
    using EventWriter = std::function<void(VZAEvent)>;
    virtual ~VZAConditionalUserPropertyController() = default;
    // Worker queue; the triggered events, in order.
    virtual std::optional<std::vector<VZAEvent>> processEventOnWorkerQueue(const VZAEvent& event,
                                                                           VZADatabase& database,
                                                                           const EventWriter& writeEvent);
};
