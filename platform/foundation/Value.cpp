/*
 * Implements a variant Value that holds null, bool, signed and unsigned integers, doubles,
 * strings, data, dates, arrays and dictionaries. It also gives lenient conversions between these
 * kinds, equality and hashing that treat numbers of different kinds alike, and an indented text
 * description. Arrays and dictionaries are held through shared_ptr and copied on write by the
 * mutable accessors. Dictionary keeps its entries in insertion order in entries_, with index_
 * mapping each key to its position; objects_ is a separate key-to-Object list that equality
 * compares by pointer. Read accessors return shared empty or null defaults when the kind does not
 * match, so callers always get a valid reference.
 */
#include "platform/foundation/Value.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace fnd {

Date Date::now() {
    using namespace std::chrono;
    // Seconds since the Unix epoch as a double, keeping the fraction of a second, which fromUnix
    // then converts.
    double unix = duration<double>(system_clock::now().time_since_epoch()).count();
    return fromUnix(unix);
}

namespace {

const std::string& kEmptyString() {
    // Allocated once and never deleted, so references handed out by string() stay valid for the
    // rest of the program.
    static const auto* empty = new std::string;
    return *empty;
}
const Data kEmptyData;
const Array kEmptyArray;
const Dictionary kEmptyDictionary;

const char* skipSpace(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    return p;
}

int64_t parseInteger(const std::string& s) {
    const char* p = skipSpace(s.c_str());
    bool negative = false;
    // A sign is taken only right after the leading whitespace; any character that is not a digit
    // ends the number, so "12abc" gives 12 and "" gives 0.
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Saturates like the platform instead of overflowing.
    uint64_t acc = 0;
    // The negative limit is one larger because the magnitude of INT64_MIN, 9223372036854775808,
    // exceeds INT64_MAX by one.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    bool saturated = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (saturated) continue;
        unsigned digit = unsigned(*p - '0');
        // Tests acc*10+digit > limit without overflowing. Example: with acc 922337203685477580 and
        // digit 8, (INT64_MAX-8)/10 is 922337203685477579, so the value saturates; with digit 7 it
        // fits exactly as INT64_MAX.
        if (acc > (limit - digit) / 10) {
            acc = limit;
            saturated = true;
        } else {
            acc = acc * 10 + digit;
        }
    }
    // "-9223372036854775808" reaches the negative limit and must map straight to INT64_MIN, since
    // negating it as int64 would overflow.
    if (negative) return acc == uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             ? std::numeric_limits<int64_t>::min()
                             : -int64_t(acc);
    return int64_t(acc);
}

double parseDouble(const std::string& s) {
    const char* p = skipSpace(s.c_str());
    char* end = nullptr;
    double d = std::strtod(p, &end);
    // Input that strtod cannot convert, such as "abc", gives 0.
    if (end == p) return 0;
    return d;
}

int64_t doubleToInt(double d) {
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, so any double at or above 2^63 saturates instead of
    // overflowing the cast; NaN gives 0 and other values truncate toward zero.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

uint64_t doubleToUInt(double d) {
    // Values of -1 or below go through the signed conversion and wrap, so -1.0 gives
    // 18446744073709551615; NaN and values in (-1, 0] give 0.
    if (std::isnan(d) || d <= 0) return d <= -1 ? static_cast<uint64_t>(doubleToInt(d)) : 0;
    if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

std::string formatDouble(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // Prefer the shortest form that reads back exactly.
    for (int precision = 1; precision <= 17; ++precision) {
        char shortBuf[40];
        std::snprintf(shortBuf, sizeof shortBuf, "%.*g", precision, d);
        if (std::strtod(shortBuf, nullptr) == d) return shortBuf;
    }
    return buf;
}

size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

bool needsQuotes(const std::string& s) {
    if (s.empty()) return true;
    for (unsigned char c : s) {
        // Characters outside this set, including spaces and any byte that isalnum rejects, force
        // quoting; the empty string is always quoted so that it still shows up as "".
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-' || c == '$' || c == ':'))
            return true;
    }
    return false;
}

void appendQuoted(std::string& out, const std::string& s) {
    if (!needsQuotes(s)) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            // Only quote, backslash, newline and tab are escaped; every other byte is copied as
            // is.
            default: out += c;
        }
    }
    out += '"';
}

}  // namespace

// ---- Dictionary

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    // Goes through set, so a repeated key keeps the position where it first appeared and takes the
    // last value given.
    for (const auto& e : entries) set(e.first, e.second);
}

const Value* Dictionary::find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    // index_ holds a position in entries_, so the pointer points into entries_ itself.
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Value* Dictionary::find(std::string_view key) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const Value& Dictionary::operator[](std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : nullValue();
}

void Dictionary::set(std::string key, Value value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        // An existing key keeps its place in the order, and only the value is replaced.
        entries_[it->second].second = std::move(value);
        return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
}

bool Dictionary::remove(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return false;
    entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(it->second));
    // Erasing shifts every later entry down by one, so all stored positions are rebuilt; this
    // makes each remove linear in the size.
    reindex();
    return true;
}

void Dictionary::clear() {
    entries_.clear();
    index_.clear();
    // Attached objects are dropped together with the entries.
    objects_.clear();
}

void Dictionary::setObject(std::string key, std::shared_ptr<Object> object) {
    auto it = std::find_if(objects_.begin(), objects_.end(), [&](const auto& o) { return o.first == key; });
    // Passing a null object removes any object stored under the key instead of storing null.
    if (!object) {
        if (it != objects_.end()) objects_.erase(it);
        return;
    }
    if (it != objects_.end())
        it->second = std::move(object);
    else
        objects_.emplace_back(std::move(key), std::move(object));
}

std::shared_ptr<Object> Dictionary::object(std::string_view key) const {
    for (const auto& [k, o] : objects_)
        if (k == key) return o;
    return nullptr;
}

std::vector<std::string> Dictionary::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

void Dictionary::reindex() {
    index_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

bool Dictionary::operator==(const Dictionary& other) const {
    // Object pointers must match by identity. Entries are looked up by key, so two dictionaries
    // with the same pairs in a different order compare equal.
    if (size() != other.size() || objects_.size() != other.objects_.size()) return false;
    for (const auto& [k, o] : objects_)
        if (other.object(k) != o) return false;
    for (const auto& [k, v] : entries_) {
        const Value* o = other.find(k);
        if (!o || !(*o == v)) return false;
    }
    return true;
}

// ---- Value

const Value& nullValue() {
    static const Value null;
    return null;
}

const char* Value::kindName(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Int: return "integer";
        case Kind::UInt: return "unsigned integer";
        case Kind::Double: return "double";
        case Kind::String: return "string";
        case Kind::Data: return "data";
        case Kind::Date: return "date";
        case Kind::Array: return "array";
        case Kind::Dictionary: return "dictionary";
    }
    return "?";
}

bool Value::boolValue() const {
    switch (kind()) {
        case Kind::Bool: return std::get<bool>(v_);
        case Kind::Int: return std::get<int64_t>(v_) != 0;
        case Kind::UInt: return std::get<uint64_t>(v_) != 0;
        case Kind::Double: return std::get<double>(v_) != 0;
        case Kind::String: {
            const char* p = skipSpace(std::get<std::string>(v_).c_str());
            // After leading whitespace, Y/y/T/t mean true; otherwise an optional sign and leading
            // zeros are skipped and any nonzero digit means true. So "  -007" is true, while "0.5"
            // and "no" are false.
            if (*p == 'Y' || *p == 'y' || *p == 'T' || *p == 't') return true;
            if (*p == '+' || *p == '-') ++p;
            while (*p == '0') ++p;
            return *p >= '1' && *p <= '9';
        }
        default: return false;
    }
}

int64_t Value::integerValue() const {
    switch (kind()) {
        case Kind::Bool: return std::get<bool>(v_) ? 1 : 0;
        case Kind::Int: return std::get<int64_t>(v_);
        // UInt values above INT64_MAX come out negative.
        case Kind::UInt: return static_cast<int64_t>(std::get<uint64_t>(v_));
        case Kind::Double: return doubleToInt(std::get<double>(v_));
        case Kind::String: return parseInteger(std::get<std::string>(v_));
        default: return 0;
    }
}

uint64_t Value::unsignedValue() const {
    switch (kind()) {
        case Kind::UInt: return std::get<uint64_t>(v_);
        case Kind::Double: return doubleToUInt(std::get<double>(v_));
        case Kind::String: {
            const char* p = skipSpace(std::get<std::string>(v_).c_str());
            // Negative text is parsed as signed and wraps, so "-1" gives 18446744073709551615;
            // other text goes to strtoull, which stops at the first character that is not a digit.
            if (*p == '-') return static_cast<uint64_t>(parseInteger(std::get<std::string>(v_)));
            return std::strtoull(p, nullptr, 10);
        }
        // Bool and Int reuse the signed conversion, so a negative Int wraps the same way; every
        // other kind gives 0.
        default: return static_cast<uint64_t>(integerValue());
    }
}

double Value::doubleValue() const {
    switch (kind()) {
        case Kind::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
        case Kind::Int: return static_cast<double>(std::get<int64_t>(v_));
        case Kind::UInt: return static_cast<double>(std::get<uint64_t>(v_));
        case Kind::Double: return std::get<double>(v_);
        case Kind::String: return parseDouble(std::get<std::string>(v_));
        case Kind::Date: return std::get<fnd::Date>(v_).sinceReference;
        default: return 0;
    }
}

std::string Value::stringValue() const {
    switch (kind()) {
        case Kind::String: return std::get<std::string>(v_);
        case Kind::Bool: return std::get<bool>(v_) ? "1" : "0";
        case Kind::Int: return std::to_string(std::get<int64_t>(v_));
        case Kind::UInt: return std::to_string(std::get<uint64_t>(v_));
        case Kind::Double: return formatDouble(std::get<double>(v_));
        // Null, data, date, array and dictionary all yield an empty string.
        default: return {};
    }
}

const std::string& Value::string() const {
    auto* s = std::get_if<std::string>(&v_);
    return s ? *s : kEmptyString();
}
const Data& Value::data() const {
    auto* d = std::get_if<fnd::Data>(&v_);
    return d ? *d : kEmptyData;
}
Date Value::date() const {
    auto* d = std::get_if<fnd::Date>(&v_);
    return d ? *d : Date{};
}
const Array& Value::array() const {
    auto* a = std::get_if<std::shared_ptr<fnd::Array>>(&v_);
    return a ? **a : kEmptyArray;
}
const Dictionary& Value::dictionary() const {
    auto* d = std::get_if<std::shared_ptr<fnd::Dictionary>>(&v_);
    return d ? **d : kEmptyDictionary;
}
std::optional<std::string> Value::optString() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    return std::nullopt;
}
std::optional<int64_t> Value::optInteger() const {
    // Returns a value only when isNumber holds, instead of falling back to a parsed value or to 0.
    if (!isNumber()) return std::nullopt;
    return integerValue();
}
std::optional<double> Value::optDouble() const {
    if (!isNumber()) return std::nullopt;
    return doubleValue();
}

Array& Value::mutableArray() {
    auto* a = std::get_if<std::shared_ptr<fnd::Array>>(&v_);
    // A value of any other kind is replaced by a new empty array, so the old contents are lost.
    if (!a) {
        v_ = std::make_shared<fnd::Array>();
        a = std::get_if<std::shared_ptr<fnd::Array>>(&v_);
    } else if (a->use_count() > 1) {
        *a = std::make_shared<fnd::Array>(**a);
    }
    return **a;
}

Dictionary& Value::mutableDictionary() {
    auto* d = std::get_if<std::shared_ptr<fnd::Dictionary>>(&v_);
    if (!d) {
        // Like mutableArray, this replaces any other kind with an empty dictionary and copies the
        // dictionary first when it is shared.
        v_ = std::make_shared<fnd::Dictionary>();
        d = std::get_if<std::shared_ptr<fnd::Dictionary>>(&v_);
    } else if (d->use_count() > 1) {
        *d = std::make_shared<fnd::Dictionary>(**d);
    }
    return **d;
}

const Value& Value::operator[](std::string_view key) const { return dictionary()[key]; }

const Value& Value::operator[](size_t index) const {
    const auto& a = array();
    // Out-of-range indexes and non-arrays (which see the empty array) both give the shared null.
    return index < a.size() ? a[index] : nullValue();
}

size_t Value::count() const {
    if (isArray()) return array().size();
    if (isDictionary()) return dictionary().size();
    return 0;
}

bool Value::operator==(const Value& other) const {
    if (isNumber() && other.isNumber()) {
        Kind a = kind(), b = other.kind();
        // Numbers compare by value across kinds, so Int 3 equals Double 3.0.
        if (a == Kind::Double || b == Kind::Double) return doubleValue() == other.doubleValue();
        if (a == Kind::UInt || b == Kind::UInt) {
            // Compare as unsigned only when both are non-negative.
            int64_t ia = a == Kind::UInt ? 0 : integerValue();
            int64_t ib = b == Kind::UInt ? 0 : other.integerValue();
            // Without this check, Int -1 would equal UInt 18446744073709551615, because
            // unsignedValue wraps -1 to that value.
            if (ia < 0 || ib < 0) return false;
            return unsignedValue() == other.unsignedValue();
        }
        return integerValue() == other.integerValue();
    }
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::Null: return true;
        case Kind::String: return string() == other.string();
        case Kind::Data: return data() == other.data();
        case Kind::Date: return date() == other.date();
        case Kind::Array: return array() == other.array();
        case Kind::Dictionary: return dictionary() == other.dictionary();
        default: return false;
    }
}

size_t Value::hash() const {
    switch (kind()) {
        case Kind::Null: return 0x6e756c6c;
        case Kind::Bool:
        case Kind::Int:
        case Kind::UInt:
        case Kind::Double: {
            // Equal numbers hash alike whatever their kind.
            if (kind() == Kind::UInt && std::get<uint64_t>(v_) > uint64_t(std::numeric_limits<int64_t>::max()))
                return std::hash<uint64_t>{}(std::get<uint64_t>(v_));
            double d = doubleValue();
            // Finite integral doubles below 9.2e18 (just under 2^63) hash through integerValue so
            // that they match equal integers; the bound keeps that conversion in range.
            if (kind() != Kind::Double || (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18))
                return std::hash<int64_t>{}(integerValue());
            return std::hash<double>{}(d);
        }
        case Kind::String: return std::hash<std::string>{}(string());
        case Kind::Data: {
            size_t h = 0xda7a;
            for (uint8_t b : data()) h = mix(h, b);
            return h;
        }
        case Kind::Date: return std::hash<double>{}(date().sinceReference);
        case Kind::Array: {
            size_t h = 0xa77a;
            for (const auto& v : array()) h = mix(h, v.hash());
            return h;
        }
        case Kind::Dictionary: {
            // Order-insensitive, matching equality.
            size_t h = 0xd1c7;
            // Each entry is mixed on its own and the results are summed, so the order of entries
            // does not change the hash.
            for (const auto& [k, v] : dictionary()) h += mix(std::hash<std::string>{}(k), v.hash());
            return h;
        }
    }
    return 0;
}

std::string Value::description() const {
    std::string out;
    describe(out, 0);
    return out;
}

void Value::describe(std::string& out, int indent) const {
    // Each nesting level is indented by four spaces.
    auto pad = [&](int n) { out.append(size_t(n) * 4, ' '); };
    switch (kind()) {
        case Kind::Null: out += "<null>"; break;
        case Kind::Bool: out += std::get<bool>(v_) ? "1" : "0"; break;
        case Kind::Int:
        case Kind::UInt:
        case Kind::Double: out += stringValue(); break;
        case Kind::String: appendQuoted(out, string()); break;
        case Kind::Data: {
            static const char* hex = "0123456789abcdef";
            out += '<';
            const auto& d = data();
            for (size_t i = 0; i < d.size(); ++i) {
                // Bytes are printed as lowercase hex with a space after every fourth byte, so
                // bytes 01 02 03 04 05 print as <01020304 05>.
                if (i && i % 4 == 0) out += ' ';
                out += hex[d[i] >> 4];
                out += hex[d[i] & 15];
            }
            out += '>';
            break;
        }
        case Kind::Date: {
            char buf[64];
            // Shows the seconds held in sinceReference with three decimals.
            std::snprintf(buf, sizeof buf, "<date %.3f>", date().sinceReference);
            out += buf;
            break;
        }
        case Kind::Array: {
            out += "(\n";
            const auto& a = array();
            for (size_t i = 0; i < a.size(); ++i) {
                pad(indent + 1);
                a[i].describe(out, indent + 1);
                // A comma follows every element except the last, and the closing paren is padded
                // to the enclosing level.
                out += i + 1 < a.size() ? ",\n" : "\n";
            }
            pad(indent);
            out += ')';
            break;
        }
        case Kind::Dictionary: {
            out += "{\n";
            for (const auto& [k, v] : dictionary()) {
                pad(indent + 1);
                appendQuoted(out, k);
                out += " = ";
                // The value is described at the next level, so nested containers indent their
                // contents one step further.
                v.describe(out, indent + 1);
                out += ";\n";
            }
            pad(indent);
            out += '}';
            break;
        }
    }
}

}  // namespace fnd
