#pragma once
// Readers of DWARF call-frame information as found in .eh_frame / __eh_frame: LEB128 and
// fixed-size values, pointer encodings, CIE and FDE records.
//
// What a caller may rely on:
// - A record is copied out of the image through validated kernel reads
//   (crashrt::readMemory) before it is parsed, so a stale or truncated image is a failed
//   parse, never a fault; nothing allocates. A record longer than its record's capacity
//   (CIE 512 bytes, FDE 4096) is refused.
// - The cursor readers never read past the cursor's end: a value that would gives 0 and
//   marks the cursor overrun (every parse checks it).
// - ULEB128/SLEB128 read at most 8 bytes (56 bits); a longer value is cut and the cursor
//   stays on its 9th byte. SLEB128 extends the sign from bit 6 of its last byte.
// - Pointer encodings: formats absptr, uleb128, udata2/4/8, sleb128, sdata2/4/8;
//   applications absolute, pc-relative (the value's own address) and data-relative (the
//   cursor's data base, e.g. an .eh_frame_hdr's start); the indirect bit reads the pointer
//   at the computed address. Anything else (or omit for a required value) gives
//   kZVZDwarfErrorValue.
// - CIE augmentations: "z" with "L", "P", "R" and "S" (a signal frame); versions 1 and 3.

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t kZVZDwarfErrorValue = ~uint64_t(0);
inline constexpr size_t kZVZDwarfCIECapacity = 512;
inline constexpr size_t kZVZDwarfFDECapacity = 4096;

// DW_EH_PE values.
inline constexpr uint8_t kZVZDwarfEncodingOmit = 0xFF;
inline constexpr uint8_t kZVZDwarfEncodingPCRelative = 0x10;
inline constexpr uint8_t kZVZDwarfEncodingDataRelative = 0x30;
inline constexpr uint8_t kZVZDwarfEncodingIndirect = 0x80;

// A bounded read position. address is the original (image) address of at, for
// pc-relative values; dataBase the base of data-relative ones (0: none).
struct ZVZDwarfCursor {
    const uint8_t* at;
    const uint8_t* end;
    uintptr_t address;
    uintptr_t dataBase;
    bool overrun;
};

ZVZDwarfCursor ZVZDwarfCursorMake(const uint8_t* at, size_t length, uintptr_t address,
                                  uintptr_t dataBase = 0);
void ZVZDwarfCursorSkip(ZVZDwarfCursor* cursor, uint64_t length);

uint8_t ZVZParseUint8AndAdvance(ZVZDwarfCursor* cursor);
uint16_t ZVZParseUint16AndAdvance(ZVZDwarfCursor* cursor);
uint32_t ZVZParseUint32AndAdvance(ZVZDwarfCursor* cursor);
uint64_t ZVZParseUint64AndAdvance(ZVZDwarfCursor* cursor);
uint64_t ZVZParseULEB128AndAdvance(ZVZDwarfCursor* cursor);
int64_t ZVZParseLEB128AndAdvance(ZVZDwarfCursor* cursor);
// The NUL-terminated string at the cursor (nullptr, cursor overrun, when not terminated
// before the end).
const char* ZVZParseStringAndAdvance(ZVZDwarfCursor* cursor);
uint64_t ZVZParseRecordLengthAndAdvance(ZVZDwarfCursor* cursor);
uint64_t ZVZParseAddressWithEncodingAndAdvance(ZVZDwarfCursor* cursor, uint8_t encoding);

// Instructions of a record: start and length in the record's copy, and where they lie in
// the image.
struct ZVZDwarfInstructions {
    const uint8_t* start;
    uint64_t length;
    uintptr_t address;
};

struct ZVZDwarfCIERecord {
    uint64_t length;
    uint8_t version;
    const char* augmentation;
    uint8_t pointerEncoding;
    uint8_t lsdaEncoding;
    uint8_t personalityEncoding;
    uint64_t personalityFunction;
    uint64_t codeAlignFactor;
    int64_t dataAlignFactor;
    uint64_t returnAddressRegister;
    bool signalFrame;
    ZVZDwarfInstructions instructions;
    uintptr_t address;
    uint8_t bytes[kZVZDwarfCIECapacity];
};

struct ZVZDwarfFDERecord {
    uint64_t length;
    uint32_t cieOffset;
    uint64_t startAddress;
    uint64_t rangeSize;
    ZVZDwarfInstructions instructions;
    uintptr_t address;
    uint8_t bytes[kZVZDwarfFDECapacity];
};

struct ZVZDwarfCFIRecord {
    ZVZDwarfCIERecord cie;
    ZVZDwarfFDERecord fde;
};

// The CIE at address (its length field) in the image.
bool ZVZDwarfParseCIERecord(ZVZDwarfCIERecord* cie, uintptr_t address);
// The FDE at address; with parseCIE, its CIE too (into cie), whose pointer encoding the
// FDE's addresses use; without, cie must already hold it.
bool ZVZDwarfParseFDERecord(ZVZDwarfFDERecord* fde, bool parseCIE, ZVZDwarfCIERecord* cie, uintptr_t address);
// The FDE at ehFrame + offset and its CIE; false for a missing record or section, a 0
// offset or a wrapped address.
bool ZVZDwarfParseCFIFromFDERecordOffset(ZVZDwarfCFIRecord* record, uintptr_t ehFrame, uint64_t offset);
// True when address lies in [startAddress, startAddress + rangeSize).
bool ZVZDwarfFDEContains(const ZVZDwarfFDERecord* fde, uint64_t address);
