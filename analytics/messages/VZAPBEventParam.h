#pragma once
// VZAPBEventParam — the wrapper of the EventParam wire message: one event parameter; array parameters nest
// their items in param_value. Fields are read and written with the accessors of NanoAccessors.h by the slot
// indexes in VZAPBSlot::EventParam.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBEventParam final : public VZAPBMessage<VZAPBEventParam, kNanoTypeEventParam> {};
