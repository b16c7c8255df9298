#pragma once
// VZAPBAudience — the wrapper of the Audience wire message: one audience definition of the remote
// configuration, with its property and event filters. Fields are read and written with the accessors of
// NanoAccessors.h by the slot indexes in VZAPBSlot::Audience.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBAudience final : public VZAPBMessage<VZAPBAudience, kNanoTypeAudience> {};
