#pragma once
// The crash-time stack walker's driver: frame by frame over a thread context, reading the
// stack only through validated kernel reads (crashrt::readMemory), allocating nothing.
//
// What a caller may rely on:
// - ZVZUnwindInit zeroes the context and copies the thread's registers; false only for a
//   missing context.
// - ZVZUnwindNextFrame: the first call gives the context's own pc as frame 0; later calls
//   step one frame out (ZVZUnwindStep: the image's .eh_frame_hdr or __unwind_info, else
//   the frame pointer). Return addresses are looked up one byte back (inside the call);
//   the thread's own pc and a pc restored from a signal frame are looked up as they are.
//   The walk stops (false) at a pc or sp below 4096, an undefined return address, a
//   frame pointer of 0 where no unwind information covers the pc, an unreadable frame or
//   after 100,000 frames.
// - The frame-pointer step reads [fp] (the caller's fp) and [fp + 8] (the return address);
//   on arm64 the first step takes the link register instead.
// - ZVZUnwindGetFrameRepeatCount is how many frames right before this one had its pc.

#include <cstdint>

#include "platform/crash/MachineContext.h"
#include "ruzoduve/crash/unwind/ZVZCompactUnwind.h"

using ZVZThreadContext = crashrt::MachineContext;

struct ZVZUnwindContext {
    ZVZThreadContext registers;
    uint32_t frameCount;
    ZVZCompactUnwindContext compactUnwindState;
    uint64_t lastFramePC;
    uint32_t repeatCount;
    // The current pc is an exact instruction address (the thread's own pc, or one restored
    // from a signal frame), not a return address: it is looked up as it is.
    bool pcIsExact;
};

inline constexpr uint32_t kZVZUnwindMaximumFrames = 100000;

bool ZVZUnwindInit(ZVZUnwindContext* context, const ZVZThreadContext* registers);
bool ZVZUnwindNextFrame(ZVZUnwindContext* context);
uintptr_t ZVZUnwindGetPC(const ZVZUnwindContext* context);
uint32_t ZVZUnwindGetFrameRepeatCount(const ZVZUnwindContext* context);

bool ZVZUnwindNextFrameUsingAllStrategies(ZVZUnwindContext* context);
bool ZVZUnwindWithFramePointer(ZVZThreadContext* registers, bool allowLR);
bool ZVZUnwindWithLRRegister(ZVZThreadContext* registers);

// Accessors: getters give 0 for a context below 4096 and strip pointer-authentication bits
// (arm64); the pc setter takes any non-null context, the others one at 4096 or above.
uintptr_t ZVZThreadContextGetPC(const ZVZThreadContext* registers);
uintptr_t ZVZThreadContextGetStackPointer(const ZVZThreadContext* registers);
uintptr_t ZVZThreadContextGetFramePointer(const ZVZThreadContext* registers);
uintptr_t ZVZThreadContextGetLinkRegister(const ZVZThreadContext* registers);
bool ZVZThreadContextSetPC(ZVZThreadContext* registers, uintptr_t value);
bool ZVZThreadContextSetStackPointer(ZVZThreadContext* registers, uintptr_t value);
bool ZVZThreadContextSetFramePointer(ZVZThreadContext* registers, uintptr_t value);
bool ZVZThreadContextSetLinkRegister(ZVZThreadContext* registers, uintptr_t value);
