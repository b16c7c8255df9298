#pragma once
// NanoMessageInfo — one analytics message instance: one storage slot per field in
// declaration order (the slot index every accessor takes), the message's constant kind
// table and its name. The record owns everything its slots hold, submessages included,
// recursively; copying a message is a deep copy (NanoMessageCodec.h).
//
// What a slot holds:
// - nothing (std::monostate): a singular field that is absent;
// - NanoCell: a singular bool, enum, int32, uint32, int64, uint64, float or double. The
//   cell keeps the value's bytes zero-extended to 64 bits (a bool in the first byte, 32-bit
//   kinds and float in the low 32 bits), so signed values keep their bit pattern;
// - NanoBytes: a singular string or bytes field. A record without bytes is present but
//   holds no value (NanoHasField says yes, NanoGetString gives none, encoding fails);
// - a submessage's own record;
// - NanoArray: a repeated field of any type. Made when the record is initialised and kept
//   for its whole life, so a repeated field always counts as present.
//
// The low-level setters below are what the codec and the accessors store values with; a
// null destination prints an "<ERROR> ..." line on standard output and changes nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "analytics/messages/NanoMessageType.h"

struct NanoMessageInfo;

using NanoCell = uint64_t;

struct NanoBytes {
    bool hasBytes = false;
    std::string bytes;
};

using NanoElement = std::variant<NanoCell, NanoBytes, std::unique_ptr<NanoMessageInfo>>;

struct NanoArray {
    uint32_t cursor = 0;  // the next element a decoder fills
    std::vector<NanoElement> elements;
};

using NanoSlot =
    std::variant<std::monostate, NanoCell, NanoBytes, std::unique_ptr<NanoMessageInfo>, NanoArray>;

struct NanoMessageInfo {
    std::vector<NanoSlot> slots;  // empty until initialised
    const int32_t* kinds = nullptr;
    const char* name = nullptr;
    const NanoMessageType* type = nullptr;

    bool initialized() const { return !slots.empty() && kinds != nullptr; }
};

// Low-level setters and releases.
void NanoArrayReset(NanoArray* array);   // drops the elements, zeroes the cursor
void NanoStringFree(NanoBytes* record);  // drops the bytes: the record holds no value
void NanoSlotSetBool(NanoSlot* slot, bool value);
void NanoSlotSetUInt32(NanoSlot* slot, uint32_t value);
void NanoSlotSetUInt64(NanoSlot* slot, uint64_t value);
void NanoSlotSetFloat(NanoSlot* slot, float value);
void NanoSlotSetDouble(NanoSlot* slot, double value);
void NanoSlotSetString(NanoSlot* slot, const void* bytes, size_t length);

// The same setters for an element of a repeated field.
void NanoElementSetBool(NanoElement* element, bool value);
void NanoElementSetUInt32(NanoElement* element, uint32_t value);
void NanoElementSetUInt64(NanoElement* element, uint64_t value);
void NanoElementSetFloat(NanoElement* element, float value);
void NanoElementSetDouble(NanoElement* element, double value);

// Reading a cell back.
inline bool NanoCellBool(NanoCell cell) {
    return (cell & 0xff) != 0;
}
inline uint32_t NanoCellUInt32(NanoCell cell) {
    return static_cast<uint32_t>(cell);
}
float NanoCellFloat(NanoCell cell);
double NanoCellDouble(NanoCell cell);
