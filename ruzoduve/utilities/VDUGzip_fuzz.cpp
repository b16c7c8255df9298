// Inflates arbitrary bytes: never crashes, never returns more than the output limit, and
// whatever inflates compresses and inflates back to itself.
#include <cstdlib>

#include "ruzoduve/utilities/VDUGzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fnd::Error error;
    auto out = vdu_dataByInflatingGzippedData(data, size, &error);
    if (!out) return 0;
    if (out->size() > kVDUInflateOutputLimit) abort();
    if (out->empty()) return 0;
    auto again = vdu_dataByGzippingData(*out);
    if (!again) abort();
    auto back = vdu_dataByInflatingGzippedData(*again);
    if (!back || *back != *out) abort();
    return 0;
}
