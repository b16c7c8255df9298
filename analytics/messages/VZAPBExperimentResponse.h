#pragma once
// VZAPBExperimentResponse — the wrapper of the ExperimentResponse wire message: the body of an experiments
// response: snapshots and per-client responses. Fields are read and written with the accessors of
// NanoAccessors.h by the slot indexes in VZAPBSlot::ExperimentResponse.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBExperimentResponse final
    : public VZAPBMessage<VZAPBExperimentResponse, kNanoTypeExperimentResponse> {};
