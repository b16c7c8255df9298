#pragma once
// The slot-indexed accessors: everything in analytics reads and writes message fields
// through these functions, naming a field by its slot index (VZAPBSlot::<Message>).
//
// What a caller may rely on:
// - No accessor throws or returns an error. A getter that cannot answer gives its unset
//   result (false, 0, 0.0, nothing, null); a setter that cannot act leaves the message
//   unchanged (NanoSetArray: the field emptied, never partly filled).
// - An object without a record logs "ProtocolBuffer message hasn't been initialized. ..."
//   to the system log; a field whose kind does not fit the accessor logs
//   "<Nano/Failure> Field type isn't ... Message: <name>, field ID: <slot>"; a kind
//   mismatch never converts (NanoGetInt32 on an int64 field gives 0). A slot outside the
//   message is refused the same way, with "field index is out of range".
// - Repeated fields always count as present, possibly empty.
// - Strings are returned only when they are valid UTF-8; other bytes stay in the message
//   and are encoded unchanged.
// - Messages handed out (NanoGetMessage, NanoGetArray) are deep copies: change one and
//   write it back with NanoSetMessage / NanoSetArray to change the parent. Messages handed
//   in are copied too, and must be of the field's message type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "analytics/messages/NANOMessageBase.h"
#include "platform/foundation/Value.h"

// One element of a repeated field as the array accessors hand it over: a value (numbers
// keep their kind; strings; data for bytes) or a message wrapper.
using NanoObject = std::variant<fnd::Value, std::shared_ptr<NANOMessageBase>>;
using NanoObjectArray = std::vector<NanoObject>;

bool NanoHasField(const NANOMessageBase* object, int slot);
void NanoClearField(NANOMessageBase* object, int slot);

bool NanoGetBool(const NANOMessageBase* object, int slot);
void NanoSetBool(NANOMessageBase* object, int slot, bool value);
// enum, int32 and uint32 fields (the low 32 bits of the value).
int32_t NanoGetInt32(const NANOMessageBase* object, int slot);
void NanoSetInt32(NANOMessageBase* object, int slot, int32_t value);
// int64 and uint64 fields.
int64_t NanoGetInt64(const NANOMessageBase* object, int slot);
void NanoSetInt64(NANOMessageBase* object, int slot, int64_t value);
double NanoGetDouble(const NANOMessageBase* object, int slot);
void NanoSetDouble(NANOMessageBase* object, int slot, double value);

// Nothing when the field is absent, holds no bytes, or its bytes are not UTF-8.
std::optional<std::string> NanoGetString(const NANOMessageBase* object, int slot);
// A null value clears the field; a string sets it; any other value leaves the field
// present without bytes (it then reads as nothing and the message does not encode until
// the field is set again or cleared).
void NanoSetString(NANOMessageBase* object, int slot, const fnd::Value& value);

// A deep copy of the submessage made by wrapperClass, or null when the field is absent.
std::unique_ptr<NANOMessageBase> NanoGetMessage(const NANOMessageBase* object, int slot,
                                                NanoWrapperClass wrapperClass);
template <class Wrapper>
std::unique_ptr<Wrapper> NanoGetMessage(const NANOMessageBase* object, int slot) {
    return std::unique_ptr<Wrapper>(
        static_cast<Wrapper*>(NanoGetMessage(object, slot, &Wrapper::wrapperClass).release()));
}
// Replaces the field by a deep copy of message; a null message clears the field.
void NanoSetMessage(NANOMessageBase* object, int slot, const NANOMessageBase* message);

// The elements, in order; message elements are made by wrapperClass. Nothing when the
// field is not repeated.
std::optional<NanoObjectArray> NanoGetArray(const NANOMessageBase* object, int slot,
                                            NanoWrapperClass wrapperClass = nullptr);
// The number of elements of a repeated field, without copying them; 0 when the field is
// not repeated.
size_t NanoGetArrayCount(const NANOMessageBase* object, int slot);
// The message elements, each copied once, made by wrapperClass; empty when the field is
// not a repeated message field.
std::vector<std::unique_ptr<NANOMessageBase>> NanoGetMessages(const NANOMessageBase* object, int slot,
                                                              NanoWrapperClass wrapperClass);
template <class Wrapper>
std::vector<std::unique_ptr<Wrapper>> NanoGetMessageArray(const NANOMessageBase* object, int slot) {
    std::vector<std::unique_ptr<Wrapper>> out;
    for (auto& message : NanoGetMessages(object, slot, &Wrapper::wrapperClass))
        out.emplace_back(static_cast<Wrapper*>(message.release()));
    return out;
}
// Replaces all elements; null empties the field. An element of the wrong kind logs
// "<ERROR> Invalid object type. ..." and leaves the field empty.
void NanoSetArray(NANOMessageBase* object, int slot, const NanoObjectArray* array);
inline void NanoSetArray(NANOMessageBase* object, int slot, const NanoObjectArray& array) {
    NanoSetArray(object, slot, &array);
}

// Fills a string or bytes record from a value: null gives true and changes nothing; a
// value of another kind gives false; otherwise the record takes a copy of the bytes.
bool NanoStringFromValue(const fnd::Value& value, NanoBytes* record);
bool NanoBytesFromData(const fnd::Value& value, NanoBytes* record);
