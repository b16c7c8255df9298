#pragma once
// VZAPBClientProperty — the wrapper of the ClientProperty wire message: one registered experiments client in
// a request, with its custom properties. Fields are read and written with the accessors of NanoAccessors.h by
// the slot indexes in VZAPBSlot::ClientProperty.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBClientProperty final : public VZAPBMessage<VZAPBClientProperty, kNanoTypeClientProperty> {};
