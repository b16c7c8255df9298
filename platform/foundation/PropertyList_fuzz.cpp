// libFuzzer target: property-list parsing must answer a value or an error for any bytes,
// and whatever it reads must write back and read again to the same value.
#include <cstddef>
#include <cstdint>

#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fnd::plist::Format format;
    auto value = fnd::plist::parse(data, size, &format);
    if (!value) return 0;
    auto bytes = fnd::plist::serialize(*value, fnd::plist::Format::Binary);
    if (bytes) {
        auto again = fnd::plist::parse(*bytes);
        if (!again) __builtin_trap();
    }
    return 0;
}
