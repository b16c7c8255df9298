// Fuzzes the decoding of the upload service's answer: any bytes give a response or the
// "nanopb error:" error, never a crash; what decodes encodes again to what decodes alike.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ruzoduve/data_transport/kvt/ZVRKVTProtoSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fnd::Error error;
    auto response = ZVRKVTDecodeLogResponse(fnd::Data(data, data + size), &error);
    if (!error.domain().empty()) {
        if (!error.userInfo().contains(kZVRKVTNanopbErrorKey)) std::abort();
        return 0;
    }
    auto again = ZVRKVTEncodeLogResponse(response);
    if (!again) std::abort();
    fnd::Error second;
    auto round = ZVRKVTDecodeLogResponse(*again, &second);
    if (!second.domain().empty() || round.nextRequestWaitMillis != response.nextRequestWaitMillis ||
        round.qosTiers.size() != response.qosTiers.size())
        std::abort();
    return 0;
}
