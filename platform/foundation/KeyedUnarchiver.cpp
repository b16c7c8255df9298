/*
 * Reads a keyed archive back into SecureCoding objects or plain Values, checking each object's
 * class against an allowed set from the caller. open parses the data and checks the header,
 * leaving current_ on the top dictionary so decodeObject or decodeValue can follow the root key.
 * References are indexes into the objects array resolved by objectAt. objectFor builds registered
 * classes through their registry factory with current_ on the object's dictionary, while valueFor
 * turns strings, numbers, data, dates and collections into Value. inProgress_ catches cycles,
 * depth_ and the depth argument bound nesting, decodedObjects_ keeps objects for the whole archive
 * and decodedValues_ only within one decodeValue call; error_ keeps the first failure, after which
 * every decode gives its default.
 */
#include "platform/foundation/KeyedUnarchiver.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/foundation/KeyedArchiveFormat.h"
#include "platform/foundation/Utf8.h"

namespace fnd {

using namespace keyedarchive;

namespace {

// The classes valueFor can build; it is the default allowed set for unarchivedValue and the set
// isPlainClass tests against.
const ClassSet& plainValueClasses() {
    // Never destroyed: worker threads unarchive until the process has ended.
    static const ClassSet& s = *new ClassSet{kStringClass, kNumberClass,     kDataClass, kDateClass,
                                             kArrayClass,  kDictionaryClass, kNullClass};
    return s;
}

// The plain class a mutable variant counts as.
std::string_view baseClass(std::string_view name) {
    if (name == kMutableStringClass) return kStringClass;
    if (name == kMutableDataClass) return kDataClass;
    if (name == kMutableArrayClass) return kArrayClass;
    if (name == kMutableDictionaryClass) return kDictionaryClass;
    return name;
}

// Mutable variants count as plain, so a mutable array is read as a Value and refused by objectFor.
bool isPlainClass(std::string_view name) {
    return plainValueClasses().count(baseClass(name)) != 0;
}

// Joins class names with commas for error messages, in the set's iteration order.
std::string classList(const ClassSet& allowed) {
    std::string s;
    for (const auto& c : allowed) s += (s.empty() ? "" : ", ") + c;
    return s;
}

// Returns nullopt for non-string nodes and for text that is not valid UTF-8; the stored length is
// used, so the text is not cut at an embedded NUL, and a null pointer gives an empty string.
std::optional<std::string> stringOf(plist_t node) {
    if (plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    std::string s(p ? p : "", p ? size_t(length) : 0);
    if (!utf8::isValid(s)) return std::nullopt;
    return s;
}

}  // namespace

void KeyedUnarchiver::failWithError(Error error) {
    if (!error_) error_ = std::move(error);
}

// Records a read-corrupt error with the reason appended; as with failWithError, only the first is
// kept.
void KeyedUnarchiver::corrupt(const std::string& reason) {
    failWithError(
        Error(kCocoaErrorDomain, kCoderReadCorruptError,
              "The data couldn't be read because it isn't in the correct format. (" + reason + ")"));
}

// Parse failures are returned directly, with the parser's error attached as the underlying error,
// and are not stored in error_.
Status KeyedUnarchiver::open(const Data& data) {
    auto parsed = plist::parseNode(data.data(), data.size());
    if (!parsed) {
        return Error(kCocoaErrorDomain, kCoderReadCorruptError, parsed.error().localizedDescription(),
                     std::make_shared<Error>(parsed.error()));
    }
    // archive_ owns the parsed tree; objects_ and current_ are borrowed pointers into it and stay
    // valid only while this unarchiver lives.
    archive_ = std::move(*parsed);
    plist_t root = archive_.root.get();
    auto bad = [](const std::string& why) {
        return Error(kCocoaErrorDomain, kCoderReadCorruptError,
                     "The data couldn't be read because it isn't in the correct format. (" + why + ")");
    };
    // Checks run in order: root is a dictionary, archiver name matches, version is an unsigned
    // integer equal to kVersion, objects is an array and top is a dictionary; the first mismatch
    // is returned.
    if (plist_get_node_type(root) != PLIST_DICT) return bad("not a keyed archive");
    plist_t archiver = plist_dict_get_item(root, kArchiverKey);
    if (!archiver || stringOf(archiver) != std::string(kArchiverName)) return bad("not a keyed archive");
    plist_t version = plist_dict_get_item(root, kVersionKey);
    uint64_t v = 0;
    if (!version || plist_get_node_type(version) != PLIST_UINT) return bad("unknown archive version");
    plist_get_uint_val(version, &v);
    if (v != kVersion) return bad("unknown archive version");
    objects_ = plist_dict_get_item(root, kObjectsKey);
    if (!objects_ || plist_get_node_type(objects_) != PLIST_ARRAY) return bad("the archive has no objects");
    // Cached so objectAt can bound-check references without asking the array each time.
    objectCount_ = plist_array_get_size(objects_);
    plist_t top = plist_dict_get_item(root, kTopKey);
    if (!top || plist_get_node_type(top) != PLIST_DICT) return bad("the archive has no top object");
    // The top dictionary becomes the current object, so decoding kRootKey reads the root reference
    // from it.
    current_ = top;
    return {};
}

// A missing root key and a root that points at the null marker both give a null object and so a
// value-not-found error rather than a corrupt one.
Result<std::shared_ptr<SecureCoding>> KeyedUnarchiver::unarchivedObject(const ClassSet& allowed,
                                                                        const Data& data) {
    KeyedUnarchiver u;
    if (auto s = u.open(data); !s) return s.error();
    auto object = u.decodeObject(kRootKey, allowed);
    if (u.error_) return *u.error_;
    if (!object)
        return Error(kCocoaErrorDomain, kCoderValueNotFoundError,
                     "The data couldn't be read because it is missing. (no root object)");
    return object;
}

Result<std::shared_ptr<SecureCoding>> KeyedUnarchiver::unarchivedObject(const ClassSet& allowed,
                                                                        const Data& data,
                                                                        const ClassNameMap& classNames) {
    KeyedUnarchiver u;
    // classNames_ points at the caller's map, which outlives the local unarchiver; classNameOf
    // applies it before classes are checked or looked up in the registry.
    u.classNames_ = &classNames;
    if (auto s = u.open(data); !s) return s.error();
    auto object = u.decodeObject(kRootKey, allowed);
    if (u.error_) return *u.error_;
    if (!object)
        return Error(kCocoaErrorDomain, kCoderValueNotFoundError,
                     "The data couldn't be read because it is missing. (no root object)");
    return object;
}

// Checks only the header; no reference is followed, so bad references or disallowed classes go
// unnoticed here.
Status KeyedUnarchiver::archiveStatus(const Data& data) {
    KeyedUnarchiver u;
    return u.open(data);
}

Result<Value> KeyedUnarchiver::unarchivedValue(const Data& data) {
    return unarchivedValue(plainValueClasses(), data);
}

// A root pointing at the null marker decodes to a null Value and is returned as success; only a
// missing root key reaches the not-found error.
Result<Value> KeyedUnarchiver::unarchivedValue(const ClassSet& allowed, const Data& data) {
    KeyedUnarchiver u;
    if (auto s = u.open(data); !s) return s.error();
    auto value = u.decodeValue(kRootKey, allowed);
    if (u.error_) return *u.error_;
    if (!value)
        return Error(kCocoaErrorDomain, kCoderValueNotFoundError,
                     "The data couldn't be read because it is missing. (no root object)");
    return std::move(*value);
}

// Returning null once an error is recorded is what makes every decode method fall back to its
// default after the first failure. A key whose escaped form holds NUL is treated as absent, since
// it cannot be passed as a C string.
plist_t KeyedUnarchiver::field(std::string_view key) const {
    if (!current_ || error_) return nullptr;
    std::string k = escapeKey(key);
    if (k.find('\0') != std::string::npos) return nullptr;
    return plist_dict_get_item(current_, k.c_str());
}

// Any node type counts as present; after an error this is always false.
bool KeyedUnarchiver::containsValue(std::string_view key) const {
    return field(key) != nullptr;
}

// An absent key gives nullopt without an error; a present key that is not a UID records
// corruption.
std::optional<uint64_t> KeyedUnarchiver::referenceField(std::string_view key) {
    plist_t node = field(key);
    if (!node) return std::nullopt;
    if (plist_get_node_type(node) != PLIST_UID) {
        corrupt("value for key '" + std::string(key) + "' is not an object");
        return std::nullopt;
    }
    uint64_t ref = 0;
    plist_get_uid_val(node, &ref);
    return ref;
}

// References come from the archive itself, so each is bounds-checked; ref is below a count taken
// from plist_array_get_size, so the narrowing cast keeps its value.
plist_t KeyedUnarchiver::objectAt(uint64_t ref) {
    if (ref >= objectCount_) {
        corrupt("object reference " + std::to_string(ref) + " is out of range");
        return nullptr;
    }
    return plist_array_get_item(objects_, static_cast<uint32_t>(ref));
}

// Inline nodes get a class from their node type: strings, numbers (booleans, integers and reals)
// and data. Dictionaries need a UID under the class key pointing at a descriptor dictionary with a
// non-empty UTF-8 class name; anything else records corruption.
std::optional<std::string> KeyedUnarchiver::classNameOf(plist_t object) {
    switch (plist_get_node_type(object)) {
        case PLIST_STRING:
            return std::string(kStringClass);
        case PLIST_BOOLEAN:
        case PLIST_UINT:
        case PLIST_REAL:
            return std::string(kNumberClass);
        case PLIST_DATA:
            return std::string(kDataClass);
        case PLIST_DICT: {
            plist_t classRef = plist_dict_get_item(object, kClassKey);
            if (!classRef || plist_get_node_type(classRef) != PLIST_UID) break;
            uint64_t ref = 0;
            plist_get_uid_val(classRef, &ref);
            plist_t descriptor = objectAt(ref);
            // objectAt has already recorded the out-of-range error, so no second message is added.
            if (!descriptor) return std::nullopt;
            if (plist_get_node_type(descriptor) != PLIST_DICT) break;
            plist_t name = plist_dict_get_item(descriptor, kClassNameKey);
            auto text = name ? stringOf(name) : std::nullopt;
            if (!text || text->empty()) break;
            // The mapped name replaces the stored one for all later checks, including the allowed
            // set and the registry lookup.
            if (classNames_) {
                if (auto mapped = classNames_->find(*text); mapped != classNames_->end())
                    return mapped->second;
            }
            return text;
        }
        default:
            break;
    }
    corrupt("an object has no valid class");
    return std::nullopt;
}

// Admits when the set holds kObjectClass, the exact name, its non-mutable base, or any class in
// the registered hierarchy; allowing the array class, for example, admits the mutable array class
// through baseClass. Otherwise records an error that lists the allowed classes.
bool KeyedUnarchiver::admits(const ClassSet& allowed, const std::string& className) {
    if (allowed.count(kObjectClass) || allowed.count(className) || allowed.count(baseClass(className)))
        return true;
    if (auto entry = SecureCodingRegistry::find(className)) {
        for (const auto& super : entry->hierarchy)
            if (allowed.count(super)) return true;
    }
    failWithError(Error(kCocoaErrorDomain, kCoderReadCorruptError,
                        "The data couldn't be read: an object of class '" + className +
                            "' is not among the allowed classes (" + classList(allowed) + ")"));
    return false;
}

// A missing key reads as false without an error; integers count as true when nonzero.
bool KeyedUnarchiver::decodeBool(std::string_view key) {
    plist_t node = field(key);
    if (!node) return false;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b != 0;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return v != 0;
        }
        default:
            corrupt("value for key '" + std::string(key) + "' is not a boolean");
            return false;
    }
}

// Booleans read as 0 or 1, signed integer nodes by their bit pattern and reals by truncation
// toward zero, so 2.9 gives 2 and -2.9 gives -2. Nodes marked unsigned are refused whatever their
// size.
std::optional<int64_t> KeyedUnarchiver::integerField(std::string_view key, const char* what) {
    plist_t node = field(key);
    if (!node) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b ? 1 : 0;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            if (plist::isUnsignedNode(node)) break;
            return static_cast<int64_t>(v);
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            // The bounds are plus and minus 2 to the 63rd, so only reals whose truncation fits
            // int64 reach the cast; -2 to the 63rd itself is accepted.
            if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) break;
            return static_cast<int64_t>(d);
        }
        default:
            break;
    }
    corrupt("value for key '" + std::string(key) + "' is not " + what);
    return std::nullopt;
}

// Values outside int32 are refused, so a stored 3000000000 records corruption and returns 0.
int32_t KeyedUnarchiver::decodeInt32(std::string_view key) {
    auto v = integerField(key, "a 32-bit integer");
    if (!v) return 0;
    if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
        corrupt("value for key '" + std::string(key) + "' does not fit a 32-bit integer");
        return 0;
    }
    return static_cast<int32_t>(*v);
}

// A missing key and a failure both return 0.
int64_t KeyedUnarchiver::decodeInt64(std::string_view key) {
    return integerField(key, "an integer").value_or(0);
}

// Reals come back unchanged; signed integer nodes are reinterpreted first, so stored bits of all
// ones give -1.0, while unsigned nodes convert directly. Booleans are refused here.
double KeyedUnarchiver::decodeDouble(std::string_view key) {
    plist_t node = field(key);
    if (!node) return 0;
    switch (plist_get_node_type(node)) {
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return d;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return plist::isUnsignedNode(node) ? static_cast<double>(v)
                                               : static_cast<double>(static_cast<int64_t>(v));
        }
        default:
            corrupt("value for key '" + std::string(key) + "' is not a number");
            return 0;
    }
}

// Limits the allowed set to the string class, which mutable strings pass through baseClass; a null
// reference gives nullopt rather than an error.
std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) {
    auto v = decodeValue(key, {kStringClass});
    if (!v || v->isNull()) return std::nullopt;
    return v->string();
}

std::optional<Data> KeyedUnarchiver::decodeData(std::string_view key) {
    auto v = decodeValue(key, {kDataClass});
    if (!v || v->isNull()) return std::nullopt;
    return v->data();
}

std::optional<Date> KeyedUnarchiver::decodeDate(std::string_view key) {
    auto v = decodeValue(key, {kDateClass});
    if (!v || v->isNull()) return std::nullopt;
    return v->date();
}

// A missing key gives null without an error; allowed applies to the referenced object itself,
// while objects nested inside it are checked against the sets their own decode calls pass.
std::shared_ptr<SecureCoding> KeyedUnarchiver::decodeObject(std::string_view key, const ClassSet& allowed) {
    auto ref = referenceField(key);
    if (!ref || error_) return nullptr;
    return objectFor(*ref, allowed);
}

std::optional<Value> KeyedUnarchiver::decodeValue(std::string_view key, const ClassSet& allowed) {
    auto ref = referenceField(key);
    if (!ref || error_) return std::nullopt;
    // Values decoded under one allowed set are reused only within this call.
    decodedValues_.clear();
    // depth_ starts the count at the current object's depth, so values inside nested objects share
    // the object limit.
    auto v = valueFor(*ref, allowed, depth_, false);
    // Clearing again on the way out means a later call with another allowed set cannot reuse a
    // cached collection whose children were admitted under this one.
    decodedValues_.clear();
    if (error_) return std::nullopt;
    return v;
}

// The class and allowed set are checked before the cache, so an object shared between fields is
// checked against each caller's set; the cycle check follows the cache because finished objects
// are no longer in progress.
std::shared_ptr<SecureCoding> KeyedUnarchiver::objectFor(uint64_t ref, const ClassSet& allowed) {
    if (ref == 0 || error_) return nullptr;
    plist_t object = objectAt(ref);
    if (!object) return nullptr;
    auto name = classNameOf(object);
    if (!name) return nullptr;
    if (!admits(allowed, *name)) return nullptr;
    if (isPlainClass(*name)) {
        corrupt("an object of class '" + *name + "' is a plain value, not an object");
        return nullptr;
    }
    if (auto it = decodedObjects_.find(ref); it != decodedObjects_.end()) return it->second;
    if (inProgress_.count(ref)) {
        corrupt("the object graph has a cycle");
        return nullptr;
    }
    // Only registered classes can be built; plain classes were refused above, so they never reach
    // a factory.
    auto entry = SecureCodingRegistry::find(*name);
    if (!entry) {
        corrupt("cannot decode an object of unknown class '" + *name + "'");
        return nullptr;
    }
    if (depth_ >= kMaxDepth) {
        corrupt("the object graph is nested too deeply");
        return nullptr;
    }
    // The factory reads its fields through current_, so it points at this object's dictionary and
    // is restored afterwards; nested decodeObject calls do the same and leave this object's view
    // intact.
    inProgress_.insert(ref);
    plist_t saved = current_;
    current_ = object;
    ++depth_;
    std::shared_ptr<SecureCoding> decoded = entry->factory(*this);
    --depth_;
    current_ = saved;
    inProgress_.erase(ref);
    // A failed decode is not cached.
    if (error_) return nullptr;
    decodedObjects_.emplace(ref, decoded);
    return decoded;
}

// asKey marks a dictionary key: a key of the string class skips the allowed set. A reference of 0
// is a null Value, not an error.
std::optional<Value> KeyedUnarchiver::valueFor(uint64_t ref, const ClassSet& allowed, size_t depth,
                                               bool asKey) {
    if (error_) return std::nullopt;
    if (ref == 0) return Value();
    plist_t object = objectAt(ref);
    if (!object) return std::nullopt;
    auto name = classNameOf(object);
    if (!name) return std::nullopt;
    bool keyString = asKey && baseClass(*name) == kStringClass;
    if (!keyString && !admits(allowed, *name)) return std::nullopt;
    if (!isPlainClass(*name)) {
        corrupt("an object of class '" + *name + "' is not a plain value");
        return std::nullopt;
    }
    // The cache is consulted after admits, so a repeated value is still checked against the set;
    // entries live only for the current decodeValue call.
    if (auto it = decodedValues_.find(ref); it != decodedValues_.end()) return it->second;
    if (inProgress_.count(ref)) {
        corrupt("the object graph has a cycle");
        return std::nullopt;
    }
    if (depth >= kMaxDepth) {
        corrupt("the object graph is nested too deeply");
        return std::nullopt;
    }

    Value result;
    std::string_view base = baseClass(*name);
    // Inline nodes become Values directly; dictionary nodes are dispatched on the base class name.
    switch (plist_get_node_type(object)) {
        case PLIST_STRING: {
            auto s = stringOf(object);
            if (!s) {
                corrupt("a string that is not UTF-8");
                return std::nullopt;
            }
            result = Value(std::move(*s));
            break;
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(object, &b);
            result = Value(b != 0);
            break;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(object, &v);
            // Unsigned-marked nodes keep their unsigned value; others are reinterpreted as signed,
            // matching how the archiver stores Int.
            result = plist::isUnsignedNode(object) ? Value(v) : Value(static_cast<int64_t>(v));
            break;
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(object, &d);
            result = Value(d);
            break;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(object, &length);
            result = Value(p ? Data(p, p + length) : Data());
            break;
        }
        case PLIST_DICT: {
            // Marking the reference in progress catches a collection that contains itself; it is
            // cleared at the end of this case on every path, since no branch returns early.
            inProgress_.insert(ref);
            // Collects the UIDs of the array under key, failing if the key is missing, is not an
            // array or holds any non-UID item.
            auto refsOf = [&](const char* key, std::vector<uint64_t>& out) {
                plist_t list = plist_dict_get_item(object, key);
                if (!list || plist_get_node_type(list) != PLIST_ARRAY) return false;
                uint32_t n = plist_array_get_size(list);
                for (uint32_t i = 0; i < n; ++i) {
                    plist_t item = plist_array_get_item(list, i);
                    if (plist_get_node_type(item) != PLIST_UID) return false;
                    uint64_t r = 0;
                    plist_get_uid_val(item, &r);
                    out.push_back(r);
                }
                return true;
            };
            // The time may be a real or a signed integer. A missing time records corruption but a
            // date is still built; the error check after the switch discards it.
            if (base == kDateClass) {
                plist_t time = plist_dict_get_item(object, kTimeKey);
                double t = 0;
                if (time && plist_get_node_type(time) == PLIST_REAL) {
                    plist_get_real_val(time, &t);
                } else if (time && plist_get_node_type(time) == PLIST_UINT) {
                    uint64_t v = 0;
                    plist_get_uint_val(time, &v);
                    t = static_cast<double>(static_cast<int64_t>(v));
                } else {
                    corrupt("a date without a time");
                }
                if (!std::isfinite(t)) corrupt("a date that is not a number");
                result = Value(Date::fromReference(t));
            } else if (base == kArrayClass) {
                std::vector<uint64_t> refs;
                if (!refsOf(kObjectsListKey, refs)) {
                    corrupt("an array without its objects");
                } else {
                    Array items;
                    items.reserve(refs.size());
                    // Stops at the first failed item; each nullopt from valueFor comes with error_
                    // set, so the partial array is dropped below.
                    for (uint64_t r : refs) {
                        auto item = valueFor(r, allowed, depth + 1, false);
                        if (!item) break;
                        items.push_back(std::move(*item));
                    }
                    result = Value(std::move(items));
                }
            } else if (base == kDictionaryClass) {
                std::vector<uint64_t> keys, values;
                // Both lists must exist and have equal lengths, because keys[i] pairs with
                // values[i].
                if (!refsOf(kKeysListKey, keys) || !refsOf(kObjectsListKey, values) ||
                    keys.size() != values.size()) {
                    corrupt("a dictionary whose keys and objects do not pair up");
                } else {
                    Dictionary dict;
                    for (size_t i = 0; i < keys.size() && !error_; ++i) {
                        // A null key reference decodes to a null Value and is refused by the
                        // string check below.
                        auto k = valueFor(keys[i], allowed, depth + 1, true);
                        if (!k) break;
                        if (!k->isString()) {
                            corrupt("a dictionary key that is not a string");
                            break;
                        }
                        auto v = valueFor(values[i], allowed, depth + 1, false);
                        if (!v) break;
                        dict.set(k->string(), std::move(*v));
                    }
                    result = Value(std::move(dict));
                }
            } else if (base == kStringClass) {
                // A string-class dictionary holds its text under kStringKey; missing or invalid
                // text records corruption.
                plist_t s = plist_dict_get_item(object, kStringKey);
                auto text = s ? stringOf(s) : std::nullopt;
                if (!text) corrupt("a string object without valid text");
                result = Value(text.value_or(std::string()));
            } else if (base == kDataClass) {
                plist_t d = plist_dict_get_item(object, kDataKey);
                if (d && plist_get_node_type(d) == PLIST_DATA) {
                    uint64_t length = 0;
                    const char* p = plist_get_data_ptr(d, &length);
                    result = Value(p ? Data(p, p + length) : Data());
                } else if (!d || plist_get_node_type(d) == PLIST_UID) {
                    result = Value(Data());
                } else {
                    corrupt("a data object without bytes");
                }
            } else if (base == kNullClass) {
                // A null-class object is a null Value, the same as reference 0.
                result = Value();
            } else {
                // Reached for plain names with no dictionary form here, such as the number class
                // stored as a dictionary.
                corrupt("an object of class '" + *name + "' cannot be read as a value");
            }
            inProgress_.erase(ref);
            break;
        }
        default:
            // Other node types, such as UIDs or arrays, cannot stand as objects.
            corrupt("an object of an unsupported kind");
            break;
    }
    // Only successful results are cached, by reference, so a later reference to the same entry
    // within this call returns a copy.
    if (error_) return std::nullopt;
    decodedValues_[ref] = result;
    return result;
}

}  // namespace fnd
