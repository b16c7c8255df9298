// Decimal texts from audience filters and ad event IDs: a parsed number is exact, so its
// own text parses back to an equal number that orders the same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analytics/model/VZADecimalNumber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto number = VZADecimalNumberFromString(text);
    if (!number) return 0;
    if (!VZAIsDecimalString(text)) std::abort();
    auto again = VZADecimalNumberFromString(number->description());
    if (!again || !(*again == *number)) std::abort();
    if ((*number <=> VZADecimalNumber()) != (number->mantissa() <=> 0)) std::abort();
    (void)number->doubleValue();
    return 0;
}
