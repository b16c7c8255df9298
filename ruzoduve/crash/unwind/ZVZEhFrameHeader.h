#pragma once
// Finding the FDE that covers a pc in an ELF image, from its .eh_frame_hdr (the
// PT_GNU_EH_FRAME segment): a binary search of its sorted table, or, when the header
// carries no table (or one whose entries are not of a fixed size), a linear scan of the
// .eh_frame it points to.
//
// What a caller may rely on:
// - Every read of the header, the table and .eh_frame goes through validated kernel reads
//   (crashrt::readMemory): a stale or truncated image fails the lookup, never faults.
// - The FDE found covers pc ([start, start + range)); its CIE is parsed with it.
// - The linear scan stops at the zero terminator, after kZVZEhFrameScanMaximumRecords
//   records, or at the first record that cannot be read.
// - No allocation; async-signal-safe.

#include <cstdint>

#include "ruzoduve/crash/unwind/ZVZDwarfParse.h"

inline constexpr uint32_t kZVZEhFrameScanMaximumRecords = 1u << 20;

bool ZVZEhFrameHeaderFindFDE(uintptr_t header, uint64_t pc, ZVZDwarfCFIRecord* record);
bool ZVZEhFrameScanForFDE(uintptr_t ehFrame, uint64_t pc, ZVZDwarfCFIRecord* record);
