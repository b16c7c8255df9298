#pragma once
// fnd::Value — the property-list value every layer exchanges: null, bool, signed and
// unsigned 64-bit integers, double, UTF-8 string, bytes, date, array and ordered
// dictionary. Numbers keep their kind (a bool stays a bool, an unsigned stays unsigned)
// so that archives, plists and JSON write back exactly what was read. Arrays and
// dictionaries are shared copy-on-write: copying a Value is cheap.

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Date.h"

namespace fnd {

using Data = std::vector<uint8_t>;

class Value;
class Object;

// An insertion-ordered string-keyed map. Setting an existing key keeps its position.
//
// Beside its values it may hold object references (a notification's user info naming the
// object it is about): kept alive by the dictionary, compared by identity, and invisible
// to everything that reads values (size, keys, iteration, lookup, and so archives,
// property lists and JSON, which never write them).
class Dictionary {
public:
    using Entry = std::pair<std::string, Value>;
    Dictionary() = default;
    Dictionary(std::initializer_list<Entry> entries);

    size_t size() const;
    bool empty() const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // The value under key, or null when absent.
    const Value& operator[](std::string_view key) const;
    void set(std::string key, Value value);
    bool remove(std::string_view key);
    void clear();
    std::vector<std::string> keys() const;

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const std::vector<Entry>& entries() const { return entries_; }

    bool operator==(const Dictionary& other) const;  // order-insensitive, like the platform

    // Object references by key (null removes one); null when none is held under the key.
    void setObject(std::string key, std::shared_ptr<Object> object);
    std::shared_ptr<Object> object(std::string_view key) const;
    template <class T>
    std::shared_ptr<T> objectAs(std::string_view key) const {
        return std::dynamic_pointer_cast<T>(object(key));
    }

private:
    void reindex();
    std::vector<std::pair<std::string, std::shared_ptr<Object>>> objects_;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;
};

using Array = std::vector<Value>;

class Value {
public:
    enum class Kind { Null, Bool, Int, UInt, Double, String, Data, Date, Array, Dictionary };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               std::is_signed_v<T>, int> = 0>
    Value(T i) : v_(static_cast<int64_t>(i)) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               std::is_unsigned_v<T>, int> = 0>
    Value(T u) : v_(static_cast<uint64_t>(u)) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(static_cast<double>(f)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(fnd::Data d) : v_(std::move(d)) {}
    Value(fnd::Date d) : v_(d) {}
    Value(fnd::Array a) : v_(std::make_shared<fnd::Array>(std::move(a))) {}
    Value(fnd::Dictionary d) : v_(std::make_shared<fnd::Dictionary>(std::move(d))) {}

    static Value array(std::initializer_list<Value> items) { return Value(fnd::Array(items)); }
    static Value dictionary(std::initializer_list<Dictionary::Entry> entries) {
        return Value(fnd::Dictionary(entries));
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    static const char* kindName(Kind k);
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInteger() const { return kind() == Kind::Int || kind() == Kind::UInt; }
    bool isNumber() const { return kind() >= Kind::Bool && kind() <= Kind::Double; }
    bool isString() const { return kind() == Kind::String; }
    bool isData() const { return kind() == Kind::Data; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }

    // Conversions with the platform's rules: numbers convert between kinds (doubles
    // truncate toward zero); strings are parsed from their start, skipping leading
    // white space, and give 0 / false when they hold no number. boolValue of a string
    // is true for a leading 'Y', 'y', 'T', 't' or a non-zero digit.
    bool boolValue() const;
    int64_t integerValue() const;
    uint64_t unsignedValue() const;
    double doubleValue() const;
    // The string for strings, the decimal text for numbers, "" otherwise.
    std::string stringValue() const;

    // Typed access. The reference accessors answer an empty value of the kind when
    // the Value holds another kind; the optional ones answer nullopt.
    const std::string& string() const;
    const fnd::Data& data() const;
    fnd::Date date() const;
    const fnd::Array& array() const;
    const fnd::Dictionary& dictionary() const;
    std::optional<std::string> optString() const;
    std::optional<int64_t> optInteger() const;  // numbers only, no string parsing
    std::optional<double> optDouble() const;    // numbers only

    // Mutable access to a container, converting a non-container Value into an empty one.
    fnd::Array& mutableArray();
    fnd::Dictionary& mutableDictionary();

    // Dictionary lookup (null when absent or when this is no dictionary).
    const Value& operator[](std::string_view key) const;
    // Array element (null when out of range or when this is no array).
    const Value& operator[](size_t index) const;
    const Value& at(size_t index) const { return (*this)[index]; }
    size_t count() const;  // elements of an array or dictionary, 0 otherwise

    // Numbers compare by value across kinds (1 == 1.0 == true), like the platform's
    // numbers; everything else compares by kind and content.
    bool operator==(const Value& other) const;
    size_t hash() const;

    // An old-style property-list rendering, for logs and messages.
    std::string description() const;

private:
    void describe(std::string& out, int indent) const;
    using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, fnd::Data,
                                 fnd::Date, std::shared_ptr<fnd::Array>, std::shared_ptr<fnd::Dictionary>>;
    Storage v_;
};

const Value& nullValue();

// Defined here, where Value is complete, as some compilers instantiate the entry type early.
inline size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }

}  // namespace fnd

template <>
struct std::hash<fnd::Value> {
    size_t operator()(const fnd::Value& v) const { return v.hash(); }
};
