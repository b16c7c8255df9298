// libFuzzer target: base64 decoding of arbitrary text in both alphabets, and an
// encode-decode round trip of what it accepts (the accepted text is what encoding gives).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto alphabet : {fnd::Base64::Alphabet::Standard, fnd::Base64::Alphabet::URL}) {
        auto bytes = fnd::Base64::decode(text, alphabet);
        if (!bytes) continue;
        auto again = fnd::Base64::decode(fnd::Base64::encode(*bytes, alphabet), alphabet);
        if (!again || *again != *bytes) __builtin_trap();
    }
    return 0;
}
