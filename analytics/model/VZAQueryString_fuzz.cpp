// Query strings as they arrive in URLs: whatever is parsed writes back to a query string
// that parses to the same dictionary.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analytics/model/VZAQueryString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    fnd::Dictionary parsed = VZADictionaryWithHttpArgumentsString(text);
    fnd::Dictionary again = VZADictionaryWithHttpArgumentsString(VZAQueryString(parsed));
    // An empty key writes "=value", which reads back; the order and contents must survive.
    if (again.keys() != parsed.keys()) std::abort();
    for (const auto& [key, value] : parsed)
        if (!(again[key] == value)) std::abort();
    (void)VZAStringByUnescapingFromURLArgument(text);
    return 0;
}
