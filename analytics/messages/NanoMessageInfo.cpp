/*
 * Setters that write the codec's storage cells, and readers that take float and double back out of
 * a cell. Each setter checks its destination and on null prints an "<ERROR>" line and returns
 * without changing anything. Otherwise it replaces the whole slot or element, whatever it held
 * before, with a new cell or byte record. Floats and doubles are stored as their raw bit patterns,
 * and NanoCellFloat and NanoCellDouble undo that. The two release functions empty an array or byte
 * record and ask for its capacity back.
 */
#include "analytics/messages/NanoMessageInfo.h"

#include <cstring>

#include "analytics/messages/NanoLog.h"

void NanoArrayReset(NanoArray* array) {
    if (!array) {
        NanoPrint("<ERROR> Unable to initialize the array. Array pointer is NULL");
        return;
    }
    array->elements.clear();
    // Zeroing the cursor as well makes a later decode fill the array from its first element.
    array->elements.shrink_to_fit();
    array->cursor = 0;
}

void NanoStringFree(NanoBytes* record) {
    if (!record) {
        NanoPrint("<ERROR> Unable to dealloc string field. String struct is NULL");
        return;
    }
    record->bytes.clear();
    record->bytes.shrink_to_fit();
    record->hasBytes = false;
}

static void nanoMessageInfoStoreCell(NanoSlot* slot, NanoCell cell) {
    *slot = cell;
}

void NanoSlotSetBool(NanoSlot* slot, bool value) {
    if (!slot) return NanoPrint("<ERROR> Unable to set bool. Destination pointer is NULL");
    // A bool is stored as exactly 1 or 0, so NanoCellBool's low-byte test reads it back correctly.
    nanoMessageInfoStoreCell(slot, value ? 1 : 0);
}

void NanoSlotSetUInt32(NanoSlot* slot, uint32_t value) {
    if (!slot) return NanoPrint("<ERROR> Unable to set uint32. Destination pointer is NULL");
    nanoMessageInfoStoreCell(slot, value);
}

void NanoSlotSetUInt64(NanoSlot* slot, uint64_t value) {
    if (!slot) return NanoPrint("<ERROR> Unable to set uint64. Destination pointer is NULL");
    nanoMessageInfoStoreCell(slot, value);
}

static NanoCell nanoMessageInfoFloatCell(float value) {
    uint32_t bits;
    // memcpy copies the bit pattern without breaking aliasing rules. The 32 bits then become the
    // low half of the 64-bit cell, with the high half zero.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

static NanoCell nanoMessageInfoDoubleCell(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void NanoSlotSetFloat(NanoSlot* slot, float value) {
    if (!slot) return NanoPrint("<ERROR> Unable to set float. Destination pointer is NULL");
    nanoMessageInfoStoreCell(slot, nanoMessageInfoFloatCell(value));
}

void NanoSlotSetDouble(NanoSlot* slot, double value) {
    if (!slot) return NanoPrint("<ERROR> Unable to set double. Destination pointer is NULL");
    nanoMessageInfoStoreCell(slot, nanoMessageInfoDoubleCell(value));
}

void NanoSlotSetString(NanoSlot* slot, const void* bytes, size_t length) {
    if (!slot) return NanoPrint("<ERROR> Unable to set string. Destination array is NULL");
    NanoBytes record;
    record.hasBytes = true;
    // Length 0 skips the assign, so bytes is never read. The record is still present (hasBytes
    // true) and encodes as a zero-length string.
    if (length > 0) record.bytes.assign(static_cast<const char*>(bytes), length);
    *slot = std::move(record);
}

void NanoElementSetBool(NanoElement* element, bool value) {
    if (!element) return NanoPrint("<ERROR> Unable to set bool. Destination pointer is NULL");
    *element = NanoCell{value ? 1u : 0u};
}

void NanoElementSetUInt32(NanoElement* element, uint32_t value) {
    if (!element) return NanoPrint("<ERROR> Unable to set uint32. Destination pointer is NULL");
    *element = NanoCell{value};
}

void NanoElementSetUInt64(NanoElement* element, uint64_t value) {
    if (!element) return NanoPrint("<ERROR> Unable to set uint64. Destination pointer is NULL");
    *element = NanoCell{value};
}

void NanoElementSetFloat(NanoElement* element, float value) {
    if (!element) return NanoPrint("<ERROR> Unable to set float. Destination pointer is NULL");
    *element = nanoMessageInfoFloatCell(value);
}

void NanoElementSetDouble(NanoElement* element, double value) {
    if (!element) return NanoPrint("<ERROR> Unable to set double. Destination pointer is NULL");
    *element = nanoMessageInfoDoubleCell(value);
}

float NanoCellFloat(NanoCell cell) {
    // Taking the low 32 bits matches where NanoSlotSetFloat and NanoElementSetFloat put the
    // float's bits.
    uint32_t bits = static_cast<uint32_t>(cell);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double NanoCellDouble(NanoCell cell) {
    double value;
    std::memcpy(&value, &cell, sizeof value);
    return value;
}
