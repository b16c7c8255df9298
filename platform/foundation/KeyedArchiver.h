#pragma once
// fnd::KeyedArchiver — writes an object graph as a keyed archive: a binary property list
// {"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": <ref>},
// "$objects": ["$null", ...]} in which objects are dictionaries of their keyed fields plus
// "$class", a reference to {"$classname", "$classes"}. Strings, numbers and data are
// stored as themselves; dates as "NSDate" {"NS.time"}; arrays as "NSArray" {"NS.objects"};
// dictionaries as "NSDictionary" {"NS.keys", "NS.objects"}. The same object (by identity)
// and equal strings are stored once. A null Value or object is the "$null" reference.
//
// Graphs with cycles are refused (the unarchiver would refuse them too), as are Values a
// property list cannot hold; the first failure ends the archive with its error.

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

class KeyedArchiver {
  public:
    static Result<Data> archivedData(const SecureCoding& root, plist::Format format = plist::Format::Binary);
    static Result<Data> archivedData(const Value& root, plist::Format format = plist::Format::Binary);

    // Called from SecureCoding::encode, each writes one field of the object being encoded.
    void encodeBool(std::string_view key, bool value);
    void encodeInt32(std::string_view key, int32_t value);
    void encodeInt64(std::string_view key, int64_t value);
    void encodeDouble(std::string_view key, double value);
    void encodeString(std::string_view key, std::string_view value);
    void encodeData(std::string_view key, const Data& value);
    void encodeDate(std::string_view key, Date value);
    void encodeObject(std::string_view key, const std::shared_ptr<const SecureCoding>& object);
    void encodeObject(std::string_view key, const SecureCoding* object);
    // A Value as an object graph (numbers as number objects, collections as collections).
    void encodeValue(std::string_view key, const Value& value);

    // Ends archiving with an error (the first one wins).
    void failWithError(Error error);
    bool failed() const { return error_.has_value(); }

    KeyedArchiver(const KeyedArchiver&) = delete;
    KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  private:
    KeyedArchiver();
    ~KeyedArchiver();
    Result<Data> finish(uint64_t rootRef, plist::Format format);

    uint64_t append(plist_t node);
    uint64_t objectRef(const SecureCoding* object);
    uint64_t valueRef(const Value& value, size_t depth);
    uint64_t stringRef(std::string_view s);
    uint64_t classRef(const std::string& className, const std::vector<std::string>& hierarchy);
    uint64_t dateRef(Date date);
    void set(std::string_view key, plist_t node);

    plist_t objects_ = nullptr;
    uint64_t count_ = 0;
    plist_t current_ = nullptr;
    size_t depth_ = 0;
    std::unordered_map<const SecureCoding*, uint64_t> objectRefs_;
    std::unordered_set<const SecureCoding*> inProgress_;
    std::unordered_map<std::string, uint64_t> stringRefs_;
    std::map<std::string, uint64_t> classRefs_;
    std::optional<Error> error_;
};

}  // namespace fnd
