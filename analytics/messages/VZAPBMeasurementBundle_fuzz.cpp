// MeasurementBundle bytes as they arrive from the network or a damaged store.
#include "analytics/messages/NanoFuzzCheck.h"
#include "analytics/messages/NanoMessageTables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NanoFuzzCheck(kNanoTypeMeasurementBundle, data, size);
    return 0;
}
