/*
 * Implements slot-indexed field access for nano messages. Every getter and setter first asks
 * nanoAccessorsField for the slot. It checks that the object has an initialised record, that the
 * slot lies below the type's field count, and that the field's kind bits pass the accessor's kind
 * test; otherwise it logs why and answers null. Scalars then live in a NanoCell inside the slot,
 * strings and bytes in a NanoBytes record, singular messages in an owned NanoMessageInfo, and
 * repeated fields in a NanoArray whose elements are converted to and from NanoObject values one at
 * a time. Message wrappers are built only through a caller-supplied wrapperClass, and messages
 * handed in are stored as copies made by copyMessageInfo.
 */
#include "analytics/messages/NanoAccessors.h"

#include <cmath>
#include <limits>

#include "analytics/messages/NanoLog.h"
#include "platform/foundation/Utf8.h"

namespace {

// Ends in a space because callers append the operation name straight after it, giving lines such
// as "... initialized. GetInt64 can't be performed".
constexpr const char* kNanoAccessorsNotInitialized = "ProtocolBuffer message hasn't been initialized. ";

// The category an accessor demands of a field; nanoAccessorsField passes it to
// nanoAccessorsKindFits and, on a mismatch, to nanoAccessorsKindText for the log line.
enum class NanoAccessorsKind { Any, Bool, Int32, Int64, Double, String, Message, Repeated };

// Tests the field's kind bits against the category. Int32 and Int64 accept any of their mask bits
// but refuse a field carrying kNanoKindRepeated. The other scalar categories require an exact
// masked pattern, so a repeated field of that type never passes a scalar accessor.
bool nanoAccessorsKindFits(NanoAccessorsKind test, int32_t kind) {
    switch (test) {
        case NanoAccessorsKind::Any:
            return true;
        case NanoAccessorsKind::Bool:
            return (kind & 0x28) == 0x20;
        case NanoAccessorsKind::Int32:
            return (kind & 0x1c0) != 0 && (kind & kNanoKindRepeated) == 0;
        case NanoAccessorsKind::Int64:
            return (kind & 0x600) != 0 && (kind & kNanoKindRepeated) == 0;
        case NanoAccessorsKind::Double:
            return (kind & 0x1008) == 0x1000;
        case NanoAccessorsKind::String:
            return (kind & 0x2008) == 0x2000;
        case NanoAccessorsKind::Message:
            return (kind & 0x4008) == 0x4000;
        case NanoAccessorsKind::Repeated:
            return (kind & kNanoKindRepeated) != 0;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// Texts match the log lines the tests expect word for word. Any, and any unlisted value, falls
// through to the generic text.
const char* nanoAccessorsKindText(NanoAccessorsKind test) {
    switch (test) {
        case NanoAccessorsKind::Bool:
            return "<Nano/Failure> Field type isn't a scalar BOOL.";
        case NanoAccessorsKind::Int32:
            return "<Nano/Failure> Field type isn't a scalar INT32.";
        case NanoAccessorsKind::Int64:
            return "<Nano/Failure> Field type isn't a scalar INT64.";
        case NanoAccessorsKind::Double:
            return "<Nano/Failure> Field type isn't a scalar DOUBLE.";
        case NanoAccessorsKind::String:
            return "<Nano/Failure> Field type isn't a scalar STRING.";
        case NanoAccessorsKind::Message:
            return "<Nano/Failure> Field type isn't a scalar MESSAGE.";
        case NanoAccessorsKind::Repeated:
            return "<Nano/Failure> Field type isn't REPEATED.";
        case NanoAccessorsKind::Any:
            break;
    }
    return "<Nano/Failure> Field type doesn't fit.";
}

// The record and the field's slot when the object is initialised, the slot is inside the
// message and its kind passes the test; else logs why and answers null.
NanoSlot* nanoAccessorsField(const NANOMessageBase* object, int slot, NanoAccessorsKind test,
                             const char* operation) {
    // The non-const messageInfo overload is reached through const_cast, so getters and setters
    // share this one lookup and getters get a mutable slot. The checks run in order: an
    // uninitialised record is reported before a bad slot, and a bad slot before a kind mismatch.
    // Each failure logs exactly one line.
    NanoMessageInfo* info = object ? const_cast<NANOMessageBase*>(object)->messageInfo() : nullptr;
    if (!info || !info->initialized() || !info->type) {
        NanoLogf("%s%s can't be performed", kNanoAccessorsNotInitialized, operation);
        return nullptr;
    }
    // Slot must be in [0, fieldCount); a negative slot is refused here before it can index kinds
    // or slots.
    if (slot < 0 || slot >= info->type->fieldCount) {
        NanoLogf("<Nano/Failure> Field index is out of range. Message: %s, field ID: %d", info->name, slot);
        return nullptr;
    }
    if (!nanoAccessorsKindFits(test, info->kinds[slot])) {
        NanoLogf("%s Message: %s, field ID: %d", nanoAccessorsKindText(test), info->name, slot);
        return nullptr;
    }
    return &info->slots[static_cast<size_t>(slot)];
}

// Narrows the slot to its NanoCell alternative. An unset scalar slot holding another alternative
// yields null, so getters answer their unset result without logging.
const NanoCell* nanoAccessorsCell(const NANOMessageBase* object, int slot, NanoAccessorsKind test,
                                  const char* operation) {
    NanoSlot* field = nanoAccessorsField(object, slot, test, operation);
    return field ? std::get_if<NanoCell>(field) : nullptr;
}

// The value of a number as the platform's long long conversion gives it (doubles
// truncate, saturating at the ends of the range; NaN gives 0).
int64_t nanoAccessorsLongLong(const fnd::Value& value) {
    // Conversion examples: 3.9 gives 3, -3.9 gives -3, 1e20 gives INT64_MAX, NaN gives 0. The
    // clamps matter because casting a double outside int64's range is undefined behaviour. The
    // upper literal rounds to 2^63 as a double, so the test catches every value that cannot fit.
    switch (value.kind()) {
        case fnd::Value::Kind::Bool:
            return value.boolValue() ? 1 : 0;
        case fnd::Value::Kind::UInt:
            return static_cast<int64_t>(value.unsignedValue());
        case fnd::Value::Kind::Double: {
            double d = value.doubleValue();
            if (std::isnan(d)) return 0;
            if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
            if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
            return static_cast<int64_t>(d);
        }
        default:
            return value.integerValue();
    }
}

// Names the element's kind for error lines. A value gives its kind name (the tests see "string"
// and "integer"), a message gives its class name, and an empty shared_ptr gives "(null)".
std::string nanoAccessorsClassName(const NanoObject& object) {
    if (auto* value = std::get_if<fnd::Value>(&object)) return fnd::Value::kindName(value->kind());
    auto& message = std::get<std::shared_ptr<NANOMessageBase>>(object);
    return message ? message->className() : "(null)";
}

// Returns nothing for a record without bytes or with bytes that are not valid UTF-8; otherwise it
// returns a copy of the bytes, which are left untouched in the message.
std::optional<std::string> nanoAccessorsUtf8(const NanoBytes& record) {
    if (!record.hasBytes || !fnd::utf8::isValid(record.bytes)) return std::nullopt;
    return record.bytes;
}

// Only a value whose isNumber holds counts as a number; strings, data and messages all give null.
const fnd::Value* nanoAccessorsNumber(const NanoObject& object) {
    auto* value = std::get_if<fnd::Value>(&object);
    return value && value->isNumber() ? value : nullptr;
}

// Converts one element of NanoSetArray by the field's kind; false after logging why.
bool nanoAccessorsSetElement(const NanoObject& object, int32_t kind, const NanoMessageType* elementType,
                             NanoElement* element) {
    // Every failure logs the element's class or kind name through the format's single %s and
    // returns false, so NanoSetArray can abandon the whole array.
    auto fail = [&](const char* text) {
        NanoLogf(text, nanoAccessorsClassName(object).c_str());
        return false;
    };
    // Branches are tried in this order, so a kind with several type bits takes the first that
    // matches.
    if (kind & kNanoKindBool) {
        auto* number = nanoAccessorsNumber(object);
        if (!number) return fail("<ERROR> Invalid object type. Boolean fields expect NSNumber. Type: %s");
        NanoElementSetBool(element, number->boolValue());
    } else if (kind & (kNanoKindInt32 | kNanoKindUInt32)) {
        auto* number = nanoAccessorsNumber(object);
        if (!number) return fail("<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: %s");
        // Truncates to the low 32 bits: -1 becomes 0xFFFFFFFF and 2^32 + 5 becomes 5. Signed and
        // unsigned 32-bit fields share this storage.
        NanoElementSetUInt32(element, static_cast<uint32_t>(nanoAccessorsLongLong(*number)));
    } else if (kind & (kNanoKindInt64 | kNanoKindUInt64)) {
        auto* number = nanoAccessorsNumber(object);
        if (!number) return fail("<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: %s");
        // Unsigned values pass through unchanged, so ~0 keeps every bit. Doubles go through
        // nanoAccessorsLongLong, so 1e20 is stored as INT64_MAX.
        NanoElementSetUInt64(
            element, static_cast<uint64_t>(number->kind() == fnd::Value::Kind::UInt
                                               ? number->unsignedValue()
                                               : static_cast<uint64_t>(nanoAccessorsLongLong(*number))));
    } else if (kind & kNanoKindFloat) {
        auto* number = nanoAccessorsNumber(object);
        if (!number) return fail("<ERROR> Invalid object type. Float fields expect NSNumber. Type: %s");
        NanoElementSetFloat(element, static_cast<float>(number->doubleValue()));
    } else if (kind & kNanoKindDouble) {
        auto* number = nanoAccessorsNumber(object);
        if (!number) return fail("<ERROR> Invalid object type. Double fields expect NSNumber. Type: %s");
        NanoElementSetDouble(element, number->doubleValue());
    } else if (kind & kNanoKindEnum) {
        auto* number = nanoAccessorsNumber(object);
        if (!number) return fail("<ERROR> Invalid object type. Enum fields expect NSNumber. Type: %s");
        NanoElementSetUInt32(element, static_cast<uint32_t>(nanoAccessorsLongLong(*number)));
    } else if (kind & kNanoKindString) {
        // Only a string value is accepted; the record is built locally and moved into the element
        // only on success.
        auto* value = std::get_if<fnd::Value>(&object);
        NanoBytes record;
        if (!value || !value->isString() || !NanoStringFromValue(*value, &record))
            return fail("<ERROR> Invalid object type. String fields expect NSString. Type: %s");
        *element = std::move(record);
    } else if (kind & kNanoKindBytes) {
        auto* value = std::get_if<fnd::Value>(&object);
        NanoBytes record;
        if (!value || !value->isData() || !NanoBytesFromData(*value, &record))
            return fail("<ERROR> Invalid object type. Bytes fields expect NSData. Type: %s");
        *element = std::move(record);
    } else if (kind & kNanoKindMessage) {
        // An empty shared_ptr or a wrapper without a record is refused like a non-message. The
        // type check then compares the message type's address with the field's element type, so
        // only the identical type object passes.
        auto* message = std::get_if<std::shared_ptr<NANOMessageBase>>(&object);
        if (!message || !*message || !(*message)->messageInfo())
            return fail("<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: %s");
        if (&(*message)->messageType() != elementType) {
            NanoLogf("<ERROR> Invalid message type. Field expects %s. Type: %s", elementType->name,
                     (*message)->className().c_str());
            return false;
        }
        // The element owns its own copy of the record, so later changes to the caller's message do
        // not reach the array. A failed copy returns false without logging.
        std::unique_ptr<NanoMessageInfo> copy;
        if (!(*message)->copyMessageInfo(&copy, (*message)->messageInfo())) return false;
        *element = std::move(copy);
    } else {
        NanoLogf("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d", kind);
        return false;
    }
    return true;
}

}  // namespace

// Unlike the other accessors this does no kind test, so it works on every field type.
bool NanoHasField(const NANOMessageBase* object, int slot) {
    const NanoMessageInfo* info = object ? object->messageInfo() : nullptr;
    if (!info || !info->initialized()) {
        NanoLogf("%sHasField operation can't be performed. Message name %s", kNanoAccessorsNotInitialized,
                 object ? object->messageID() : "(null)");
        return false;
    }
    if (slot < 0 || slot >= info->type->fieldCount) {
        NanoLogf("<Nano/Failure> Field index is out of range. Message: %s, field ID: %d", info->name, slot);
        return false;
    }
    // Repeated fields always count as present, even with no elements. Any other slot is present
    // unless it still holds monostate.
    if (info->kinds[slot] & kNanoKindRepeated) return true;
    return !std::holds_alternative<std::monostate>(info->slots[static_cast<size_t>(slot)]);
}

// Checks only that the record is initialised before handing the slot to deallocMessageField.
void NanoClearField(NANOMessageBase* object, int slot) {
    NanoMessageInfo* info = object ? object->messageInfo() : nullptr;
    if (!info || !info->initialized()) {
        NanoLogf("%sClearField can't be performed", kNanoAccessorsNotInitialized);
        return;
    }
    object->deallocMessageField(info, slot);
}

// Absent or mismatched fields read as false.
bool NanoGetBool(const NANOMessageBase* object, int slot) {
    const NanoCell* cell = nanoAccessorsCell(object, slot, NanoAccessorsKind::Bool, "GetBool");
    return cell && NanoCellBool(*cell);
}

// Bools share the 32-bit cell storage as 1 or 0.
void NanoSetBool(NANOMessageBase* object, int slot, bool value) {
    if (NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::Bool, "SetBool"))
        NanoSlotSetUInt32(field, value ? 1 : 0);
}

// Reinterprets the stored 32 bits as signed: a stored 0xFFFFFFC4 reads back as -60.
int32_t NanoGetInt32(const NANOMessageBase* object, int slot) {
    const NanoCell* cell = nanoAccessorsCell(object, slot, NanoAccessorsKind::Int32, "GetInt32");
    return cell ? static_cast<int32_t>(NanoCellUInt32(*cell)) : 0;
}

void NanoSetInt32(NANOMessageBase* object, int slot, int32_t value) {
    if (NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::Int32, "SetInt32"))
        NanoSlotSetUInt32(field, static_cast<uint32_t>(value));
}

// INT64_MIN survives because the cell keeps all 64 bits.
int64_t NanoGetInt64(const NANOMessageBase* object, int slot) {
    const NanoCell* cell = nanoAccessorsCell(object, slot, NanoAccessorsKind::Int64, "GetInt64");
    return cell ? static_cast<int64_t>(*cell) : 0;
}

void NanoSetInt64(NANOMessageBase* object, int slot, int64_t value) {
    if (NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::Int64, "SetInt64"))
        NanoSlotSetUInt64(field, static_cast<uint64_t>(value));
}

double NanoGetDouble(const NANOMessageBase* object, int slot) {
    const NanoCell* cell = nanoAccessorsCell(object, slot, NanoAccessorsKind::Double, "GetDouble");
    return cell ? NanoCellDouble(*cell) : 0.0;
}

void NanoSetDouble(NANOMessageBase* object, int slot, double value) {
    if (NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::Double, "SetDouble"))
        NanoSlotSetDouble(field, value);
}

std::optional<std::string> NanoGetString(const NANOMessageBase* object, int slot) {
    NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::String, "GetString");
    auto* record = field ? std::get_if<NanoBytes>(field) : nullptr;
    return record ? nanoAccessorsUtf8(*record) : std::nullopt;
}

// A null value clears the field outright. Otherwise an existing record is freed and reused, or the
// slot is switched to an empty NanoBytes. NanoStringFromValue's result is ignored, so a non-string
// leaves that empty record in place, which HasField reports as present.
void NanoSetString(NANOMessageBase* object, int slot, const fnd::Value& value) {
    NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::String, "SetString");
    if (!field) return;
    if (value.isNull()) {
        NanoClearField(object, slot);
        return;
    }
    if (auto* record = std::get_if<NanoBytes>(field))
        NanoStringFree(record);
    else
        *field = NanoBytes{};
    (void)NanoStringFromValue(value, &std::get<NanoBytes>(*field));
}

// The kind test runs before the wrapperClass check, so a wrong field logs its kind error first. An
// absent submessage answers null without logging.
std::unique_ptr<NANOMessageBase> NanoGetMessage(const NANOMessageBase* object, int slot,
                                                NanoWrapperClass wrapperClass) {
    NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::Message, "GetMessage");
    if (!field) return nullptr;
    if (!wrapperClass) {
        NanoLogf("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s", "(null)");
        return nullptr;
    }
    auto* record = std::get_if<std::unique_ptr<NanoMessageInfo>>(field);
    if (!record || !*record) return nullptr;
    return wrapperClass(record->get());
}

// A null message or one without a record clears the field. A message of another type logs and
// leaves the field unchanged.
void NanoSetMessage(NANOMessageBase* object, int slot, const NANOMessageBase* message) {
    NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::Message, "SetMessage");
    if (!field) return;
    if (!message || !message->messageInfo()) {
        NanoClearField(object, slot);
        return;
    }
    // The field's expected message type is read from the parent's type; nanoAccessorsField has
    // already validated the object and the slot.
    const NanoMessageType* expected = object->messageInfo()->type->fields[slot].messageType;
    if (&message->messageType() != expected) {
        NanoLogf("<ERROR> Invalid message type. Field expects %s. Type: %s", expected->name,
                 message->className().c_str());
        return;
    }
    // Copying before deallocating means a failed copy leaves the old submessage in place.
    std::unique_ptr<NanoMessageInfo> copy;
    if (!message->copyMessageInfo(&copy, message->messageInfo())) return;
    object->deallocMessageField(object->messageInfo(), slot);
    *field = std::move(copy);
}

// Elements that cannot be converted are logged and skipped, so the result can be shorter than the
// stored array. A repeated slot not holding a NanoArray answers nothing.
std::optional<NanoObjectArray> NanoGetArray(const NANOMessageBase* object, int slot,
                                            NanoWrapperClass wrapperClass) {
    NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::Repeated, "GetArray");
    if (!field) return std::nullopt;
    auto* array = std::get_if<NanoArray>(field);
    if (!array) {
        NanoLogf("<ERROR> Repeated field should have been allocated");
        return std::nullopt;
    }
    const int32_t kind = object->messageInfo()->kinds[slot];
    NanoObjectArray out;
    out.reserve(array->elements.size());
    for (const NanoElement& element : array->elements) {
        const NanoCell* cell = std::get_if<NanoCell>(&element);
        const NanoBytes* bytes = std::get_if<NanoBytes>(&element);
        auto* record = std::get_if<std::unique_ptr<NanoMessageInfo>>(&element);
        // When the kind has any bit of the 0x1fe0 mask and the element is not a cell, it is logged
        // and dropped before any branch reads the cell.
        if ((kind & 0x1fe0) && !cell) {
            NanoLogf("<ERROR> Unable to convert NULL data to an ObjC object");
        } else if (kind & kNanoKindBool) {
            out.emplace_back(fnd::Value(NanoCellBool(*cell)));
        } else if (kind & kNanoKindInt32) {
            // Int32 and enum elements come back as signed values, uint32 as unsigned, so the
            // value's kind follows the field's.
            out.emplace_back(fnd::Value(static_cast<int32_t>(NanoCellUInt32(*cell))));
        } else if (kind & kNanoKindUInt32) {
            out.emplace_back(fnd::Value(NanoCellUInt32(*cell)));
        } else if (kind & kNanoKindInt64) {
            out.emplace_back(fnd::Value(static_cast<int64_t>(*cell)));
        } else if (kind & kNanoKindUInt64) {
            out.emplace_back(fnd::Value(static_cast<uint64_t>(*cell)));
        } else if (kind & kNanoKindFloat) {
            out.emplace_back(fnd::Value(NanoCellFloat(*cell)));
        } else if (kind & kNanoKindDouble) {
            out.emplace_back(fnd::Value(NanoCellDouble(*cell)));
        } else if (kind & kNanoKindEnum) {
            out.emplace_back(fnd::Value(static_cast<int32_t>(NanoCellUInt32(*cell))));
        } else if (kind & kNanoKindString) {
            std::optional<std::string> text = bytes ? nanoAccessorsUtf8(*bytes) : std::nullopt;
            if (text)
                out.emplace_back(fnd::Value(std::move(*text)));
            else
                NanoLogf("<ERROR> Unable to convert NULL data to an ObjC object");
        } else if (kind & kNanoKindBytes) {
            // Bytes come back as fnd::Data, and only when the record holds bytes.
            if (bytes && bytes->hasBytes)
                out.emplace_back(fnd::Value(fnd::Data(bytes->bytes.begin(), bytes->bytes.end())));
            else
                NanoLogf("<ERROR> Unable to convert NULL data to an ObjC object");
        } else if (kind & kNanoKindMessage) {
            // Without wrapperClass each message element logs once and is skipped; a wrapper
            // answering null is dropped silently.
            if (!record || !*record) {
                NanoLogf("<ERROR> Unable to convert NULL data to an ObjC object");
            } else if (!wrapperClass) {
                NanoLogf("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s",
                         "(null)");
            } else if (std::unique_ptr<NANOMessageBase> wrapper = wrapperClass(record->get())) {
                out.emplace_back(std::shared_ptr<NANOMessageBase>(std::move(wrapper)));
            }
        } else {
            NanoLogf("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d", kind);
        }
    }
    return out;
}

// Both an empty repeated field and a refused call give 0, so callers cannot tell them apart from
// the count alone.
size_t NanoGetArrayCount(const NANOMessageBase* object, int slot) {
    NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::Repeated, "GetArrayCount");
    auto* array = field ? std::get_if<NanoArray>(field) : nullptr;
    return array ? array->elements.size() : 0;
}

// Logs under the operation name GetArray. A non-message repeated field or a null wrapperClass
// returns an empty vector without any log. Null records and null wrappers are skipped.
std::vector<std::unique_ptr<NANOMessageBase>> NanoGetMessages(const NANOMessageBase* object, int slot,
                                                              NanoWrapperClass wrapperClass) {
    std::vector<std::unique_ptr<NANOMessageBase>> out;
    NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::Repeated, "GetArray");
    auto* array = field ? std::get_if<NanoArray>(field) : nullptr;
    if (!array || !wrapperClass || !(object->messageInfo()->kinds[slot] & kNanoKindMessage)) return out;
    out.reserve(array->elements.size());
    for (const NanoElement& element : array->elements) {
        auto* record = std::get_if<std::unique_ptr<NanoMessageInfo>>(&element);
        if (!record || !*record) continue;
        if (auto wrapper = wrapperClass(record->get())) out.push_back(std::move(wrapper));
    }
    return out;
}

// Refuses a repeated slot that was never given a NanoArray.
void NanoSetArray(NANOMessageBase* object, int slot, const NanoObjectArray* array) {
    NanoSlot* field = nanoAccessorsField(object, slot, NanoAccessorsKind::Repeated, "SetArray");
    if (!field) return;
    if (!std::holds_alternative<NanoArray>(*field)) {
        NanoLogf("<ERROR> Repeated field should have been allocated");
        return;
    }
    NanoMessageInfo* info = object->messageInfo();
    // The field is emptied before conversion, so a null array or any failure leaves it empty
    // rather than holding its old elements.
    object->deallocMessageField(info, slot);
    if (!array) return;
    const int32_t kind = info->kinds[slot];
    const NanoMessageType* elementType = info->type->fields[slot].messageType;
    // Elements are built in a local vector, so a failure at any index discards everything
    // converted so far and the field is never partly filled.
    std::vector<NanoElement> elements(array->size());
    for (size_t i = 0; i < array->size(); ++i) {
        if (!nanoAccessorsSetElement((*array)[i], kind, elementType, &elements[i])) {
            object->deallocMessageField(info, slot);
            return;
        }
    }
    // Needs the slot to still hold a NanoArray after deallocMessageField.
    std::get<NanoArray>(*field).elements = std::move(elements);
}

// Null answers true before record is checked, so a null value with a null record still succeeds
// and changes nothing.
bool NanoStringFromValue(const fnd::Value& value, NanoBytes* record) {
    if (value.isNull()) return true;
    if (!value.isString() || !record) return false;
    record->bytes = value.string();
    record->hasBytes = true;
    return true;
}

// The bytes are copied element by element into the record.
bool NanoBytesFromData(const fnd::Value& value, NanoBytes* record) {
    if (value.isNull()) return true;
    if (!value.isData() || !record) return false;
    record->bytes.assign(value.data().begin(), value.data().end());
    record->hasBytes = true;
    return true;
}
