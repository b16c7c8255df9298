/*
 * Maps DWARF register numbers onto a ZVZUnwindRegisters value whose architecture field picks the
 * column layout. The column helpers give the count and the return-address, sp and fp numbers; Get
 * and Set check a number against that count, and the named accessors follow the same rules. pc is
 * kept apart from values, so writes to x86-64 column 16 and arm64 column 30 are routed to it, and
 * arm64 reads of pc, fp, lr and sp keep only the low 36 bits. The thread-context conversions copy
 * the host's machine context in and out in the host's own layout.
 */
#include "ruzoduve/crash/unwind/ZVZUnwindRegisters.h"

#include <cstring>

#include "ruzoduve/crash/support/ZVZInternalLog.h"

namespace {

// Applied only to arm64 values, by GetRegisterValue for columns 29 to 31 and by GetPC and GetLR;
// writes are never masked. For example 0xABCD000123456789 becomes 0x123456789.
constexpr uint64_t kZVZUnwindRegistersPointerMask = (uint64_t(1) << 36) - 1;

#if defined(__x86_64__)
// Machine-context slot of each x86-64 DWARF column 0..15.
constexpr size_t kZVZUnwindRegistersHostSlots[16] = {0, 3, 2, 1, 5, 4, 14, 15, 6, 7, 8, 9, 10, 11, 12, 13};
#endif

}  // namespace

// Chosen at compile time: any host that is not x86-64 is treated as arm64.
ZVZUnwindArchitecture ZVZUnwindHostArchitecture() {
#if defined(__x86_64__)
    return ZVZUnwindArchitectureX86_64;
#else
    return ZVZUnwindArchitectureArm64;
#endif
}

// Any value that is not arm64, an unknown one included, gets the x86-64 layout. Its 17 columns are
// one more than the 16 general registers because column 16 is the return address held in pc, so
// values[16] goes unused in that layout.
uint32_t ZVZUnwindColumnCount(ZVZUnwindArchitecture architecture) {
    return architecture == ZVZUnwindArchitectureArm64 ? 32 : 17;
}
uint32_t ZVZUnwindReturnAddressColumn(ZVZUnwindArchitecture architecture) {
    return architecture == ZVZUnwindArchitectureArm64 ? 30 : 16;
}
uint32_t ZVZUnwindStackPointerColumn(ZVZUnwindArchitecture architecture) {
    return architecture == ZVZUnwindArchitectureArm64 ? 31 : 7;
}
uint32_t ZVZUnwindFramePointerColumn(ZVZUnwindArchitecture architecture) {
    return architecture == ZVZUnwindArchitectureArm64 ? 29 : 6;
}

// Numbers at or beyond the column count are refused and *value is zeroed. On x86-64, column 16
// reads pc and every other column reads values directly.
bool ZVZDwarfUnwindGetRegisterValue(const ZVZUnwindRegisters* registers, uint64_t number, uint64_t* value) {
    if (!registers || !value) return false;
    if (number >= ZVZUnwindColumnCount(registers->architecture)) {
        ZVZSDKLOG_WARN("Error: Unrecognized get register number %llu\n", (unsigned long long)number);
        *value = 0;
        return false;
    }
    if (registers->architecture == ZVZUnwindArchitectureX86_64) {
        *value = number == 16 ? registers->pc : registers->values[number];
        return true;
    }
    *value = registers->values[number];
    // On arm64, columns 29 to 31 are fp, lr and sp, which may carry pointer-authentication bits;
    // x0..x28 come back whole.
    if (number >= 29) *value &= kZVZUnwindRegistersPointerMask;
    return true;
}

bool ZVZDwarfUnwindSetRegisterValue(ZVZUnwindRegisters* registers, uint64_t number, uint64_t value) {
    if (!registers) return false;
    if (number >= ZVZUnwindColumnCount(registers->architecture)) {
        ZVZSDKLOG_WARN("Unrecognized set register number %llu\n", (unsigned long long)number);
        return false;
    }
    // Writing the return-address column also moves pc, so a CFI rule that restores lr (arm64 30)
    // or the return address (x86-64 16) sets the next frame's pc. pc is stored unmasked here and
    // masked only when read.
    if (number == ZVZUnwindReturnAddressColumn(registers->architecture)) registers->pc = value;
    // x86-64 column 16 lives only in pc, so it is not written to values; arm64 column 30 goes to
    // both pc and values.
    if (registers->architecture == ZVZUnwindArchitectureArm64 || number != 16)
        registers->values[number] = value;
    return true;
}

uint64_t ZVZUnwindRegistersGetPC(const ZVZUnwindRegisters* registers) {
    if (!registers) return 0;
    // x86-64 pc is returned with every bit kept.
    return registers->architecture == ZVZUnwindArchitectureArm64
               ? registers->pc & kZVZUnwindRegistersPointerMask
               : registers->pc;
}
uint64_t ZVZUnwindRegistersGetSP(const ZVZUnwindRegisters* registers) {
    uint64_t value = 0;
    // Goes through GetRegisterValue, so arm64 sp is masked like any column from 29 up; null
    // registers give 0.
    if (registers)
        ZVZDwarfUnwindGetRegisterValue(registers, ZVZUnwindStackPointerColumn(registers->architecture),
                                       &value);
    return value;
}
uint64_t ZVZUnwindRegistersGetFP(const ZVZUnwindRegisters* registers) {
    uint64_t value = 0;
    if (registers)
        ZVZDwarfUnwindGetRegisterValue(registers, ZVZUnwindFramePointerColumn(registers->architecture),
                                       &value);
    return value;
}
uint64_t ZVZUnwindRegistersGetLR(const ZVZUnwindRegisters* registers) {
    if (!registers || registers->architecture != ZVZUnwindArchitectureArm64) return 0;
    // Reads values[30] directly and masks it, which matches what GetRegisterValue returns for
    // column 30.
    return registers->values[30] & kZVZUnwindRegistersPointerMask;
}
void ZVZUnwindRegistersSetPC(ZVZUnwindRegisters* registers, uint64_t value) {
    // These setters write unmasked and update only their own slot: SetPC leaves arm64 values[30]
    // alone, unlike SetRegisterValue for column 30.
    if (registers) registers->pc = value;
}
void ZVZUnwindRegistersSetSP(ZVZUnwindRegisters* registers, uint64_t value) {
    if (registers) registers->values[ZVZUnwindStackPointerColumn(registers->architecture)] = value;
}
void ZVZUnwindRegistersSetFP(ZVZUnwindRegisters* registers, uint64_t value) {
    if (registers) registers->values[ZVZUnwindFramePointerColumn(registers->architecture)] = value;
}

void ZVZUnwindRegistersFromThreadContext(const crashrt::MachineContext* context, ZVZUnwindRegisters* out) {
    // The zeroing runs before the null check, so out must be non-null; a null context gives zeroed
    // registers tagged with the host's architecture.
    std::memset(out, 0, sizeof(*out));
    out->architecture = ZVZUnwindHostArchitecture();
    if (!context) return;
#if defined(__x86_64__)
    // Only the 16 general registers pass through the slot table; pc comes from its own slot below,
    // and values[16] stays 0.
    for (size_t column = 0; column < 16; ++column)
        out->values[column] = context->registers[kZVZUnwindRegistersHostSlots[column]];
#else
    // arm64 columns 0..31 are taken from the context slots with the same numbers.
    for (size_t column = 0; column < 32; ++column) out->values[column] = context->registers[column];
#endif
    out->pc = context->registers[crashrt::kMachineRegisterPC];
}

void ZVZUnwindRegistersToThreadContext(const ZVZUnwindRegisters* registers,
                                       crashrt::MachineContext* context) {
    // A null on either side does nothing. The architecture field is not checked: the host's layout
    // is always written.
    if (!registers || !context) return;
#if defined(__x86_64__)
    for (size_t column = 0; column < 16; ++column)
        context->registers[kZVZUnwindRegistersHostSlots[column]] = registers->values[column];
#else
    for (size_t column = 0; column < 32; ++column) context->registers[column] = registers->values[column];
#endif
    context->registers[crashrt::kMachineRegisterPC] = registers->pc;
}
