// Fuzzes the decoding of an upload's body as the stand-in collector reads it: any bytes
// give the log requests or a nanopb message, never a crash or an unbounded allocation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ruzoduve/data_transport/kvt/ZVRKVTProtoSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto requests = ZVRKVTDecodeBatchedLogRequest(data, size, &error, size_t(1) << 20);
    if (!requests) {
        if (error.empty()) std::abort();
        return 0;
    }
    size_t payloadBytes = 0;
    for (const auto& r : *requests)
        for (const auto& e : r.events)
            if (e.payload) payloadBytes += e.payload->size();
    if (payloadBytes > size) std::abort();  // nothing is made up
    return 0;
}
