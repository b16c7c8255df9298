// libFuzzer target: JSON parsing of arbitrary bytes, and a write-read round trip of what it
// accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = fnd::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    auto text = fnd::json::serialize(*value);
    if (!text || !fnd::json::parse(*text)) __builtin_trap();
    return 0;
}
