#pragma once
// VZAPBDynamicFilterResultTimestamp — the wrapper of the DynamicFilterResultTimestamp wire message: the time
// of a dynamic filter's result. Fields are read and written with the accessors of NanoAccessors.h by the slot
// indexes in VZAPBSlot::DynamicFilterResultTimestamp.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBDynamicFilterResultTimestamp final
    : public VZAPBMessage<VZAPBDynamicFilterResultTimestamp, kNanoTypeDynamicFilterResultTimestamp> {};
