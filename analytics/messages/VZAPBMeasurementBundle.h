#pragma once
// VZAPBMeasurementBundle — the wrapper of the MeasurementBundle wire message: one bundle of events with the
// app, device, identity and consent data they were recorded under; its slots do not follow its tags. Fields
// are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::MeasurementBundle.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBMeasurementBundle final : public VZAPBMessage<VZAPBMeasurementBundle, kNanoTypeMeasurementBundle> {
};
