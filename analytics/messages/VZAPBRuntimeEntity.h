#pragma once
// VZAPBRuntimeEntity — the wrapper of the RuntimeEntity wire message: one entity of an event-editing program;
// nests through value; carried, not interpreted. Fields are read and written with the accessors of
// NanoAccessors.h by the slot indexes in VZAPBSlot::RuntimeEntity.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBRuntimeEntity final : public VZAPBMessage<VZAPBRuntimeEntity, kNanoTypeRuntimeEntity> {};
