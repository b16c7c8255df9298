#pragma once
// VZAPBOztActivity — the wrapper of the OztActivity wire message: one activity of an event-editing program;
// carried, not interpreted. Fields are read and written with the accessors of NanoAccessors.h by the slot
// indexes in VZAPBSlot::OztActivity.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBOztActivity final : public VZAPBMessage<VZAPBOztActivity, kNanoTypeOztActivity> {};
