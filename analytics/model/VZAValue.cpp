/*
 * Turns plain values into tagged VZAValues, names them for logs, and keeps event parameters as an
 * insertion-ordered vector of name and object pairs. Lookups scan the vector, set() replaces a
 * value in place, and toDictionary() flattens every VZAValue to its boxed form. Equality ignores
 * order, but a plain object never equals a VZAValue.
 */
#include "analytics/model/VZAValue.h"

#include <algorithm>

#include "analytics/engine/VZAMonitor.h"

// Bool, Int and UInt all go through integerValue(), so true becomes the int64 1. Null returns
// after its own 35000 log and never reaches 35001. Data, Date, Dictionary, and an array when
// arrays are not allowed, all fall through to the 35001 log.
std::optional<VZAValue> VZAValue::valueFromObject(const fnd::Value& object, bool allowArray) {
    using Kind = fnd::Value::Kind;
    switch (object.kind()) {
        case Kind::String:
            return VZAValue(object.string());
        case Kind::Double:
            return VZAValue(object.doubleValue());
        case Kind::Bool:
        case Kind::Int:
        case Kind::UInt:
            return VZAValue(object.integerValue());
        case Kind::Array:
            // With allowArray false the break falls through to the unsupported-value log, not to
            // nullopt directly.
            if (allowArray) return VZAValue(object.array());
            break;
        case Kind::Null:
            VZAMonitor::shared()->logWithLevel(0, 35000, "Cannot create Value type with nil value");
            return std::nullopt;
        default:
            break;
    }
    VZAMonitor::shared()->logWithLevel(0, 35001,
                                       "Cannot create Value type with unsupported value. The Value has "
                                       "to be NSNumber, NSString or NSArray (if "
                                       "supported). Value",
                                       object);
    return std::nullopt;
}

std::string VZAValue::description() const {
    // A string yields its own text; every other type uses the boxed value's description.
    return isString() ? value_.string() : value_.description();
}

const fnd::Value& VZAObjectPlain(const VZAObject& object) {
    // The reference points into the variant, so it stays valid only while the object lives and
    // keeps the same alternative.
    if (auto* value = std::get_if<VZAValue>(&object)) return value->boxed();
    return std::get<fnd::Value>(object);
}

// Only the kinds listed get their own name; Bool, Int, UInt and Double all fall to "NSNumber".
std::string VZAObjectClassName(const VZAObject& object) {
    if (std::holds_alternative<VZAValue>(object)) return "VZAValue";
    using Kind = fnd::Value::Kind;
    switch (std::get<fnd::Value>(object).kind()) {
        case Kind::Null:
            return "NSNull";
        case Kind::String:
            return "NSString";
        case Kind::Data:
            return "NSData";
        case Kind::Date:
            return "NSDate";
        case Kind::Array:
            return "NSArray";
        case Kind::Dictionary:
            return "NSDictionary";
        default:
            return "NSNumber";
    }
}

VZAParameters::VZAParameters(std::initializer_list<Entry> entries) {
    // Going through set() means a repeated name keeps its first position but takes the last value:
    // {a:1, b:2, a:3} ends up as a=3, b=2.
    for (const auto& [name, object] : entries) set(name, object);
}

VZAParameters VZAParameters::fromDictionary(const fnd::Dictionary& dictionary) {
    VZAParameters parameters;
    for (const auto& [name, value] : dictionary) parameters.set(name, VZAObject(value));
    return parameters;
}

const VZAObject* VZAParameters::find(std::string_view name) const {
    // This is a linear scan; set() keeps names unique, so the first match is the only one.
    for (const auto& entry : entries_)
        if (entry.first == name) return &entry.second;
    return nullptr;
}

const VZAValue* VZAParameters::value(std::string_view name) const {
    const VZAObject* object = find(name);
    return object ? VZAObjectValue(*object) : nullptr;
}

void VZAParameters::set(std::string name, VZAObject object) {
    // Replacing in place keeps the entry's original position, which keeps encoding order stable.
    for (auto& entry : entries_) {
        if (entry.first == name) {
            entry.second = std::move(object);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(object));
}

bool VZAParameters::remove(std::string_view name) {
    // Returns false and changes nothing when the name is absent.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

std::vector<std::string> VZAParameters::names() const {
    std::vector<std::string> names;
    for (const auto& entry : entries_) names.push_back(entry.first);
    return names;
}

fnd::Dictionary VZAParameters::toDictionary() const {
    fnd::Dictionary dictionary;
    for (const auto& [name, object] : entries_) dictionary.set(name, VZAObjectPlain(object));
    return dictionary;
}

bool VZAParameters::operator==(const VZAParameters& other) const {
    // Names are unique on both sides, so equal sizes plus every name found means the same set of
    // names. Comparing index() first makes a plain value and a VZAValue with the same content
    // unequal.
    if (size() != other.size()) return false;
    for (const auto& [name, object] : entries_) {
        const VZAObject* theirs = other.find(name);
        if (!theirs || theirs->index() != object.index()) return false;
        if (auto* mine = VZAObjectValue(object)) {
            if (!(*mine == *VZAObjectValue(*theirs))) return false;
        } else if (!(std::get<fnd::Value>(object) == std::get<fnd::Value>(*theirs))) {
            return false;
        }
    }
    return true;
}
