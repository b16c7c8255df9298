#pragma once
// The registers one unwind step reads and writes, numbered as DWARF numbers them for the
// architecture, so the same CFI, expression and compact-unwind code serves the host's
// threads (x86-64 or arm64) and arm64 stacks built in a buffer on any host.
//
// What a caller may rely on:
// - x86-64: 17 columns (0 rax, 1 rdx, 2 rcx, 3 rbx, 4 rsi, 5 rdi, 6 rbp, 7 rsp, 8..15
//   r8..r15, 16 the return address); column 16 reads and writes pc.
// - arm64: x0..x28 are 0..28, 29 fp, 30 lr, 31 sp; reading 29..31 strips
//   pointer-authentication bits (low 36 bits kept); writing 30 sets both lr and pc.
// - Get/Set refuse numbers outside the architecture's columns (false, logged).
// - Conversions to and from the host's thread context keep every register the context
//   has. Nothing allocates; everything is async-signal-safe.

#include <cstdint>

#include "platform/crash/MachineContext.h"

enum ZVZUnwindArchitecture : uint32_t {
    ZVZUnwindArchitectureX86_64 = 1,
    ZVZUnwindArchitectureArm64 = 2,
};

inline constexpr uint32_t kZVZUnwindRegisterSlots = 32;

struct ZVZUnwindRegisters {
    ZVZUnwindArchitecture architecture;
    uint64_t values[kZVZUnwindRegisterSlots];
    uint64_t pc;
};

ZVZUnwindArchitecture ZVZUnwindHostArchitecture();
uint32_t ZVZUnwindColumnCount(ZVZUnwindArchitecture architecture);
uint32_t ZVZUnwindReturnAddressColumn(ZVZUnwindArchitecture architecture);
uint32_t ZVZUnwindStackPointerColumn(ZVZUnwindArchitecture architecture);
uint32_t ZVZUnwindFramePointerColumn(ZVZUnwindArchitecture architecture);

bool ZVZDwarfUnwindGetRegisterValue(const ZVZUnwindRegisters* registers, uint64_t number, uint64_t* value);
bool ZVZDwarfUnwindSetRegisterValue(ZVZUnwindRegisters* registers, uint64_t number, uint64_t value);

uint64_t ZVZUnwindRegistersGetPC(const ZVZUnwindRegisters* registers);
uint64_t ZVZUnwindRegistersGetSP(const ZVZUnwindRegisters* registers);
uint64_t ZVZUnwindRegistersGetFP(const ZVZUnwindRegisters* registers);
// arm64's link register; 0 on x86-64.
uint64_t ZVZUnwindRegistersGetLR(const ZVZUnwindRegisters* registers);
void ZVZUnwindRegistersSetPC(ZVZUnwindRegisters* registers, uint64_t value);
void ZVZUnwindRegistersSetSP(ZVZUnwindRegisters* registers, uint64_t value);
void ZVZUnwindRegistersSetFP(ZVZUnwindRegisters* registers, uint64_t value);

void ZVZUnwindRegistersFromThreadContext(const crashrt::MachineContext* context, ZVZUnwindRegisters* out);
void ZVZUnwindRegistersToThreadContext(const ZVZUnwindRegisters* registers, crashrt::MachineContext* context);
