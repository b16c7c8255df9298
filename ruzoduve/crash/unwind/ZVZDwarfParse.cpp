/*
 * Parses DWARF call-frame records out of process memory. Each CIE or FDE is first copied whole
 * into its record's own byte buffer through validated reads, then walked with a bounded cursor
 * whose readers set a sticky overrun flag instead of reading past the end. The FDE parser can
 * parse its CIE first, because the FDE's start address and range are decoded with that CIE's
 * pointer encoding. The augmentation string and instruction pointers refer into the records' byte
 * buffers, so a record must outlive any use of them. The cursor's address tracks the image address
 * of the read position, so pc-relative values resolve against the original location rather than
 * the copy.
 */
#include "ruzoduve/crash/unwind/ZVZDwarfParse.h"

#include <cstring>

#include "platform/crash/ProcessFacts.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"

namespace {

// Reads through memcpy, so unaligned positions in the copy are fine. Once the cursor is overrun,
// every later read returns 0 without moving, so a parser may check overrun once after a run of
// reads.
template <typename T>
T ZVZDwarfParseFixed(ZVZDwarfCursor* cursor) {
    T value{};
    if (!cursor || cursor->overrun || size_t(cursor->end - cursor->at) < sizeof(T)) {
        if (cursor) cursor->overrun = true;
        return value;
    }
    std::memcpy(&value, cursor->at, sizeof(T));
    cursor->at += sizeof(T);
    cursor->address += sizeof(T);
    return value;
}

// Copies the record at address (length field, then its contents) into bytes; the number
// of bytes copied, 0 when it cannot be read or does not fit.
size_t ZVZDwarfParseCopyRecord(uintptr_t address, uint8_t* bytes, size_t capacity) {
    // The 32-bit length comes first; the escape value 0xFFFFFFFF means a 64-bit length follows,
    // making the header 12 bytes instead of 4.
    uint32_t length32 = 0;
    if (!crashrt::readMemory(reinterpret_cast<const void*>(address), &length32, 4)) return 0;
    uint64_t length = length32;
    size_t header = 4;
    if (length32 == 0xFFFFFFFF) {
        if (!crashrt::readMemory(reinterpret_cast<const void*>(address + 4), &length, 8)) return 0;
        header = 12;
    }
    // A zero length is a terminator: only its 4 length bytes are copied, so the caller sees length
    // 0 and refuses it.
    if (length == 0) {
        std::memcpy(bytes, &length32, 4);
        return 4;
    }
    // With the FDE capacity of 4096 and a 4-byte header, lengths up to 4092 are accepted.
    if (length > capacity - header) {
        ZVZSDKLOG_WARN("Error: record at %p too long (%llu bytes)\n", reinterpret_cast<void*>(address),
                       (unsigned long long)length);
        return 0;
    }
    if (address + header + length < address) return 0;
    // The header is read again together with the contents, so the copy starts with its own length
    // field for the cursor to parse.
    if (!crashrt::readMemory(reinterpret_cast<const void*>(address), bytes, header + size_t(length)))
        return 0;
    return header + size_t(length);
}

}  // namespace

ZVZDwarfCursor ZVZDwarfCursorMake(const uint8_t* at, size_t length, uintptr_t address, uintptr_t dataBase) {
    return ZVZDwarfCursor{at, at + length, address, dataBase, false};
}

// Never moves partway: a length beyond what remains only sets overrun and leaves at and address
// unchanged.
void ZVZDwarfCursorSkip(ZVZDwarfCursor* cursor, uint64_t length) {
    if (!cursor) return;
    if (cursor->overrun || uint64_t(cursor->end - cursor->at) < length) {
        cursor->overrun = true;
        return;
    }
    cursor->at += length;
    cursor->address += length;
}

uint8_t ZVZParseUint8AndAdvance(ZVZDwarfCursor* cursor) {
    return ZVZDwarfParseFixed<uint8_t>(cursor);
}
uint16_t ZVZParseUint16AndAdvance(ZVZDwarfCursor* cursor) {
    return ZVZDwarfParseFixed<uint16_t>(cursor);
}
uint32_t ZVZParseUint32AndAdvance(ZVZDwarfCursor* cursor) {
    return ZVZDwarfParseFixed<uint32_t>(cursor);
}
uint64_t ZVZParseUint64AndAdvance(ZVZDwarfCursor* cursor) {
    return ZVZDwarfParseFixed<uint64_t>(cursor);
}

// Reads at most 8 bytes (shifts 0 through 49). For example, bytes 0xE5 0x8E 0x26 give 0x65 + (0x0E
// << 7) + (0x26 << 14) = 624485.
uint64_t ZVZParseULEB128AndAdvance(ZVZDwarfCursor* cursor) {
    uint64_t result = 0;
    for (int shift = 0; shift < 56; shift += 7) {
        uint8_t byte = ZVZParseUint8AndAdvance(cursor);
        // A truncated value yields 0 rather than its partial bits.
        if (cursor && cursor->overrun) return 0;
        result |= uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80)) break;
    }
    return result;
}

// shift counts the bits consumed, so sign extension starts just above them. For example, the
// single byte 0x7F leaves shift 7 with bit 0x40 set, giving -1.
int64_t ZVZParseLEB128AndAdvance(ZVZDwarfCursor* cursor) {
    uint64_t result = 0;
    int shift = 0;
    uint8_t byte = 0;
    while (shift < 56) {
        byte = ZVZParseUint8AndAdvance(cursor);
        if (cursor && cursor->overrun) return 0;
        result |= uint64_t(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80)) break;
    }
    if (shift < 64 && (byte & 0x40)) result |= ~uint64_t(0) << shift;
    return int64_t(result);
}

const char* ZVZParseStringAndAdvance(ZVZDwarfCursor* cursor) {
    if (!cursor || cursor->overrun) return nullptr;
    // The search is bounded by the cursor's end. The returned text points into the buffer the
    // cursor walks, past which the cursor then skips, terminator included.
    const void* terminator = std::memchr(cursor->at, 0, size_t(cursor->end - cursor->at));
    if (!terminator) {
        cursor->overrun = true;
        return nullptr;
    }
    const char* text = reinterpret_cast<const char*>(cursor->at);
    ZVZDwarfCursorSkip(cursor, uint64_t(static_cast<const uint8_t*>(terminator) - cursor->at) + 1);
    return text;
}

uint64_t ZVZParseRecordLengthAndAdvance(ZVZDwarfCursor* cursor) {
    uint32_t length = ZVZParseUint32AndAdvance(cursor);
    if (length == 0xFFFFFFFF) return ZVZParseUint64AndAdvance(cursor);
    return length;
}

// The low nibble selects the value's format, bits 0x70 select how it is applied, and 0x80 marks it
// indirect. The value's own image address is taken before reading because pc-relative values are
// relative to it. For example, sdata4|pcrel with -0x100 stored at 0x5000 gives 0x4F00.
uint64_t ZVZParseAddressWithEncodingAndAdvance(ZVZDwarfCursor* cursor, uint8_t encoding) {
    if (!cursor) return kZVZDwarfErrorValue;
    if (encoding == kZVZDwarfEncodingOmit) return 0;
    uintptr_t valueAddress = cursor->address;
    uint64_t value = 0;
    switch (encoding & 0x0F) {
        case 0x00:
        case 0x04:
        case 0x0C:
            value = ZVZParseUint64AndAdvance(cursor);
            break;
        case 0x01:
            value = ZVZParseULEB128AndAdvance(cursor);
            break;
        case 0x02:
            value = ZVZParseUint16AndAdvance(cursor);
            break;
        case 0x03:
            value = ZVZParseUint32AndAdvance(cursor);
            break;
        case 0x09:
            value = uint64_t(ZVZParseLEB128AndAdvance(cursor));
            break;
        case 0x0A:
            value = uint64_t(int64_t(int16_t(ZVZParseUint16AndAdvance(cursor))));
            break;
        case 0x0B:
            value = uint64_t(int64_t(int32_t(ZVZParseUint32AndAdvance(cursor))));
            break;
        default:
            ZVZSDKLOG_WARN("Unhandled: encoding 0x%02x\n", encoding);
            return kZVZDwarfErrorValue;
    }
    // Checked before applying the value, so a truncated value never becomes an address or a
    // pointer to read.
    if (cursor->overrun) return kZVZDwarfErrorValue;
    switch (encoding & 0x70) {
        case 0x00:
            break;
        case kZVZDwarfEncodingPCRelative:
            value += valueAddress;
            break;
        case kZVZDwarfEncodingDataRelative:
            // A dataBase of 0 means the cursor has none.
            if (!cursor->dataBase) {
                ZVZSDKLOG_WARN("Unhandled: relative encoding 0x%02x\n", encoding);
                return kZVZDwarfErrorValue;
            }
            value += cursor->dataBase;
            break;
        default:
            ZVZSDKLOG_WARN("Unhandled: relative encoding 0x%02x\n", encoding);
            return kZVZDwarfErrorValue;
    }
    // A computed address of 0 is refused rather than read.
    if (encoding & kZVZDwarfEncodingIndirect) {
        uint64_t pointer = 0;
        if (value == 0 ||
            !crashrt::readMemory(reinterpret_cast<const void*>(value), &pointer, sizeof(pointer)))
            return kZVZDwarfErrorValue;
        value = pointer;
    }
    return value;
}

// Only the fields before bytes are cleared; the buffer is then overwritten by the copy.
bool ZVZDwarfParseCIERecord(ZVZDwarfCIERecord* cie, uintptr_t address) {
    if (!cie) return false;
    std::memset(cie, 0, offsetof(ZVZDwarfCIERecord, bytes));
    size_t copied = ZVZDwarfParseCopyRecord(address, cie->bytes, sizeof(cie->bytes));
    if (copied == 0) {
        ZVZSDKLOG_WARN("Error: CIE length invalid\n");
        return false;
    }
    cie->address = address;
    ZVZDwarfCursor cursor = ZVZDwarfCursorMake(cie->bytes, copied, address);
    // A zero length here is the terminator copied by ZVZDwarfParseCopyRecord.
    cie->length = ZVZParseRecordLengthAndAdvance(&cursor);
    if (cie->length == 0) {
        ZVZSDKLOG_WARN("Error: CIE length invalid\n");
        return false;
    }
    // A nonzero CIE id is only logged, and parsing goes on. An unsupported version is likewise
    // only logged here and refused below.
    if (ZVZParseUint32AndAdvance(&cursor) != 0) ZVZSDKLOG_WARN("Error: CIE flag not found\n");
    cie->version = ZVZParseUint8AndAdvance(&cursor);
    if (cie->version != 1 && cie->version != 3)
        ZVZSDKLOG_WARN("Error: CIE version %u unsupported\n", cie->version);
    cie->pointerEncoding = 0;
    cie->lsdaEncoding = 0;
    cie->personalityEncoding = 0;
    cie->augmentation = ZVZParseStringAndAdvance(&cursor);
    cie->codeAlignFactor = ZVZParseULEB128AndAdvance(&cursor);
    cie->dataAlignFactor = ZVZParseLEB128AndAdvance(&cursor);
    if (cie->version == 3) {
        cie->returnAddressRegister = ZVZParseULEB128AndAdvance(&cursor);
    } else if (cie->version == 1) {
        cie->returnAddressRegister = ZVZParseUint8AndAdvance(&cursor);
    } else {
        ZVZSDKLOG_WARN("Error: CIE version %u unsupported\n", cie->version);
        return false;
    }
    // One overrun check covers every read since the length, because reads after an overrun return
    // 0 and do not move.
    if (cursor.overrun || !cie->augmentation) return false;
    if (cie->augmentation[0] != 0) {
        if (cie->augmentation[0] != 'z') {
            ZVZSDKLOG_WARN("Error: Unimplemented: augmentation string %s\n", cie->augmentation);
            return false;
        }
        // The augmentation data length bounds the letters' operands: dataEnd marks where they must
        // stop.
        uint64_t dataLength = ZVZParseULEB128AndAdvance(&cursor);
        if (cursor.overrun || dataLength > uint64_t(cursor.end - cursor.at)) return false;
        const uint8_t* dataEnd = cursor.at + dataLength;
        for (const char* letter = cie->augmentation + 1; *letter; ++letter) {
            switch (*letter) {
                case 'L':
                    cie->lsdaEncoding = ZVZParseUint8AndAdvance(&cursor);
                    break;
                case 'P':
                    cie->personalityEncoding = ZVZParseUint8AndAdvance(&cursor);
                    // Masking with 0x7F drops the indirect bit, so personalityFunction holds the
                    // address at which the pointer lies rather than the pointer itself. The cursor
                    // has no data base, so a data-relative personality fails.
                    cie->personalityFunction =
                        ZVZParseAddressWithEncodingAndAdvance(&cursor, cie->personalityEncoding & 0x7F);
                    if (cie->personalityFunction == kZVZDwarfErrorValue) {
                        ZVZSDKLOG_WARN("Error: Found an invalid start address\n");
                        return false;
                    }
                    break;
                case 'R':
                    cie->pointerEncoding = ZVZParseUint8AndAdvance(&cursor);
                    break;
                case 'S':
                    cie->signalFrame = true;
                    break;
                default:
                    ZVZSDKLOG_WARN("Error: Unhandled augmentation string entry %c\n", *letter);
                    return false;
            }
            // Each letter's operands must stay within the announced data.
            if (cursor.overrun || cursor.at > dataEnd) return false;
        }
        // Data beyond the letters this reader knows is skipped, as its length announces.
        cursor.address += uintptr_t(dataEnd - cursor.at);
        cursor.at = dataEnd;
    }
    // The instructions run to the end of the copied record, including any trailing padding.
    cie->instructions.start = cursor.at;
    cie->instructions.length = uint64_t(cursor.end - cursor.at);
    cie->instructions.address = cursor.address;
    return true;
}

bool ZVZDwarfParseFDERecord(ZVZDwarfFDERecord* fde, bool parseCIE, ZVZDwarfCIERecord* cie,
                            uintptr_t address) {
    if (!fde || !cie) return false;
    std::memset(fde, 0, offsetof(ZVZDwarfFDERecord, bytes));
    size_t copied = ZVZDwarfParseCopyRecord(address, fde->bytes, sizeof(fde->bytes));
    if (copied == 0) return false;
    fde->address = address;
    ZVZDwarfCursor cursor = ZVZDwarfCursorMake(fde->bytes, copied, address);
    fde->length = ZVZParseRecordLengthAndAdvance(&cursor);
    if (fde->length == 0) {
        ZVZSDKLOG_WARN("Error: FDE has zero length\n");
        return false;
    }
    // The CIE pointer is relative to its own field: with the field at 0x2010 and offset 0x10, the
    // CIE is at 0x2000. An offset of 0 is refused, and an offset larger than the field's address
    // would wrap.
    uintptr_t ciePointerAddress = cursor.address;
    fde->cieOffset = ZVZParseUint32AndAdvance(&cursor);
    if (fde->cieOffset == 0 || cursor.overrun) {
        ZVZSDKLOG_WARN("Error: CIE offset invalid\n");
        return false;
    }
    if (parseCIE) {
        if (fde->cieOffset > ciePointerAddress ||
            !ZVZDwarfParseCIERecord(cie, ciePointerAddress - fde->cieOffset)) {
            ZVZSDKLOG_WARN("Error: Unable to parse CIE record\n");
            return false;
        }
    }
    // This check applies both to a freshly parsed CIE and to one the caller supplied.
    if (cie->length == 0 || (cie->version != 1 && cie->version != 3)) {
        ZVZSDKLOG_WARN("Error: CIE invalid\n");
        return false;
    }
    fde->startAddress = ZVZParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding);
    if (fde->startAddress == kZVZDwarfErrorValue) {
        ZVZSDKLOG_WARN("Error: Found an invalid start address\n");
        return false;
    }
    // The range is a length, so only the format nibble is used: no pc-relative, data-relative or
    // indirect application.
    fde->rangeSize = ZVZParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding & 0x0F);
    if (fde->rangeSize == kZVZDwarfErrorValue) {
        ZVZSDKLOG_WARN("Error: Found an invalid address range\n");
        return false;
    }
    // The FDE's augmentation data is skipped unread. A length past the end marks overrun, which is
    // caught below.
    if (cie->augmentation && cie->augmentation[0] == 'z') {
        uint64_t dataLength = ZVZParseULEB128AndAdvance(&cursor);
        ZVZDwarfCursorSkip(&cursor, dataLength);
    }
    if (cursor.overrun) return false;
    fde->instructions.start = cursor.at;
    fde->instructions.length = uint64_t(cursor.end - cursor.at);
    fde->instructions.address = cursor.address;
    return true;
}

bool ZVZDwarfParseCFIFromFDERecordOffset(ZVZDwarfCFIRecord* record, uintptr_t ehFrame, uint64_t offset) {
    if (!record || ehFrame == 0 || offset == 0) return false;
    uintptr_t address = ehFrame + offset;
    // Refuses an offset that would wrap the address around.
    if (address < ehFrame) return false;
    return ZVZDwarfParseFDERecord(&record->fde, true, &record->cie, address);
}

// Comparing through the subtraction avoids overflow in startAddress + rangeSize. With start 0x1000
// and range 0x20, 0x101F is inside and 0x1020 is not.
bool ZVZDwarfFDEContains(const ZVZDwarfFDERecord* fde, uint64_t address) {
    return fde && address >= fde->startAddress && address - fde->startAddress < fde->rangeSize;
}
