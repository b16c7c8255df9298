/*
 * Performs one unwind step on ZVZUnwindRegisters. ZVZUnwindStep first asks
 * ZVZUnwindWithImageUnwindInfo to apply the containing image's DWARF FDE (ELF) or compact unwind
 * entry (any other format). Only when that reports no entry does it fall back to the frame-pointer
 * record, trying arm64 lr first on the first step. The image step's three-way result separates
 * "nothing for this pc", which falls back, from "found but failed", which stops the walk. All
 * state lives in the caller's registers, which each step rewrites in place.
 */
#include "ruzoduve/crash/unwind/ZVZUnwindStep.h"

#include "platform/crash/ProcessFacts.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/unwind/ZVZBinaryImage.h"
#include "ruzoduve/crash/unwind/ZVZCompactUnwind.h"
#include "ruzoduve/crash/unwind/ZVZDwarfUnwind.h"
#include "ruzoduve/crash/unwind/ZVZEhFrameHeader.h"

bool ZVZUnwindRegistersWithLR(ZVZUnwindRegisters* registers) {
    uint64_t lr = ZVZUnwindRegistersGetLR(registers);
    // Values in the first page (below 4096) are refused, which covers a zero lr and the 0 that
    // GetLR returns on x86-64. On success only pc changes; fp and sp keep their values.
    if (lr < 4096) {
        ZVZSDKLOG_WARN("Error: LR value is invalid\n");
        return false;
    }
    ZVZUnwindRegistersSetPC(registers, lr);
    return true;
}

bool ZVZUnwindRegistersWithFramePointer(ZVZUnwindRegisters* registers, bool allowLR) {
    // Callers pass allowLR only for the first step. A refused lr falls through to the
    // frame-pointer record.
    if (allowLR && registers->architecture == ZVZUnwindArchitectureArm64) {
        if (ZVZUnwindRegistersWithLR(registers)) return true;
        ZVZSDKLOG_WARN("Unable to use LR, skipping\n");
    }
    uint64_t fp = ZVZUnwindRegistersGetFP(registers);
    uint64_t frame[2] = {0, 0};
    // The frame record is two words at fp: the caller's fp, then the return address. Example: fp
    // 0x7000 reads 0x7000..0x700f, and sp becomes 0x7010. A failed read leaves the registers
    // unchanged.
    if (!crashrt::readMemory(reinterpret_cast<const void*>(fp), frame, sizeof(frame))) {
        ZVZSDKLOG_WARN("Error: failed to read memory at address %p\n", reinterpret_cast<void*>(fp));
        return false;
    }
    ZVZUnwindRegistersSetPC(registers, frame[1]);
    ZVZUnwindRegistersSetFP(registers, frame[0]);
    ZVZUnwindRegistersSetSP(registers, fp + 16);
    return true;
}

int ZVZUnwindWithImageUnwindInfo(ZVZUnwindRegisters* registers, bool* nextPCIsExact) {
    const uint64_t pc = ZVZUnwindRegistersGetPC(registers);
    ZVZBinaryImageRuntimeNode node;
    // Unknown images, and images without unwind info, return 0 so the step falls back to the frame
    // pointer.
    if (!ZVZBinaryImageSafeFindImageForAddress(uintptr_t(pc), &node)) {
        ZVZSDKLOG_WARN("Unable to find binary for %p\n", reinterpret_cast<void*>(pc));
        return 0;
    }
    ZVZSDKLOG_DEBUG("Binary image for %p at %p\n", reinterpret_cast<void*>(pc),
                    reinterpret_cast<void*>(node.baseAddress));
    if (!ZVZBinaryImageHasUnwindInfo(&node)) {
        ZVZSDKLOG_INFO("Binary image at %p has no unwind info\n", reinterpret_cast<void*>(node.baseAddress));
        return 0;
    }
    if (node.format == ZVZBinaryImageFormatELF) {
        ZVZDwarfCFIRecord record;
        if (!ZVZEhFrameHeaderFindFDE(node.ehFrame, pc, &record)) {
            ZVZSDKLOG_INFO("No FDE for pc %p\n", reinterpret_cast<void*>(pc));
            return 0;
        }
        if (!ZVZDwarfUnwindComputeRegisters(&record, registers)) {
            ZVZSDKLOG_ERROR("Failed to compute DWARF registers\n");
            return -1;
        }
        // Only the DWARF path can report a signal frame; the compact path leaves the false that
        // ZVZUnwindStep set.
        if (nextPCIsExact) *nextPCIsExact = record.cie.signalFrame;
        return 1;
    }
    ZVZCompactUnwindContext compact;
    if (!ZVZCompactUnwindInit(&compact, node.unwindInfo, node.ehFrame, node.baseAddress)) {
        ZVZSDKLOG_ERROR("Unable to read unwind info\n");
        return 0;
    }
    // Starts true, so a failure the callee does not classify counts as no entry and falls back
    // instead of stopping the walk.
    bool lookupFailed = true;
    if (ZVZCompactUnwindLookupAndCompute(&compact, registers, &lookupFailed)) return 1;
    return lookupFailed ? 0 : -1;
}

bool ZVZUnwindStep(ZVZUnwindRegisters* registers, uint32_t frameCount, bool* nextPCIsExact) {
    // Cleared first so that every path other than a signal-frame FDE reports false.
    if (nextPCIsExact) *nextPCIsExact = false;
    int image = ZVZUnwindWithImageUnwindInfo(registers, nextPCIsExact);
    if (image > 0) return true;
    if (image < 0) return false;
    // A zero fp ends the chain: pc 0 marks the end for the driver, and the step still counts as a
    // success.
    if (ZVZUnwindRegistersGetFP(registers) == 0) {
        ZVZSDKLOG_WARN("FP is zero, aborting unwind\n");
        ZVZUnwindRegistersSetPC(registers, 0);
        return true;
    }
    // frameCount == 1 allows lr only on the walk's first step.
    if (!ZVZUnwindRegistersWithFramePointer(registers, frameCount == 1)) {
        ZVZSDKLOG_ERROR("Unable to use frame pointer\n");
        return false;
    }
    return true;
}
