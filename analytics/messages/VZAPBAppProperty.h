#pragma once
// VZAPBAppProperty — the wrapper of the AppProperty wire message: the app and device properties of an
// experiments request. Fields are read and written with the accessors of NanoAccessors.h by the slot indexes
// in VZAPBSlot::AppProperty.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBAppProperty final : public VZAPBMessage<VZAPBAppProperty, kNanoTypeAppProperty> {};
