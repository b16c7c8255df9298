/*
 * Finds the FDE covering a pc through an .eh_frame_hdr, reading all memory with
 * crashrt::readMemory. ZVZEhFrameHeaderFindFDE decodes the header's encodings, .eh_frame pointer
 * and count, then binary-searches its sorted table of (initial location, FDE address) pairs.
 * Headers without a usable fixed-size table fall back to ZVZEhFrameScanForFDE, which walks
 * .eh_frame record by record. Both paths end in ZVZEhFrameHeaderTryFDE, which parses the candidate
 * into the caller's record and checks that it covers pc.
 */
#include "ruzoduve/crash/unwind/ZVZEhFrameHeader.h"

#include <cstring>

#include "platform/crash/ProcessFacts.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"

namespace {

// The byte size of a fixed-size encoded value, 0 for variable-size or unknown formats.
size_t ZVZEhFrameHeaderValueSize(uint8_t encoding) {
    // Only the low nibble sets the width; the high nibble changes how the value is applied.
    // Absolute pointers count as 8 bytes.
    switch (encoding & 0x0F) {
        case 0x02:
        case 0x0A:
            return 2;
        case 0x03:
        case 0x0B:
            return 4;
        case 0x00:
        case 0x04:
        case 0x0C:
            return 8;
        default:
            return 0;
    }
}

// One encoded value read from the image at address (datarel against header).
uint64_t ZVZEhFrameHeaderReadValue(uintptr_t address, uint8_t encoding, uintptr_t header, size_t size) {
    uint8_t bytes[16] = {};
    if (!crashrt::readMemory(reinterpret_cast<const void*>(address), bytes, size)) return kZVZDwarfErrorValue;
    // The cursor carries the value's real address and the header base, so pc-relative entries
    // resolve against where they sit and data-relative ones against the header.
    ZVZDwarfCursor cursor = ZVZDwarfCursorMake(bytes, size, address, header);
    return ZVZParseAddressWithEncodingAndAdvance(&cursor, encoding);
}

bool ZVZEhFrameHeaderTryFDE(uintptr_t fde, uint64_t pc, ZVZDwarfCFIRecord* record) {
    if (!ZVZDwarfParseFDERecord(&record->fde, true, &record->cie, fde)) return false;
    return ZVZDwarfFDEContains(&record->fde, pc);
}

}  // namespace

bool ZVZEhFrameHeaderFindFDE(uintptr_t header, uint64_t pc, ZVZDwarfCFIRecord* record) {
    if (header < 4096 || !record) return false;
    // version, eh_frame_ptr_enc, fde_count_enc, table_enc, then up to two 8-byte values
    uint8_t bytes[4 + 16] = {};
    if (!crashrt::readMemory(reinterpret_cast<const void*>(header), bytes, 4)) return false;
    if (bytes[0] != 1) {
        ZVZSDKLOG_WARN("Error: .eh_frame_hdr version %u unsupported\n", bytes[0]);
        return false;
    }
    // The two values after the four bytes may be shorter than 16 bytes: read what is there.
    size_t extra = 16;
    // Tries 16, 12, 8, 4 and then 0 bytes, so a header near the end of a mapping still decodes
    // from what can be read.
    while (extra > 0 && !crashrt::readMemory(reinterpret_cast<const void*>(header + 4), bytes + 4, extra))
        extra -= 4;
    ZVZDwarfCursor cursor = ZVZDwarfCursorMake(bytes + 4, extra, header + 4, header);
    uint64_t ehFrame = ZVZParseAddressWithEncodingAndAdvance(&cursor, bytes[1]);
    if (ehFrame == kZVZDwarfErrorValue || ehFrame == 0) return false;
    uint64_t count =
        bytes[2] == kZVZDwarfEncodingOmit ? 0 : ZVZParseAddressWithEncodingAndAdvance(&cursor, bytes[2]);
    const uint8_t tableEncoding = bytes[3];
    const size_t valueSize = ZVZEhFrameHeaderValueSize(tableEncoding);
    if (count == kZVZDwarfErrorValue || count == 0 || tableEncoding == kZVZDwarfEncodingOmit ||
        valueSize == 0 || (tableEncoding & kZVZDwarfEncodingIndirect))
        return ZVZEhFrameScanForFDE(uintptr_t(ehFrame), pc, record);
    const uintptr_t table = cursor.address;
    const size_t entrySize = 2 * valueSize;
    // Keeps table + count * entrySize from wrapping, so every probed entry address lies inside the
    // table.
    if (count > (UINTPTR_MAX - table) / entrySize) return false;
    // The last entry whose initial location is at or below pc.
    uint64_t low = 0, high = count;
    // Example with starts 0x100, 0x200, 0x300 and pc 0x250: middle 1 reads 0x200, so low becomes
    // 1; middle 2 reads 0x300, so high becomes 2, leaving entry 1.
    while (high - low > 1) {
        uint64_t middle = low + (high - low) / 2;
        uint64_t start =
            ZVZEhFrameHeaderReadValue(table + middle * entrySize, tableEncoding, header, valueSize);
        if (start == kZVZDwarfErrorValue) return false;
        if (start <= pc)
            low = middle;
        else
            high = middle;
    }
    uintptr_t entry = table + low * entrySize;
    uint64_t start = ZVZEhFrameHeaderReadValue(entry, tableEncoding, header, valueSize);
    uint64_t fde = ZVZEhFrameHeaderReadValue(entry + valueSize, tableEncoding, header, valueSize);
    // low stays 0 when pc is below every entry, so the start check rejects that case.
    if (start == kZVZDwarfErrorValue || fde == kZVZDwarfErrorValue || start > pc) return false;
    return ZVZEhFrameHeaderTryFDE(uintptr_t(fde), pc, record);
}

bool ZVZEhFrameScanForFDE(uintptr_t ehFrame, uint64_t pc, ZVZDwarfCFIRecord* record) {
    if (ehFrame < 4096 || !record) return false;
    uintptr_t at = ehFrame;
    for (uint32_t n = 0; n < kZVZEhFrameScanMaximumRecords; ++n) {
        uint32_t words[3] = {};
        if (!crashrt::readMemory(reinterpret_cast<const void*>(at), words, 8)) return false;
        uint64_t length = words[0];
        uintptr_t idField = at + 4;
        size_t header = 4;
        if (words[0] == 0) return false;  // the terminator
        // 0xFFFFFFFF marks the 64-bit form: the real length follows in 8 bytes and the id field
        // moves to offset 12.
        if (words[0] == 0xFFFFFFFF) {
            if (!crashrt::readMemory(reinterpret_cast<const void*>(at + 4), &length, 8)) return false;
            idField = at + 12;
            header = 12;
        }
        uint32_t id = 0;
        if (!crashrt::readMemory(reinterpret_cast<const void*>(idField), &id, 4)) return false;
        // An id of 0 marks a CIE, which is skipped; any other record is tried as an FDE.
        if (id != 0 && ZVZEhFrameHeaderTryFDE(at, pc, record)) return true;
        if (length > UINTPTR_MAX - at - header) return false;
        // length excludes the length field itself, so a 32-bit record at 0x1000 with length 0x14
        // is followed by one at 0x1018.
        at += header + length;
    }
    return false;
}
