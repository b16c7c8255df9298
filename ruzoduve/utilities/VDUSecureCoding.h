#pragma once
// VDUSecureCoding — keyed archiving with secure coding required, for the SDK's stored
// objects (keychain items, heartbeat dates).
//
// What a caller may rely on:
// - Unarchiving instantiates only the classes the caller names (plain values by their
//   platform names, "NSDate", "NSDictionary", …); anything else, or damaged bytes, is an
//   error from the unarchiver (domain NSCocoaErrorDomain, code 4864), never a crash.
// - Archiving errors are the archiver's, passed on unchanged. An exception raised while an
//   object encodes itself becomes an error of domain "VDUSecureCodingError", code -1.

#include <memory>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/SecureCoding.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kVDUSecureCodingErrorDomain = "VDUSecureCodingError";

struct VDUSecureCoding {
    static fnd::Result<std::shared_ptr<fnd::SecureCoding>> unarchivedObjectOfClasses(
        const fnd::ClassSet& classes, const fnd::Data& data);
    static fnd::Result<std::shared_ptr<fnd::SecureCoding>> unarchivedObjectOfClass(std::string_view className,
                                                                                   const fnd::Data& data);
    template <typename T>
    static fnd::Result<std::shared_ptr<T>> unarchivedObjectOfClass(std::string_view className,
                                                                   const fnd::Data& data) {
        return fnd::KeyedUnarchiver::unarchivedObject<T>(fnd::ClassSet{std::string(className)}, data);
    }
    // Plain value graphs (strings, numbers, data, dates, arrays, dictionaries).
    static fnd::Result<fnd::Value> unarchivedValueOfClasses(const fnd::ClassSet& classes,
                                                            const fnd::Data& data);

    static fnd::Result<fnd::Data> archivedDataWithRootObject(const fnd::SecureCoding& object);
    static fnd::Result<fnd::Data> archivedDataWithRootObject(const fnd::Value& value);

    // Domain "VDUSecureCodingError", code -1, failure reason
    // "NSKeyedArchiver exception with name: <name>, reason: <reason>, userInfo: <info>".
    static fnd::Error archivingErrorWithException(const fnd::Exception& exception);
};
