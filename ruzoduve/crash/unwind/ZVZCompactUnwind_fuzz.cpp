// Fuzz target: the compact-unwind lookup over an untrusted "__unwind_info" section, at pcs
// spread over the functions its index may describe, with the modes' register computation
// over a stack made of the input's own bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ruzoduve/crash/unwind/ZVZCompactUnwind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 28) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    std::vector<uint64_t> stack(64);
    std::memcpy(stack.data(), data, size < 512 ? size : 512);
    const uintptr_t unwindInfo = reinterpret_cast<uintptr_t>(bytes.data());
    const uintptr_t loadAddress = 0x100000000;
    ZVZCompactUnwindContext context;
    if (!ZVZCompactUnwindInit(&context, unwindInfo, unwindInfo, loadAddress)) return 0;
    uint32_t probe = 0;
    std::memcpy(&probe, data + size - 4, 4);
    const uint64_t offsets[] = {0, 0x4000, 0x4004, 0x400c, 0x4080, 0x4093, 0x8000, probe};
    for (uint64_t offset : offsets) {
        ZVZCompactUnwindResult result;
        ZVZCompactUnwindLookup(&context, loadAddress + offset, &result);
        ZVZUnwindRegisters registers{};
        registers.architecture = ZVZUnwindArchitectureArm64;
        registers.pc = loadAddress + offset;
        registers.values[29] = reinterpret_cast<uint64_t>(stack.data()) & ((uint64_t(1) << 36) - 1);
        registers.values[31] = registers.values[29];
        registers.values[30] = 0x5000;
        ZVZCompactUnwindLookupAndCompute(&context, &registers);
    }
    return 0;
}
