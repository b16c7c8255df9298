// The app's version text (Info.plist "CFBundleVersion") read into numeric fields, and
// call-stack lines searched for the library's frame: neither may crash or read out of
// bounds, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAIdentity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)VZAIdentity::numericFieldsFromAppVersionNumeric(text);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size() && lines.size() < 64) {
        size_t end = text.find('\n', start);
        lines.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    (void)VZAMonitor::lastVZASymbolFromException({"E", "r", lines});
    return 0;
}
