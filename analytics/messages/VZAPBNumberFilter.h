#pragma once
// VZAPBNumberFilter — the wrapper of the NumberFilter wire message: a number comparison against decimal
// strings. Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::NumberFilter.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBNumberFilter final : public VZAPBMessage<VZAPBNumberFilter, kNanoTypeNumberFilter> {};
