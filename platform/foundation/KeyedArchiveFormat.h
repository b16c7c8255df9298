#pragma once
// The names and limits of the keyed-archive layout, shared by the archiver and the
// unarchiver. The class names are data of the format: readers on other systems look for
// exactly these.

#include <cstdint>
#include <string>
#include <string_view>

namespace fnd::keyedarchive {

inline constexpr const char* kVersionKey = "$version";
inline constexpr uint64_t kVersion = 100000;
inline constexpr const char* kArchiverKey = "$archiver";
inline constexpr const char* kArchiverName = "NSKeyedArchiver";
inline constexpr const char* kTopKey = "$top";
inline constexpr const char* kRootKey = "root";
inline constexpr const char* kObjectsKey = "$objects";
inline constexpr const char* kNullObject = "$null";
inline constexpr const char* kClassKey = "$class";
inline constexpr const char* kClassNameKey = "$classname";
inline constexpr const char* kClassesKey = "$classes";

inline constexpr const char* kTimeKey = "NS.time";
inline constexpr const char* kObjectsListKey = "NS.objects";
inline constexpr const char* kKeysListKey = "NS.keys";
inline constexpr const char* kStringKey = "NS.string";
inline constexpr const char* kDataKey = "NS.data";

inline constexpr const char* kStringClass = "NSString";
inline constexpr const char* kMutableStringClass = "NSMutableString";
inline constexpr const char* kNumberClass = "NSNumber";
inline constexpr const char* kDataClass = "NSData";
inline constexpr const char* kMutableDataClass = "NSMutableData";
inline constexpr const char* kDateClass = "NSDate";
inline constexpr const char* kArrayClass = "NSArray";
inline constexpr const char* kMutableArrayClass = "NSMutableArray";
inline constexpr const char* kDictionaryClass = "NSDictionary";
inline constexpr const char* kMutableDictionaryClass = "NSMutableDictionary";
inline constexpr const char* kNullClass = "NSNull";
inline constexpr const char* kObjectClass = "NSObject";

// Error codes of the coder family in the Cocoa domain.
inline constexpr int64_t kCoderReadCorruptError = 4864;
inline constexpr int64_t kCoderValueNotFoundError = 4865;
inline constexpr int64_t kCoderInvalidValueError = 4866;

inline constexpr size_t kMaxDepth = 256;

// Keys an object writes that begin with "$" are stored with one more "$", so they never
// clash with the format's own keys.
inline std::string escapeKey(std::string_view key) {
    if (!key.empty() && key.front() == '$') return "$" + std::string(key);
    return std::string(key);
}

}  // namespace fnd::keyedarchive
