/*
 * Thin wrappers over the keyed archiver and unarchiver. Unarchiving passes the caller's allowed
 * class set straight through, and a single class name becomes a one-element set. Archiving turns
 * an fnd::Exception thrown during encoding into an error result built by
 * archivingErrorWithException.
 */
#include "ruzoduve/utilities/VDUSecureCoding.h"

#include "ruzoduve/utilities/VDUFormat.h"

fnd::Result<std::shared_ptr<fnd::SecureCoding>> VDUSecureCoding::unarchivedObjectOfClasses(
    const fnd::ClassSet& classes, const fnd::Data& data) {
    return fnd::KeyedUnarchiver::unarchivedObject(classes, data);
}

fnd::Result<std::shared_ptr<fnd::SecureCoding>> VDUSecureCoding::unarchivedObjectOfClass(
    std::string_view className, const fnd::Data& data) {
    return unarchivedObjectOfClasses(fnd::ClassSet{std::string(className)}, data);
}

fnd::Result<fnd::Value> VDUSecureCoding::unarchivedValueOfClasses(const fnd::ClassSet& classes,
                                                                  const fnd::Data& data) {
    return fnd::KeyedUnarchiver::unarchivedValue(classes, data);
}

fnd::Result<fnd::Data> VDUSecureCoding::archivedDataWithRootObject(const fnd::SecureCoding& object) {
    // Only fnd::Exception is caught; any other exception type still propagates to the caller.
    try {
        return fnd::KeyedArchiver::archivedData(object);
    } catch (const fnd::Exception& e) {
        return archivingErrorWithException(e);
    }
}

fnd::Result<fnd::Data> VDUSecureCoding::archivedDataWithRootObject(const fnd::Value& value) {
    try {
        return fnd::KeyedArchiver::archivedData(value);
    } catch (const fnd::Exception& e) {
        return archivingErrorWithException(e);
    }
}

fnd::Error VDUSecureCoding::archivingErrorWithException(const fnd::Exception& exception) {
    fnd::Dictionary info;
    info.set(fnd::kErrorFailureReasonKey,
             VDUFormat("NSKeyedArchiver exception with name: %@, reason: %@, userInfo: %@", exception.name(),
                       exception.reason(), fnd::Value(exception.userInfo())));
    // The caller gets only the domain, code -1 and this failure reason; the exception object
    // itself is not kept.
    return fnd::Error(kVDUSecureCodingErrorDomain, -1, std::move(info));
}
