#pragma once
// VZAPBMeasurementConfig — the wrapper of the MeasurementConfig wire message: the remote measurement
// configuration. Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::MeasurementConfig.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBMeasurementConfig final : public VZAPBMessage<VZAPBMeasurementConfig, kNanoTypeMeasurementConfig> {
};
