#pragma once
// VZAPBEventFilter — the wrapper of the EventFilter wire message: an audience's event filter: event name,
// parameter filters and a count filter. Fields are read and written with the accessors of NanoAccessors.h by
// the slot indexes in VZAPBSlot::EventFilter.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBEventFilter final : public VZAPBMessage<VZAPBEventFilter, kNanoTypeEventFilter> {};
