// Discovery packets arrive from anyone on the multicast group.
#include <cstddef>
#include <cstdint>

#include "platform/foundation/Assert.h"
#include "platform/net/DiscoveryPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto p = net::DiscoveryPacket::decode({data, size});
    if (!p) return 0;
    auto bytes = p->encode();
    // Any input decode() accepts must re-encode unchanged. Each limit decode() checks must match a
    // truncation in encode(), or this fires.
    LK_ASSERT(bytes.size() == size && std::equal(bytes.begin(), bytes.end(), data),
              "An accepted discovery packet must encode to the same bytes.");
    return 0;
}
