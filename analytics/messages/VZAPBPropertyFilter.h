#pragma once
// VZAPBPropertyFilter — the wrapper of the PropertyFilter wire message: an audience's user-property filter.
// Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::PropertyFilter.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBPropertyFilter final : public VZAPBMessage<VZAPBPropertyFilter, kNanoTypePropertyFilter> {};
