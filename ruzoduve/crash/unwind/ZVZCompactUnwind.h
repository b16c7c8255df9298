#pragma once
// Compact unwind ("__unwind_info", version 1) for arm64 Mach-O images: the first-level
// index, compressed second-level pages, and the FRAME, FRAMELESS and DWARF modes.
//
// What a caller may rely on:
// - Every read of the section (header, index, pages, encodings) and of the stack goes
//   through validated kernel reads: a stale image fails the lookup, never faults.
// - Lookup: the first-level entry i with offset(i) <= pc - loadAddress < offset(i + 1)
//   (binary search: the index is sorted);
//   in its compressed page, the last entry at or below the pc. The function's range ends
//   at the next entry, or for the page's last entry at the next first-level entry. A pc
//   outside that range, an encoding of 0, or a regular (uncompressed) page is a failed
//   lookup (the driver then falls back to the frame pointer).
// - FRAME: fp/lr from the frame record at fp, sp = fp + 16. FRAMELESS: pc = lr, sp grows
//   by the encoded stack size (16-byte units). DWARF: the FDE at __eh_frame + the
//   encoding's low 24 bits, run by the call-frame interpreter.
// - No allocation; async-signal-safe.

#include <cstdint>

#include "ruzoduve/crash/unwind/ZVZUnwindRegisters.h"

inline constexpr uint32_t kZVZCompactUnwindModeMask = 0x0F000000;
inline constexpr uint32_t kZVZCompactUnwindModeFrameless = 0x02000000;
inline constexpr uint32_t kZVZCompactUnwindModeDwarf = 0x03000000;
inline constexpr uint32_t kZVZCompactUnwindModeFrame = 0x04000000;
inline constexpr uint32_t kZVZCompactUnwindDwarfOffsetMask = 0x00FFFFFF;
inline constexpr uint32_t kZVZCompactUnwindFramelessStackMask = 0x00FFF000;

struct ZVZCompactUnwindHeader {
    uint32_t version;
    uint32_t commonEncodingsArraySectionOffset;
    uint32_t commonEncodingsArrayCount;
    uint32_t personalityArraySectionOffset;
    uint32_t personalityArrayCount;
    uint32_t indexSectionOffset;
    uint32_t indexCount;
};

struct ZVZCompactUnwindFirstLevel {
    uint32_t functionOffset;
    uint32_t secondLevelPagesSectionOffset;
    uint32_t lsdaIndexArraySectionOffset;
    uint32_t nextFunctionOffset;
};

struct ZVZCompactUnwindContext {
    uintptr_t unwindInfo;
    uintptr_t ehFrame;
    uintptr_t loadAddress;
    ZVZCompactUnwindHeader unwindHeader;
    ZVZCompactUnwindFirstLevel firstLevel;
};

struct ZVZCompactUnwindResult {
    uint32_t encoding;
    uintptr_t functionStart;
    uintptr_t functionEnd;
    uintptr_t lsda;
    uintptr_t personality;
};

bool ZVZCompactUnwindInit(ZVZCompactUnwindContext* context, uintptr_t unwindInfo, uintptr_t ehFrame,
                          uintptr_t loadAddress);
bool ZVZCompactUnwindLookup(ZVZCompactUnwindContext* context, uintptr_t pc, ZVZCompactUnwindResult* result);
bool ZVZCompactUnwindLookupAndCompute(ZVZCompactUnwindContext* context, ZVZUnwindRegisters* registers,
                                      bool* lookupFailed = nullptr);
bool ZVZCompactUnwindComputeRegisters(ZVZCompactUnwindContext* context, const ZVZCompactUnwindResult* result,
                                      ZVZUnwindRegisters* registers);
bool ZVZCompactUnwindDwarfFrame(ZVZCompactUnwindContext* context, uint32_t fdeOffset,
                                ZVZUnwindRegisters* registers);
