/*
 * Finds the compact unwind encoding for a pc in an arm64 Mach-O image's unwind section, then
 * applies it to a register set. ZVZCompactUnwindInit copies and checks the section header into a
 * context. ZVZCompactUnwindLookup binary-searches the first-level index, stores the matching entry
 * in context->firstLevel, and hands compressed second-level pages to a helper that reads that
 * stored entry. ZVZCompactUnwindComputeRegisters dispatches on the encoding's mode, and
 * ZVZCompactUnwindLookupAndCompute chains the lookup and the computation. Every table word goes
 * through crashrt::readMemory, so an unreadable section makes a step fail.
 */
#include "ruzoduve/crash/unwind/ZVZCompactUnwind.h"

#include <cstring>
#include <memory>

#include "platform/crash/ProcessFacts.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/unwind/ZVZDwarfUnwind.h"
#include "ruzoduve/crash/unwind/ZVZUnwindStep.h"

namespace {

// Reads one 32-bit word through crashrt::readMemory, so an unmapped address gives a false return
// rather than a fault.
bool ZVZCompactUnwindRead32(uintptr_t address, uint32_t* value) {
    return crashrt::readMemory(reinterpret_cast<const void*>(address), value, 4);
}

// Must run after Lookup has filled context->firstLevel, because entry offsets are relative to its
// functionOffset. Each 32-bit entry packs a function offset in its low 24 bits and an encoding
// index in its high 8 bits. For example, entry 0x02000040 is offset 0x40 with encoding index 2.
bool ZVZCompactUnwindLookupSecondLevelCompressed(ZVZCompactUnwindContext* context, uintptr_t pc,
                                                 uintptr_t page, ZVZCompactUnwindResult* result) {
    uint16_t fields[4] = {};  // entryPageOffset, entryCount, encodingsPageOffset, encodingsCount
    // The four 16-bit fields start 4 bytes into the page, after the 32-bit kind word that Lookup
    // has already matched against 3.
    if (!crashrt::readMemory(reinterpret_cast<const void*>(page + 4), fields, sizeof(fields))) return false;
    const uintptr_t entries = page + fields[0];
    const uint32_t count = fields[1];
    const uintptr_t base = context->loadAddress + context->firstLevel.functionOffset;
    uintptr_t relative = 0;
    // A pc below base keeps relative at 0, so the search lands on the first entry and the range
    // check below then rejects the pc.
    if (base < pc) {
        relative = pc - base;
    } else if (base > pc) {
        ZVZSDKLOG_WARN("Error: PC is invalid\n");
    }
    // A relative pc of 0 is the first function's first instruction, a pc like any other.
    if (count == 0) {
        ZVZSDKLOG_INFO("Unable to find PC in second level\n");
        return false;
    }
    // The last entry whose offset is at or below relative.
    uint32_t low = 0, high = count;
    // Entry low is taken as the candidate without testing entry 0, and high always sits above
    // relative or at count. With offsets 0x0, 0x40, 0x90 and relative 0x50, middle 1 moves low to
    // 1 and middle 2 moves high to 2, so low ends at 1.
    while (high - low > 1) {
        uint32_t middle = low + (high - low) / 2;
        uint32_t entry = 0;
        if (!ZVZCompactUnwindRead32(entries + 4 * uintptr_t(middle), &entry)) return false;
        if ((entry & 0x00FFFFFF) <= relative)
            low = middle;
        else
            high = middle;
    }
    uint32_t entry = 0;
    if (!ZVZCompactUnwindRead32(entries + 4 * uintptr_t(low), &entry)) return false;
    result->functionStart = base + (entry & 0x00FFFFFF);
    // A function ends where the next entry starts. The page's last entry takes its end from the
    // next first-level entry instead.
    if (low + 1 < count) {
        uint32_t next = 0;
        if (!ZVZCompactUnwindRead32(entries + 4 * uintptr_t(low + 1), &next)) return false;
        result->functionEnd = base + (next & 0x00FFFFFF);
    } else {
        result->functionEnd = context->loadAddress + context->firstLevel.nextFunctionOffset;
    }
    if (pc < result->functionStart || pc >= result->functionEnd) {
        ZVZSDKLOG_WARN("PC does not match computed function range\n");
        return false;
    }
    // Indices below commonEncodingsArrayCount select the section-wide common table, and the rest
    // select the page's own table. With 1 common encoding, index 2 is page slot 1, which is valid
    // only if the page lists at least 2 encodings.
    uint32_t index = entry >> 24;
    const ZVZCompactUnwindHeader& header = context->unwindHeader;
    uintptr_t encodingAddress = 0;
    if (index < header.commonEncodingsArrayCount) {
        encodingAddress =
            context->unwindInfo + header.commonEncodingsArraySectionOffset + 4 * uintptr_t(index);
    } else {
        uint32_t pageIndex = index - header.commonEncodingsArrayCount;
        if (pageIndex >= fields[3]) {
            ZVZSDKLOG_WARN("Error: encoding index %u outside the page\n", index);
            return false;
        }
        encodingAddress = page + fields[2] + 4 * uintptr_t(pageIndex);
    }
    if (!ZVZCompactUnwindRead32(encodingAddress, &result->encoding)) return false;
    // An encoding of 0 carries no unwind information and is reported as a failed lookup.
    if (result->encoding == 0) {
        ZVZSDKLOG_INFO("Entry has has no unwind info\n");
        return false;
    }
    return true;
}

}  // namespace

// Addresses in the first 4096 bytes are refused. ehFrame may be 0 here; it is only checked when a
// DWARF encoding needs it. Only header version 1 is accepted.
bool ZVZCompactUnwindInit(ZVZCompactUnwindContext* context, uintptr_t unwindInfo, uintptr_t ehFrame,
                          uintptr_t loadAddress) {
    if (reinterpret_cast<uintptr_t>(context) < 4096) {
        ZVZSDKLOG_WARN("Error: invalid context passed to compact unwind init");
        return false;
    }
    if (unwindInfo < 4096) {
        ZVZSDKLOG_WARN("Error: invalid unwind info passed to compact unwind init");
        return false;
    }
    if (loadAddress < 4096) {
        ZVZSDKLOG_WARN("Error: invalid load address passed to compact unwind init");
        return false;
    }
    // Zeroing first means a failed init leaves no stale addresses from an earlier image in the
    // context.
    std::memset(context, 0, sizeof(*context));
    if (!crashrt::readMemory(reinterpret_cast<const void*>(unwindInfo), &context->unwindHeader,
                             sizeof(context->unwindHeader))) {
        ZVZSDKLOG_WARN("Error: could not read memory contents of unwindInfo\n");
        return false;
    }
    if (context->unwindHeader.version != 1) {
        ZVZSDKLOG_WARN("Error: bad unwind_info structure version (%d != %d)\n",
                       int(context->unwindHeader.version), 1);
        return false;
    }
    context->unwindInfo = unwindInfo;
    context->ehFrame = ehFrame;
    context->loadAddress = loadAddress;
    return true;
}

bool ZVZCompactUnwindLookup(ZVZCompactUnwindContext* context, uintptr_t pc, ZVZCompactUnwindResult* result) {
    if (!context || !result) return false;
    std::memset(result, 0, sizeof(*result));
    const ZVZCompactUnwindHeader& header = context->unwindHeader;
    // The last index entry only marks the end, so fewer than two entries describe no function.
    if (header.indexCount < 2 || pc < context->loadAddress) {
        ZVZSDKLOG_WARN("Unable to find pc in first level\n");
        return false;
    }
    const uint64_t offset = pc - context->loadAddress;
    const uintptr_t index = context->unwindInfo + header.indexSectionOffset;
    // The index is sorted by function offset and its last entry only marks the end: the
    // entry for pc is the last one at or below it, found by binary search (a corrupt count
    // costs a few reads, not one per announced entry).
    uint32_t low = 0, high = header.indexCount - 1;
    // Index entries are 12 bytes with functionOffset as their first word. With 2 entries, high
    // starts at 1, the loop is skipped, and entry 0 is checked against the sentinel.
    while (high - low > 1) {
        uint32_t middle = low + (high - low) / 2;
        uint32_t functionOffset = 0;
        if (!ZVZCompactUnwindRead32(index + 12 * uintptr_t(middle), &functionOffset)) return false;
        if (functionOffset <= offset)
            low = middle;
        else
            high = middle;
    }
    uint32_t entry[3] = {};
    uint32_t next = 0;
    if (!crashrt::readMemory(reinterpret_cast<const void*>(index + 12 * uintptr_t(low)), entry,
                             sizeof(entry)) ||
        !ZVZCompactUnwindRead32(index + 12 * uintptr_t(low + 1), &next))
        return false;
    // The chosen entry must enclose the offset: start at or below it, and next strictly above it.
    // This also rejects an offset at or past the sentinel, and an offset below entry 0.
    bool found = entry[0] <= offset && offset < next;
    // The stored entry is what the compressed-page helper reads for its base and for the page's
    // last function end. Each lookup overwrites it.
    if (found) context->firstLevel = ZVZCompactUnwindFirstLevel{entry[0], entry[1], entry[2], next};
    if (!found) {
        ZVZSDKLOG_WARN("Unable to find pc in first level\n");
        return false;
    }
    ZVZSDKLOG_DEBUG("Found first level (second => %u)\n", context->firstLevel.secondLevelPagesSectionOffset);
    const uintptr_t page = context->unwindInfo + context->firstLevel.secondLevelPagesSectionOffset;
    uint32_t kind = 0;
    bool ok = false;
    if (!ZVZCompactUnwindRead32(page, &kind)) {
        ok = false;
    } else if (kind == 3) {
        ZVZSDKLOG_INFO("Found a second level compressed header\n");
        ok = ZVZCompactUnwindLookupSecondLevelCompressed(context, pc, page, result);
    } else if (kind == 2) {
        ZVZSDKLOG_INFO("Found a second level regular header\n");
        ZVZSDKLOG_WARN("Encountered a regular second-level page\n");
    } else {
        ZVZSDKLOG_ERROR("Unrecognized header kind - unable to continue\n");
    }
    if (!ok) ZVZSDKLOG_INFO("Second-level PC lookup failed\n");
    return ok;
}

// Parses the FDE at ehFrame + fdeOffset together with its CIE into a local record, then lets the
// DWARF interpreter recompute the registers.
bool ZVZCompactUnwindDwarfFrame(ZVZCompactUnwindContext* context, uint32_t fdeOffset,
                                ZVZUnwindRegisters* registers) {
    ZVZSDKLOG_INFO("Trying to read dwarf data with offset %lx\n", (unsigned long)fdeOffset);
    static_assert(sizeof(ZVZDwarfCFIRecord) < 8192, "the record lives on the handler's stack");
    ZVZDwarfCFIRecord cfi;
    // The record at the offset is parsed as an FDE: a CIE there (an id of 0) is refused.
    if (!context->ehFrame ||
        !ZVZDwarfParseFDERecord(&cfi.fde, true, &cfi.cie, context->ehFrame + fdeOffset)) {
        ZVZSDKLOG_ERROR("Unable to init FDE\n");
        return false;
    }
    if (!ZVZDwarfUnwindComputeRegisters(&cfi, registers)) {
        ZVZSDKLOG_ERROR("Failed to compute DWARF registers\n");
        return false;
    }
    return true;
}

bool ZVZCompactUnwindComputeRegisters(ZVZCompactUnwindContext* context, const ZVZCompactUnwindResult* result,
                                      ZVZUnwindRegisters* registers) {
    // The mode sits in bits 24..27. For DWARF, the low 24 bits are the FDE's offset into ehFrame.
    switch (result->encoding & kZVZCompactUnwindModeMask) {
        case kZVZCompactUnwindModeFrame:
            return ZVZUnwindRegistersWithFramePointer(registers, false);
        case kZVZCompactUnwindModeDwarf:
            return ZVZCompactUnwindDwarfFrame(context, result->encoding & kZVZCompactUnwindDwarfOffsetMask,
                                              registers);
        case kZVZCompactUnwindModeFrameless: {
            // Bits 12..23 hold the stack size in 16-byte units. Encoding 0x02002000 gives 2 × 16 =
            // 32 bytes, added to sp after pc is taken from lr.
            uint64_t stack = uint64_t((result->encoding & kZVZCompactUnwindFramelessStackMask) >> 12) * 16;
            if (!ZVZUnwindRegistersWithLR(registers)) return false;
            ZVZUnwindRegistersSetSP(registers, ZVZUnwindRegistersGetSP(registers) + stack);
            return true;
        }
        default:
            ZVZSDKLOG_WARN("Invalid encoding 0x%x\n", result->encoding);
            return false;
    }
}

bool ZVZCompactUnwindLookupAndCompute(ZVZCompactUnwindContext* context, ZVZUnwindRegisters* registers,
                                      bool* lookupFailed) {
    // lookupFailed starts true so every early return reports a lookup failure. It is cleared only
    // once the lookup succeeds, so a false return with it false means the register computation
    // failed.
    if (lookupFailed) *lookupFailed = true;
    uintptr_t pc = ZVZUnwindRegistersGetPC(registers);
    // A pc below the load address cannot lie in this image, so no lookup is tried.
    if (pc < context->loadAddress) return false;
    ZVZCompactUnwindResult result;
    if (!ZVZCompactUnwindLookup(context, pc, &result)) {
        ZVZSDKLOG_INFO("Unable to lookup compact unwind for pc %p\n", reinterpret_cast<void*>(pc));
        return false;
    }
    if (lookupFailed) *lookupFailed = false;
    if (!ZVZCompactUnwindComputeRegisters(context, &result, registers)) {
        ZVZSDKLOG_ERROR("Failed to compute registers\n");
        return false;
    }
    return true;
}
