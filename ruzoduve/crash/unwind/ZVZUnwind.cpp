/*
 * Walks a crashed thread's stack one frame per call over a ZVZUnwindContext, which ZVZUnwindInit
 * must fill first. ZVZUnwindNextFrame checks pc and sp and the frame limit. It then hands the
 * registers to ZVZUnwindNextFrameUsingAllStrategies, which converts them to ZVZUnwindRegisters,
 * calls ZVZUnwindStep and writes the result back. frameCount, lastFramePC, repeatCount and
 * pcIsExact carry over between calls, so the calls must be made in order on one context. The
 * register accessors return 0 or false for a low context or a bad index instead of reading it.
 */
#include "ruzoduve/crash/unwind/ZVZUnwind.h"

#include <cstring>

#include "platform/crash/ProcessFacts.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/unwind/ZVZUnwindStep.h"

namespace {

// Anything in the lowest 4096 bytes, null included, is treated as unusable as a pointer, a pc or
// an sp.
bool ZVZUnwindValidAddress(const void* address) {
    return reinterpret_cast<uintptr_t>(address) >= 4096;
}

// Returns 0 for a low context or for an index at or past kMachineRegisterCount. Otherwise it
// returns the stored value passed through machineContextStripPointer, so callers compare plain
// addresses.
uintptr_t ZVZUnwindGetRegister(const ZVZThreadContext* registers, size_t index) {
    if (!ZVZUnwindValidAddress(registers) || index >= crashrt::kMachineRegisterCount) return 0;
    return uintptr_t(crashrt::machineContextStripPointer(registers->registers[index]));
}

// Same bounds as the getter; the value is stored as given, with nothing stripped.
bool ZVZUnwindSetRegister(ZVZThreadContext* registers, size_t index, uintptr_t value) {
    if (!ZVZUnwindValidAddress(registers) || index >= crashrt::kMachineRegisterCount) return false;
    registers->registers[index] = value;
    return true;
}

}  // namespace

uintptr_t ZVZThreadContextGetPC(const ZVZThreadContext* registers) {
    return ZVZUnwindGetRegister(registers, crashrt::kMachineRegisterPC);
}
uintptr_t ZVZThreadContextGetStackPointer(const ZVZThreadContext* registers) {
    return ZVZUnwindGetRegister(registers, crashrt::kMachineRegisterSP);
}
uintptr_t ZVZThreadContextGetFramePointer(const ZVZThreadContext* registers) {
    return ZVZUnwindGetRegister(registers, crashrt::kMachineRegisterFP);
}
uintptr_t ZVZThreadContextGetLinkRegister(const ZVZThreadContext* registers) {
    return ZVZUnwindGetRegister(registers, crashrt::kMachineRegisterLR);
}
// Checks only for null, not for the 4096 floor the other setters apply.
bool ZVZThreadContextSetPC(ZVZThreadContext* registers, uintptr_t value) {
    if (!registers) return false;
    registers->registers[crashrt::kMachineRegisterPC] = value;
    return true;
}
bool ZVZThreadContextSetStackPointer(ZVZThreadContext* registers, uintptr_t value) {
    return ZVZUnwindSetRegister(registers, crashrt::kMachineRegisterSP, value);
}
bool ZVZThreadContextSetFramePointer(ZVZThreadContext* registers, uintptr_t value) {
    return ZVZUnwindSetRegister(registers, crashrt::kMachineRegisterFP, value);
}
bool ZVZThreadContextSetLinkRegister(ZVZThreadContext* registers, uintptr_t value) {
    return ZVZUnwindSetRegister(registers, crashrt::kMachineRegisterLR, value);
}

// Zeroing sets frameCount, lastFramePC and repeatCount to 0. A null registers argument leaves
// every register 0, so the first ZVZUnwindNextFrame stops at its pc check.
bool ZVZUnwindInit(ZVZUnwindContext* context, const ZVZThreadContext* registers) {
    if (!context) return false;
    std::memset(context, 0, sizeof(*context));
    if (registers) std::memcpy(&context->registers, registers, sizeof(*registers));
    // The starting pc is the thread's own, so the first step after frame 0 looks it up without the
    // one-byte backoff.
    context->pcIsExact = true;
    return true;
}

uintptr_t ZVZUnwindGetPC(const ZVZUnwindContext* context) {
    return ZVZUnwindValidAddress(context) ? ZVZThreadContextGetPC(&context->registers) : 0;
}

uint32_t ZVZUnwindGetFrameRepeatCount(const ZVZUnwindContext* context) {
    return ZVZUnwindValidAddress(context) ? context->repeatCount : 0;
}

bool ZVZUnwindWithLRRegister(ZVZThreadContext* registers) {
    if (!crashrt::kMachineHasLinkRegister) {
        ZVZSDKLOG_WARN("Error: LR value is invalid\n");
        return false;
    }
    ZVZUnwindRegisters unwind;
    ZVZUnwindRegistersFromThreadContext(registers, &unwind);
    if (!ZVZUnwindRegistersWithLR(&unwind)) return false;
    ZVZUnwindRegistersToThreadContext(&unwind, registers);
    return true;
}

bool ZVZUnwindWithFramePointer(ZVZThreadContext* registers, bool allowLR) {
    ZVZUnwindRegisters unwind;
    ZVZUnwindRegistersFromThreadContext(registers, &unwind);
    // The converted copy is written back only on success, so a failed strategy leaves the caller's
    // registers as they were.
    if (!ZVZUnwindRegistersWithFramePointer(&unwind, allowLR)) return false;
    ZVZUnwindRegistersToThreadContext(&unwind, registers);
    return true;
}

bool ZVZUnwindNextFrameUsingAllStrategies(ZVZUnwindContext* context) {
    // A return address points just past its call. Backing up one byte, for example 0x401235 to
    // 0x401234, makes this frame's lookup land inside the call instruction. Frame 0 and exact pcs
    // are skipped.
    if (context->frameCount > 0 && !context->pcIsExact) {
        uintptr_t pc = ZVZThreadContextGetPC(&context->registers);
        if (!ZVZThreadContextSetPC(&context->registers, pc - 1)) {
            ZVZSDKLOG_ERROR("Unable to set PC\n");
            return false;
        }
        if (pc - 1 < 4096) {
            ZVZSDKLOG_ERROR("PC is invalid\n");
            return false;
        }
    }
    // Frame 0 is the thread's own pc: the first call reports it without stepping.
    if (context->frameCount == 0) return true;
    ZVZUnwindRegisters unwind;
    ZVZUnwindRegistersFromThreadContext(&context->registers, &unwind);
    bool nextPCIsExact = false;
    // Besides moving the registers to the caller's frame, the step reports whether the new pc is
    // exact, such as one restored from a signal frame.
    if (!ZVZUnwindStep(&unwind, context->frameCount, &nextPCIsExact)) return false;
    ZVZUnwindRegistersToThreadContext(&unwind, &context->registers);
    // This decides whether the next call backs the pc up by one byte.
    context->pcIsExact = nextPCIsExact;
    return true;
}

bool ZVZUnwindNextFrame(ZVZUnwindContext* context) {
    if (!ZVZUnwindValidAddress(context)) {
        ZVZSDKLOG_WARN("Error: invalid inputs\n");
        return false;
    }
    // Checked before stepping, so a context that is already bad is rejected; frame 0 gets its own
    // message.
    if (ZVZThreadContextGetPC(&context->registers) < 4096 ||
        ZVZThreadContextGetStackPointer(&context->registers) < 4096) {
        if (context->frameCount == 0)
            ZVZSDKLOG_WARN("Cancelling unwind for thread with invalid PC/SP\n");
        else
            ZVZSDKLOG_WARN("Error: thread PC/SP invalid before unwind\n");
        return false;
    }
    // frameCount counts the frames already returned, so at most 100,000 calls succeed.
    if (context->frameCount >= kZVZUnwindMaximumFrames) {
        ZVZSDKLOG_WARN("Exceeded maximum number of frames\n");
        ZVZSDKLOG_ERROR("Failed to advance to the next frame\n");
        return false;
    }
    if (!ZVZUnwindNextFrameUsingAllStrategies(context)) {
        ZVZSDKLOG_ERROR("Failed to advance to the next frame\n");
        return false;
    }
    uintptr_t pc = ZVZThreadContextGetPC(&context->registers);
    // The new frame must clear the same 4096 floor. frameCount and lastFramePC advance only after
    // both checks pass.
    if (pc < 4096) return false;
    uintptr_t sp = ZVZThreadContextGetStackPointer(&context->registers);
    if (sp < 4096) {
        ZVZSDKLOG_WARN("Error: SP (%p) isn't a valid pointer\n", reinterpret_cast<void*>(sp));
        return false;
    }
    // Runs of equal pcs build the count: pcs A, B, B, B give 0, 0, 1, 2. lastFramePC starts at 0
    // and any accepted pc is at least 4096, so frame 0 always gets 0.
    context->repeatCount = pc == context->lastFramePC ? context->repeatCount + 1 : 0;
    context->frameCount += 1;
    context->lastFramePC = pc;
    return true;
}
