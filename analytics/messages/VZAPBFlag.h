#pragma once
// VZAPBFlag — the wrapper of the Flag wire message: one experiment flag: a name and one of four values.
// Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in VZAPBSlot::Flag.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBFlag final : public VZAPBMessage<VZAPBFlag, kNanoTypeFlag> {};
