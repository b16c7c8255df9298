#pragma once
// VZAPBCustomProperty — the wrapper of the CustomProperty wire message: one key-value pair an experiments
// client reports. Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::CustomProperty.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBCustomProperty final : public VZAPBMessage<VZAPBCustomProperty, kNanoTypeCustomProperty> {};
