#pragma once
// fnd::KeyedUnarchiver — reads keyed archives (see KeyedArchiver) securely. Decoding an
// object names the classes the caller accepts; an object of any other class, an
// unregistered class, a reference out of range, a cycle, a graph nested deeper than
// keyedarchive::kMaxDepth or malformed bytes ends decoding with an error (domain
// kCocoaErrorDomain, code 4864); nothing crashes and no partial result is answered.
//
// Plain values are admitted by the names "NSString", "NSNumber", "NSData", "NSDate",
// "NSArray", "NSDictionary" and "NSNull" (the mutable variants count as these); strings
// used as dictionary keys are always admitted. "NSObject" admits every class.
//
// The typed decode methods are called from a registered factory and read fields of the
// object being decoded. A missing key answers the type's empty value (false, 0, nullopt,
// nullptr); a field of the wrong type or out of range fails the whole decode.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/foundation/Error.h"
#include "platform/foundation/PlistNode.h"
#include "platform/foundation/SecureCoding.h"
#include "platform/foundation/Value.h"

namespace fnd {

// Class names as an archive names them, mapped to the registered classes that decode them.
using ClassNameMap = std::map<std::string, std::string, std::less<>>;

class KeyedUnarchiver {
  public:
    static Result<std::shared_ptr<SecureCoding>> unarchivedObject(const ClassSet& allowedClasses,
                                                                  const Data& data);
    template <typename T>
    static Result<std::shared_ptr<T>> unarchivedObject(const ClassSet& allowedClasses, const Data& data);
    // For archives another program wrote under its own class names: each class name of the
    // archive found in `classNames` is read as the class it maps to (which must be allowed
    // and registered like any other).
    static Result<std::shared_ptr<SecureCoding>> unarchivedObject(const ClassSet& allowedClasses,
                                                                  const Data& data,
                                                                  const ClassNameMap& classNames);
    // Whether an unarchiver can be made for the data at all (a keyed archive of a version
    // this one reads, with its objects and top object): the error making one gives, without
    // decoding anything.
    static Status archiveStatus(const Data& data);
    // A plain Value graph, admitting every plain value class, or only those given.
    static Result<Value> unarchivedValue(const Data& data);
    static Result<Value> unarchivedValue(const ClassSet& allowedClasses, const Data& data);

    bool containsValue(std::string_view key) const;
    bool decodeBool(std::string_view key);
    int32_t decodeInt32(std::string_view key);
    int64_t decodeInt64(std::string_view key);
    double decodeDouble(std::string_view key);
    std::optional<std::string> decodeString(std::string_view key);
    std::optional<Data> decodeData(std::string_view key);
    std::optional<Date> decodeDate(std::string_view key);
    std::shared_ptr<SecureCoding> decodeObject(std::string_view key, const ClassSet& allowedClasses);
    template <typename T>
    std::shared_ptr<T> decodeObject(std::string_view key, const ClassSet& allowedClasses);
    std::optional<Value> decodeValue(std::string_view key, const ClassSet& allowedClasses);

    // Ends decoding with an error (the first one wins).
    void failWithError(Error error);
    bool failed() const { return error_.has_value(); }

    KeyedUnarchiver(const KeyedUnarchiver&) = delete;
    KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

  private:
    KeyedUnarchiver() = default;
    Status open(const Data& data);
    plist_t field(std::string_view key) const;
    std::optional<uint64_t> referenceField(std::string_view key);
    plist_t objectAt(uint64_t ref);
    std::optional<std::string> classNameOf(plist_t object);
    bool admits(const ClassSet& allowed, const std::string& className);
    std::shared_ptr<SecureCoding> objectFor(uint64_t ref, const ClassSet& allowed);
    std::optional<Value> valueFor(uint64_t ref, const ClassSet& allowed, size_t depth, bool asKey);
    std::optional<int64_t> integerField(std::string_view key, const char* what);
    void corrupt(const std::string& reason);

    plist::ParsedNode archive_;
    plist_t objects_ = nullptr;
    uint32_t objectCount_ = 0;
    plist_t current_ = nullptr;
    size_t depth_ = 0;
    std::unordered_map<uint64_t, std::shared_ptr<SecureCoding>> decodedObjects_;
    std::unordered_map<uint64_t, Value> decodedValues_;
    std::unordered_set<uint64_t> inProgress_;
    std::optional<Error> error_;
    const ClassNameMap* classNames_ = nullptr;
};

template <typename T>
Result<std::shared_ptr<T>> KeyedUnarchiver::unarchivedObject(const ClassSet& allowedClasses,
                                                             const Data& data) {
    auto object = unarchivedObject(allowedClasses, data);
    if (!object) return object.error();
    auto typed = std::dynamic_pointer_cast<T>(*object);
    if (!typed)
        return Error(kCocoaErrorDomain, 4864,
                     "The data couldn't be read: the root object is of an unexpected class");
    return typed;
}

template <typename T>
std::shared_ptr<T> KeyedUnarchiver::decodeObject(std::string_view key, const ClassSet& allowedClasses) {
    auto object = decodeObject(key, allowedClasses);
    if (!object) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed)
        failWithError(Error(
            kCocoaErrorDomain, 4864,
            "The data couldn't be read: value for key '" + std::string(key) + "' is of an unexpected class"));
    return typed;
}

}  // namespace fnd
