#pragma once
// The constant description of one analytics wire message, as the message layer reads it:
// its name, its fields in slot order (tag, kind word, name, element or submessage type),
// nanopb's descriptor and structure size, and the slot of each field in nanopb's field
// order. One instance per message, written by nano_tables.py into NanoMessageTables.cpp;
// they never change and are never freed.

#include <cstddef>
#include <cstdint>

struct pb_msgdesc_s;

// The kind word of a field: exactly one label bit ORed with exactly one type bit.
enum NanoFieldKind : int32_t {
    kNanoKindOptional = 0x2,
    kNanoKindRepeated = 0x8,
    kNanoKindBool = 0x20,
    kNanoKindEnum = 0x40,
    kNanoKindInt32 = 0x80,
    kNanoKindUInt32 = 0x100,
    kNanoKindInt64 = 0x200,
    kNanoKindUInt64 = 0x400,
    kNanoKindFloat = 0x800,
    kNanoKindDouble = 0x1000,
    kNanoKindString = 0x2000,
    kNanoKindMessage = 0x4000,
    kNanoKindBytes = 0x8000,
};

// Messages nest at most this many levels (the top-level message is level 1): deeper input
// is refused by the decoder and deeper records by the encoder, so neither recursion can
// exhaust the stack.
inline constexpr int kNanoMaxMessageDepth = 100;

struct NanoMessageType;

struct NanoFieldInfo {
    int tag;
    int32_t kind;
    const char* name;
    const NanoMessageType* messageType;  // submessage or element type; null for other kinds
};

struct NanoMessageType {
    const char* name;
    int fieldCount;
    const NanoFieldInfo* fields;  // slot order
    const int32_t* kinds;         // slot order, the same words as fields[i].kind
    const pb_msgdesc_s* descriptor;
    size_t structSize;
    const uint8_t* slotsInTagOrder;  // nanopb's field index -> slot
};
