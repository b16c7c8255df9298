/*
 * Builds a keyed archive from a SecureCoding object graph or a Value tree. archivedData makes a
 * private archiver, turns the root into a reference (an index into the flat objects_ array), and
 * finish wraps that array with the version, archiver name and top dictionary before writing it
 * out. objectRef, valueRef, stringRef, dateRef and classRef each append nodes to objects_ and
 * return their index, with maps that store objects by address, strings by content and class
 * descriptors by name only once. While an object's encode() runs, current_ points at that object's
 * dictionary so the encode methods write fields into it. error_ keeps the first failure, which
 * finish returns instead of any data.
 */
#include "platform/foundation/KeyedArchiver.h"

#include <cmath>

#include "platform/foundation/KeyedArchiveFormat.h"
#include "platform/foundation/Utf8.h"

namespace fnd {

using namespace keyedarchive;

// Index 0 is the null marker, so a reference of 0 means null; append returns 0 here, which keeps
// count_ equal to the array's length.
KeyedArchiver::KeyedArchiver() {
    objects_ = plist_new_array();
    append(plist_new_string(kNullObject));
}

// objects_ is null once finish has handed the array to the archive dictionary, so it is freed here
// only if finish never ran or returned early.
KeyedArchiver::~KeyedArchiver() {
    if (objects_) plist_free(objects_);
}

// A fresh archiver per call keeps the maps and error from carrying over between archives; with no
// error the root's reference is 1, the first slot after the null marker.
Result<Data> KeyedArchiver::archivedData(const SecureCoding& root, plist::Format format) {
    KeyedArchiver archiver;
    uint64_t ref = archiver.objectRef(&root);
    return archiver.finish(ref, format);
}

// Value roots start at depth 0; a null Value gives reference 0, so the top points at the null
// marker.
Result<Data> KeyedArchiver::archivedData(const Value& root, plist::Format format) {
    KeyedArchiver archiver;
    uint64_t ref = archiver.valueRef(root, 0);
    return archiver.finish(ref, format);
}

// A recorded error wins over the partial graph, and nothing is written in that case.
Result<Data> KeyedArchiver::finish(uint64_t rootRef, plist::Format format) {
    if (error_) return *error_;
    plist::Node archive(plist_new_dict());
    plist_dict_set_item(archive.get(), kVersionKey, plist_new_uint(kVersion));
    plist_dict_set_item(archive.get(), kArchiverKey, plist_new_string(kArchiverName));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, kRootKey, plist_new_uid(rootRef));
    plist_dict_set_item(archive.get(), kTopKey, top);
    // The objects array moves into the archive dictionary; clearing objects_ keeps the destructor
    // from freeing it a second time.
    plist_dict_set_item(archive.get(), kObjectsKey, objects_);
    objects_ = nullptr;  // now owned by the archive
    return plist::writeNode(archive.get(), format);
}

// Later errors are dropped, so the message describes the first problem met while walking the
// graph.
void KeyedArchiver::failWithError(Error error) {
    if (!error_) error_ = std::move(error);
}

// count_ before the increment equals the array's length before appending, so it is the new node's
// index; the array takes ownership of node.
uint64_t KeyedArchiver::append(plist_t node) {
    plist_array_append_item(objects_, node);
    return count_++;
}

// Takes ownership of node on every path: it is either stored in the current dictionary or freed.
void KeyedArchiver::set(std::string_view key, plist_t node) {
    // current_ is non-null only while objectRef runs some object's encode(), so a field written at
    // any other time records an error unless one is already recorded.
    if (error_ || !current_) {
        if (!error_ && !current_)
            failWithError(Error(kCocoaErrorDomain, kCoderInvalidValueError,
                                "Encoding outside of an object's encode()"));
        plist_free(node);
        return;
    }
    // The escaped key must be free of NUL bytes and valid UTF-8; it is passed as a C string, which
    // would end at the first NUL.
    std::string k = escapeKey(key);
    if (k.find('\0') != std::string::npos || !utf8::isValid(k)) {
        failWithError(Error(kCocoaErrorDomain, kCoderInvalidValueError, "An archive key is not valid text"));
        plist_free(node);
        return;
    }
    plist_dict_set_item(current_, k.c_str(), node);
}

void KeyedArchiver::encodeBool(std::string_view key, bool value) {
    set(key, plist_new_bool(value ? 1 : 0));
}

// Sign-extends through int64 and stores the bit pattern as an unsigned node, so -1 is stored as
// all ones and reads back as -1 when cast to int64.
void KeyedArchiver::encodeInt32(std::string_view key, int32_t value) {
    set(key, plist_new_uint(static_cast<uint64_t>(static_cast<int64_t>(value))));
}

void KeyedArchiver::encodeInt64(std::string_view key, int64_t value) {
    set(key, plist_new_uint(static_cast<uint64_t>(value)));
}

void KeyedArchiver::encodeDouble(std::string_view key, double value) {
    set(key, plist_new_real(value));
}

// The field holds a UID reference to a separate string object, so equal strings share one entry
// through stringRef.
void KeyedArchiver::encodeString(std::string_view key, std::string_view value) {
    uint64_t ref = stringRef(value);
    set(key, plist_new_uid(ref));
}

// Passes the current depth so data inside nested objects counts toward kMaxDepth like any other
// value.
void KeyedArchiver::encodeData(std::string_view key, const Data& value) {
    uint64_t ref = valueRef(Value(value), depth_);
    set(key, plist_new_uid(ref));
}

void KeyedArchiver::encodeDate(std::string_view key, Date value) {
    uint64_t ref = dateRef(value);
    set(key, plist_new_uid(ref));
}

void KeyedArchiver::encodeObject(std::string_view key, const std::shared_ptr<const SecureCoding>& object) {
    encodeObject(key, object.get());
}

// A null object yields reference 0, the null marker, rather than an error.
void KeyedArchiver::encodeObject(std::string_view key, const SecureCoding* object) {
    uint64_t ref = objectRef(object);
    set(key, plist_new_uid(ref));
}

void KeyedArchiver::encodeValue(std::string_view key, const Value& value) {
    uint64_t ref = valueRef(value, depth_);
    set(key, plist_new_uid(ref));
}

// Returns 0 on failure; the recorded error is what finish returns, so the reference written for it
// never reaches output.
uint64_t KeyedArchiver::stringRef(std::string_view s) {
    if (error_) return 0;
    if (s.find('\0') != std::string_view::npos || !utf8::isValid(s)) {
        failWithError(
            Error(kCocoaErrorDomain, kCoderInvalidValueError, "A string to archive is not valid text"));
        return 0;
    }
    // Stored by content: a second call with "abc" returns the index recorded for the first.
    std::string key(s);
    auto it = stringRefs_.find(key);
    if (it != stringRefs_.end()) return it->second;
    uint64_t ref = append(plist_new_string(key.c_str()));
    stringRefs_.emplace(std::move(key), ref);
    return ref;
}

// Descriptors are cached by class name alone, so the hierarchy passed on the first call for a name
// is the one written.
uint64_t KeyedArchiver::classRef(const std::string& className, const std::vector<std::string>& hierarchy) {
    auto it = classRefs_.find(className);
    if (it != classRefs_.end()) return it->second;
    plist_t descriptor = plist_new_dict();
    plist_t classes = plist_new_array();
    for (const auto& c : hierarchy) plist_array_append_item(classes, plist_new_string(c.c_str()));
    plist_dict_set_item(descriptor, kClassNameKey, plist_new_string(className.c_str()));
    plist_dict_set_item(descriptor, kClassesKey, classes);
    uint64_t ref = append(descriptor);
    classRefs_.emplace(className, ref);
    return ref;
}

// The date dictionary is appended before its class descriptor, so its index is reserved first;
// later dates reuse the same descriptor.
uint64_t KeyedArchiver::dateRef(Date date) {
    plist_t dict = plist_new_dict();
    uint64_t ref = append(dict);
    plist_dict_set_item(dict, kTimeKey, plist_new_real(date.sinceReference));
    plist_dict_set_item(dict, kClassKey, plist_new_uid(classRef(kDateClass, {kDateClass, "NSObject"})));
    return ref;
}

uint64_t KeyedArchiver::objectRef(const SecureCoding* object) {
    if (error_ || !object) return 0;
    // The cycle check must come before the objectRefs_ lookup: an object being encoded is already
    // in objectRefs_, so looking there first would return its own index and write a cyclic graph.
    if (inProgress_.count(object)) {
        failWithError(
            Error(kCocoaErrorDomain, kCoderInvalidValueError,
                  "The object graph has a cycle through an object of class " + object->className()));
        return 0;
    }
    auto it = objectRefs_.find(object);
    if (it != objectRefs_.end()) return it->second;
    // The depth limit applies only to new objects; references to objects already encoded are
    // returned above without counting.
    if (depth_ >= kMaxDepth) {
        failWithError(
            Error(kCocoaErrorDomain, kCoderInvalidValueError, "The object graph is nested too deeply"));
        return 0;
    }
    std::string name = object->className();
    if (name.empty() || !utf8::isValid(name) || name.find('\0') != std::string::npos) {
        failWithError(Error(kCocoaErrorDomain, kCoderInvalidValueError, "An object has no valid class name"));
        return 0;
    }
    // The dictionary is appended before encode() runs, so its index is fixed and lower than any
    // child it creates, and recording it now lets later references to the same object reuse that
    // index.
    plist_t dict = plist_new_dict();
    uint64_t ref = append(dict);
    objectRefs_.emplace(object, ref);
    inProgress_.insert(object);
    // current_ and depth_ are saved and restored around encode() so nested objects write into
    // their own dictionaries and this one resumes afterwards.
    plist_t saved = current_;
    current_ = dict;
    ++depth_;
    object->encode(*this);
    --depth_;
    current_ = saved;
    inProgress_.erase(object);
    // The class reference is added after encode(), so the descriptor's index comes after the
    // object's children.
    plist_dict_set_item(dict, kClassKey,
                        plist_new_uid(classRef(name, SecureCodingRegistry::hierarchy(name))));
    return ref;
}

// depth counts nesting from the caller: 0 for a root Value, depth_ for a Value inside an object,
// plus one per collection level.
uint64_t KeyedArchiver::valueRef(const Value& value, size_t depth) {
    if (error_) return 0;
    if (depth >= kMaxDepth) {
        failWithError(Error(kCocoaErrorDomain, kCoderInvalidValueError, "The value is nested too deeply"));
        return 0;
    }
    switch (value.kind()) {
        case Value::Kind::Null:
            return 0;
        case Value::Kind::Bool:
            return append(plist_new_bool(value.boolValue() ? 1 : 0));
        case Value::Kind::Int:
            // Signed integers are stored by bit pattern, as in encodeInt64.
            return append(plist_new_uint(static_cast<uint64_t>(value.integerValue())));
        case Value::Kind::UInt:
            // Unsigned values go through plist::newUnsignedNode; the unarchiver tells these apart
            // with plist::isUnsignedNode and keeps them unsigned.
            return append(plist::newUnsignedNode(value.unsignedValue()).release());
        case Value::Kind::Double:
            return append(plist_new_real(value.doubleValue()));
        case Value::Kind::String:
            return stringRef(value.string());
        case Value::Kind::Data: {
            const Data& d = value.data();
            return append(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
        }
        case Value::Kind::Date:
            return dateRef(value.date());
        // Each array appends its container first, then its items in order, then the shared class
        // descriptor; equal arrays are not merged.
        case Value::Kind::Array: {
            plist_t dict = plist_new_dict();
            uint64_t ref = append(dict);
            plist_t refs = plist_new_array();
            for (const Value& item : value.array())
                plist_array_append_item(refs, plist_new_uid(valueRef(item, depth + 1)));
            plist_dict_set_item(dict, kObjectsListKey, refs);
            plist_dict_set_item(dict, kClassKey,
                                plist_new_uid(classRef(kArrayClass, {kArrayClass, "NSObject"})));
            return ref;
        }
        case Value::Kind::Dictionary: {
            plist_t dict = plist_new_dict();
            uint64_t ref = append(dict);
            plist_t keys = plist_new_array();
            plist_t values = plist_new_array();
            // Keys and values go into parallel lists in the dictionary's iteration order, with key
            // strings stored once through stringRef.
            for (const auto& [k, v] : value.dictionary()) {
                plist_array_append_item(keys, plist_new_uid(stringRef(k)));
                plist_array_append_item(values, plist_new_uid(valueRef(v, depth + 1)));
            }
            plist_dict_set_item(dict, kKeysListKey, keys);
            plist_dict_set_item(dict, kObjectsListKey, values);
            plist_dict_set_item(dict, kClassKey,
                                plist_new_uid(classRef(kDictionaryClass, {kDictionaryClass, "NSObject"})));
            return ref;
        }
    }
    // Reached only for a kind outside the listed ones, which is written as null.
    return 0;
}

}  // namespace fnd
