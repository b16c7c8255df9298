#pragma once
// VZAPBSdkResponse — the wrapper of the SdkResponse wire message: one client's part of an experiments
// response. Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::SdkResponse.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBSdkResponse final : public VZAPBMessage<VZAPBSdkResponse, kNanoTypeSdkResponse> {};
