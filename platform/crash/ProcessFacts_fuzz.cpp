// /proc/meminfo is read inside a crash handler: any text must be parsed within its bounds,
// and a value that is found must be one the text holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "platform/crash/ProcessFacts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    for (const char* key : {"Active", "Inactive", "MemFree", "Unevictable", "Mlocked"}) {
        uint64_t bytes = 1;
        if (crashrt::parseMeminfoValue(text, size, key, &bytes) && bytes % 1024 != 0) std::abort();
    }
    return 0;
}
