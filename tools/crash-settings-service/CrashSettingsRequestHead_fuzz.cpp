// Fuzz target: request heads as a client might send them to the crash settings stand-in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/crash-settings-service/CrashSettingsRequestHead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto head =
        standin::CrashSettingsRequestHead::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (head) {
        if (head->method.empty() || head->target.empty() || head->version.size() != 8) abort();
        if (head->headers.size() > standin::CrashSettingsRequestHead::kMaxFields) abort();
        if (head->path().size() > head->target.size()) abort();
        (void)head->query();
    }
    return 0;
}
