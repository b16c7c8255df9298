#pragma once
// VZAPBEventConfig — the wrapper of the EventConfig wire message: the per-event settings of the remote
// configuration. Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::EventConfig.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBEventConfig final : public VZAPBMessage<VZAPBEventConfig, kNanoTypeEventConfig> {};
