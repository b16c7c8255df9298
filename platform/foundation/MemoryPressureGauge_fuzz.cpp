// libFuzzer target: the memory gauge's readers of the kernel's files (stall information,
// cgroup memory events, meminfo) over arbitrary text; what they accept is self-consistent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/MemoryPressureGauge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)fnd::MemoryPressureGauge::parseStallTotal(text);
    (void)fnd::MemoryPressureGauge::parseLimitEvents(text);
    if (auto available = fnd::MemoryPressureGauge::parseAvailable(text))
        if (available->totalKiB == 0) __builtin_trap();
    return 0;
}
