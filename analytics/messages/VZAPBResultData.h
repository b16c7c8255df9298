#pragma once
// VZAPBResultData — the wrapper of the ResultData wire message: one audience's filter results as bit sets,
// with filter timestamps. Fields are read and written with the accessors of NanoAccessors.h by the slot
// indexes in VZAPBSlot::ResultData.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBResultData final : public VZAPBMessage<VZAPBResultData, kNanoTypeResultData> {};
