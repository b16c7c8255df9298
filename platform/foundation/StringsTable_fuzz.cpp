// libFuzzer target: a strings table of any bytes parses to a dictionary or an error, never
// a crash, and every parsed key and value is well-formed UTF-8.
#include <cstddef>
#include <cstdint>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto table = fnd::Bundle::parseStringsTable(fnd::Data(data, data + size));
    if (!table) return 0;
    for (const auto& [key, value] : *table)
        if (!fnd::utf8::isValid(key) || !fnd::utf8::isValid(value.string())) __builtin_trap();
    return 0;
}
