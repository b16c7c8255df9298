#pragma once
// VZAPBSetting — the wrapper of the Setting wire message: one named setting of the remote configuration.
// Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::Setting.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBSetting final : public VZAPBMessage<VZAPBSetting, kNanoTypeSetting> {};
