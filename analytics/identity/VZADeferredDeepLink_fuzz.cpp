// The ad-attribution service's answer to the deferred deep link request: whatever the
// bytes, reading the link info must not crash, and a link it gives must be a URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "analytics/identity/VZADeferredDeepLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fnd::Data body(data, data + size);
    auto info = VZADeferredDeepLink::deepLinkInfoFromResponseData(body);
    if (info && !fnd::URL::parse((*info)["deeplink"].stringValue())) std::abort();
    return 0;
}
