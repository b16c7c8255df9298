#pragma once
// VZAPBAudienceLeafFilterResult — the wrapper of the AudienceLeafFilterResult wire message: one audience's
// filter results in a bundle, current and previous. Fields are read and written with the accessors of
// NanoAccessors.h by the slot indexes in VZAPBSlot::AudienceLeafFilterResult.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBAudienceLeafFilterResult final
    : public VZAPBMessage<VZAPBAudienceLeafFilterResult, kNanoTypeAudienceLeafFilterResult> {};
