#pragma once
// VZAPBMeasurementBatch — the wrapper of the MeasurementBatch wire message: the body of one analytics upload:
// its bundles. Fields are read and written with the accessors of NanoAccessors.h by the slot indexes in
// VZAPBSlot::MeasurementBatch.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBMeasurementBatch final : public VZAPBMessage<VZAPBMeasurementBatch, kNanoTypeMeasurementBatch> {};
