#pragma once
// VZAPBSequenceFilterResultTimestamp — the wrapper of the SequenceFilterResultTimestamp wire message: the
// evaluation times of a sequence filter. Fields are read and written with the accessors of NanoAccessors.h by
// the slot indexes in VZAPBSlot::SequenceFilterResultTimestamp.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBSequenceFilterResultTimestamp final
    : public VZAPBMessage<VZAPBSequenceFilterResultTimestamp, kNanoTypeSequenceFilterResultTimestamp> {};
