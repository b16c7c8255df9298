#pragma once
// VZAPBExperiment — the wrapper of the Experiment wire message: one experiment and its flags. Fields are read
// and written with the accessors of NanoAccessors.h by the slot indexes in VZAPBSlot::Experiment.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBExperiment final : public VZAPBMessage<VZAPBExperiment, kNanoTypeExperiment> {};
