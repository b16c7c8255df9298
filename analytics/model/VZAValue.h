#pragma once
// VZAValue — the tagged value of an event parameter or user property: a double (type 0),
// a signed 64-bit integer (1), a string (2) or an array (3) of item dictionaries. It never
// changes after it is made. Two values are equal only when their types and contents are:
// the int64 1 and the double 1.0 differ, and so do the string "1" and the int64 1.
//
// VZAObject is what a parameter dictionary may hold before it is checked: a plain value as
// the application gave it, or a VZAValue. VZAParameters keeps its entries in insertion
// order (setting an existing name keeps its place), so one event always encodes alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Value.h"

class VZAValue {
  public:
    enum Type : int64_t { Double = 0, Int64 = 1, String = 2, Array = 3 };

    explicit VZAValue(double value) : type_(Double), value_(value) {}
    explicit VZAValue(int64_t value) : type_(Int64), value_(value) {}
    explicit VZAValue(int value) : VZAValue(static_cast<int64_t>(value)) {}
    explicit VZAValue(const char* value) : VZAValue(std::string(value)) {}
    explicit VZAValue(std::string value) : type_(String), value_(std::move(value)) {}
    explicit VZAValue(fnd::Array items) : type_(Array), value_(std::move(items)) {}
    // Stores both as given (the designated form; the caller keeps them consistent).
    VZAValue(Type type, fnd::Value value) : type_(type), value_(std::move(value)) {}

    // A string becomes a string value; a number a double when it is a floating-point number,
    // else an int64 (so true is 1); an array an array value only when allowed. Null logs
    // 35000, anything else 35001 (level 0) and answers nullopt.
    static std::optional<VZAValue> valueFromObject(const fnd::Value& object, bool allowArray = false);

    Type valueType() const { return type_; }
    bool isDouble() const { return type_ == Double; }
    bool isInt64() const { return type_ == Int64; }
    bool isString() const { return type_ == String; }
    bool isArray() const { return type_ == Array; }
    double doubleValue() const { return isDouble() ? value_.doubleValue() : 0.0; }
    int64_t int64Value() const { return isInt64() ? value_.integerValue() : 0; }
    // Empty unless a string / an array; see the type tests.
    const std::string& stringValue() const { return value_.string(); }
    const fnd::Array& arrayValue() const { return value_.array(); }
    const fnd::Value& boxed() const { return value_; }

    std::string description() const;
    bool operator==(const VZAValue& other) const { return type_ == other.type_ && value_ == other.value_; }
    // (type x 31) XOR the boxed value's hash.
    size_t hash() const { return (static_cast<size_t>(type_) * 31) ^ value_.hash(); }

  private:
    Type type_;
    fnd::Value value_;
};

template <>
struct std::hash<VZAValue> {
    size_t operator()(const VZAValue& v) const { return v.hash(); }
};

using VZAObject = std::variant<fnd::Value, VZAValue>;

// The value as a VZAValue when it is one.
inline const VZAValue* VZAObjectValue(const VZAObject& object) {
    return std::get_if<VZAValue>(&object);
}
// The plain form: a VZAValue's boxed value, or the plain value itself.
const fnd::Value& VZAObjectPlain(const VZAObject& object);
// The class name shown in logs and error values ("VZAValue", "NSString", "NSNumber", ...).
std::string VZAObjectClassName(const VZAObject& object);

class VZAParameters {
  public:
    using Entry = std::pair<std::string, VZAObject>;
    VZAParameters() = default;
    VZAParameters(std::initializer_list<Entry> entries);
    // Every entry of a plain dictionary as a plain object.
    static VZAParameters fromDictionary(const fnd::Dictionary& dictionary);

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    const VZAObject* find(std::string_view name) const;
    // The entry as a VZAValue, or null when absent or plain.
    const VZAValue* value(std::string_view name) const;
    void set(std::string name, VZAObject object);
    void set(std::string name, VZAValue value) { set(std::move(name), VZAObject(std::move(value))); }
    bool remove(std::string_view name);
    std::vector<std::string> names() const;
    const std::vector<Entry>& entries() const { return entries_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    // The plain dictionary (VZAValues as their boxed values), for array items and storage.
    fnd::Dictionary toDictionary() const;

    bool operator==(const VZAParameters& other) const;  // order-insensitive

  private:
    std::vector<Entry> entries_;
};
