#pragma once
// VZAPBFilter — the wrapper of the Filter wire message: a string or number comparison, possibly negated, on a
// parameter. Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::Filter.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBFilter final : public VZAPBMessage<VZAPBFilter, kNanoTypeFilter> {};
