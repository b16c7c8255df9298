#pragma once
// One step of the stack walk over an architecture's registers (ZVZUnwindRegisters): the
// image's own unwind information first, then the frame-pointer chain. The host's driver
// (ZVZUnwind.h) and tests over arm64 stacks built in a buffer share it.
//
// What a caller may rely on:
// - ZVZUnwindStep expects registers->pc to be the lookup pc (a return address minus one,
//   or an exact pc for the first frame and for the frame after a signal frame) and
//   replaces the registers by the caller's. *nextPCIsExact is true when the step
//   unwound a signal frame: the new pc is an interrupted instruction, not a return
//   address, and must be looked up as it is.
// - Strategy: the image containing pc (ZVZBinaryImageSafeFindImageForAddress): ELF
//   images by their .eh_frame_hdr, Mach-O images by __unwind_info; when the image has no
//   entry for pc (or is unknown), the frame pointer (arm64: lr for the first step). When
//   an entry is found but cannot be applied, the step fails.
// - fp of 0 ends the walk normally: pc becomes 0 and the step succeeds.
// - No allocation; async-signal-safe.

#include <cstdint>

#include "ruzoduve/crash/unwind/ZVZUnwindRegisters.h"

bool ZVZUnwindStep(ZVZUnwindRegisters* registers, uint32_t frameCount, bool* nextPCIsExact);
// Image unwind information: 1 applied, 0 none for pc (fall back), -1 found but failed.
int ZVZUnwindWithImageUnwindInfo(ZVZUnwindRegisters* registers, bool* nextPCIsExact);
bool ZVZUnwindRegistersWithFramePointer(ZVZUnwindRegisters* registers, bool allowLR);
bool ZVZUnwindRegistersWithLR(ZVZUnwindRegisters* registers);
