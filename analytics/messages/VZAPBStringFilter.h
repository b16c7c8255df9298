#pragma once
// VZAPBStringFilter — the wrapper of the StringFilter wire message: a string comparison: match type,
// expression or list, case sensitivity. Fields are read and written with the accessors of NanoAccessors.h by
// the slot indexes in VZAPBSlot::StringFilter.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBStringFilter final : public VZAPBMessage<VZAPBStringFilter, kNanoTypeStringFilter> {};
