#pragma once
// VZAPBEvent — the wrapper of the Event wire message: one event and its parameters. Fields are read and
// written with the accessors of NanoAccessors.h by the slot indexes in VZAPBSlot::Event.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBEvent final : public VZAPBMessage<VZAPBEvent, kNanoTypeEvent> {};
