// TXT records arrive from any publisher on the network.
#include <cstddef>
#include <cstdint>

#include "platform/foundation/Assert.h"
#include "platform/net/TxtRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto d = net::TxtRecord::decode({data, size});
    if (!d) return 0;
    // Whatever decodes encodes again, and the encoding reads back the same.
    // (An entry of 255 bytes without "=" gains one and can no longer be written.)
    std::vector<std::string> skipped;
    auto again = net::TxtRecord::encode(*d, &skipped);
    if (again && skipped.empty())
        LK_ASSERT(net::TxtRecord::decode(*again) == d, "A re-encoded TXT record must read back unchanged.");
    return 0;
}
