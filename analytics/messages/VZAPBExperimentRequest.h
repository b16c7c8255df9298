#pragma once
// VZAPBExperimentRequest — the wrapper of the ExperimentRequest wire message: the body of an experiments
// request. Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::ExperimentRequest.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBExperimentRequest final : public VZAPBMessage<VZAPBExperimentRequest, kNanoTypeExperimentRequest> {
};
