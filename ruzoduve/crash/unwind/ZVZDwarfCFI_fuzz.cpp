// Fuzz target: call-frame information from untrusted bytes. The input is an .eh_frame
// section (its records walked from the start); every FDE that parses is run through the
// CFA interpreter and the register computation for x86-64 and arm64, over a stack made of
// the input's own bytes. The input is also run as one DWARF expression.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ruzoduve/crash/unwind/ZVZDwarfExpressionMachine.h"
#include "ruzoduve/crash/unwind/ZVZDwarfParse.h"
#include "ruzoduve/crash/unwind/ZVZDwarfUnwind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    std::vector<uint8_t> section(data, data + size);
    std::vector<uint64_t> stack(64);
    std::memcpy(stack.data(), data, size < 512 ? size : 512);
    const uintptr_t base = reinterpret_cast<uintptr_t>(section.data());

    auto record = std::make_unique<ZVZDwarfCFIRecord>();
    size_t offset = 0;
    for (int n = 0; n < 16 && offset + 8 <= size; ++n) {
        uint32_t length, id;
        std::memcpy(&length, data + offset, 4);
        std::memcpy(&id, data + offset + 4, 4);
        if (length == 0 || length == 0xFFFFFFFF) break;
        if (id != 0 && ZVZDwarfParseCFIFromFDERecordOffset(record.get(), base, offset)) {
            for (ZVZUnwindArchitecture architecture :
                 {ZVZUnwindArchitectureX86_64, ZVZUnwindArchitectureArm64}) {
                ZVZUnwindRegisters registers{};
                registers.architecture = architecture;
                for (uint32_t i = 0; i < kZVZUnwindRegisterSlots; ++i)
                    registers.values[i] = reinterpret_cast<uint64_t>(stack.data()) + 8 * i;
                registers.pc =
                    record->fde.startAddress + (record->fde.rangeSize ? data[0] % record->fde.rangeSize : 0);
                ZVZDwarfUnwindComputeRegisters(record.get(), &registers);
            }
        }
        if (length > size - offset - 4) break;
        offset += 4 + length;
    }

    ZVZUnwindRegisters registers{};
    registers.architecture = ZVZUnwindArchitectureX86_64;
    registers.values[7] = reinterpret_cast<uint64_t>(stack.data());
    uint64_t result = 0;
    ZVZDwarfEvalulateExpression(section.data(), section.data() + section.size(), &registers, 0, &result);
    return 0;
}
