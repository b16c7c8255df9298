#pragma once
// VZAPBOztActivities — the wrapper of the OztActivities wire message: activities of an event-editing program;
// carried, not interpreted. Fields are read and written with the accessors of NanoAccessors.h by the slot
// indexes in VZAPBSlot::OztActivities.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBOztActivities final : public VZAPBMessage<VZAPBOztActivities, kNanoTypeOztActivities> {};
