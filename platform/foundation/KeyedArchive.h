#pragma once
// Keyed archives in one call: the archiver, the secure unarchiver and the class registry.
//
//   auto bytes = fnd::archivedData(event);                       // Result<Data>
//   auto back = fnd::unarchivedObject<Event>({"Event", "Clock"}, *bytes);
//   auto dates = fnd::unarchivedValue({"NSDictionary", "NSDate"}, bytes);

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/SecureCoding.h"

namespace fnd {

inline Result<Data> archivedData(const SecureCoding& root) {
    return KeyedArchiver::archivedData(root);
}
inline Result<Data> archivedData(const Value& root) {
    return KeyedArchiver::archivedData(root);
}

inline Result<std::shared_ptr<SecureCoding>> unarchivedObject(const ClassSet& allowedClasses,
                                                              const Data& data) {
    return KeyedUnarchiver::unarchivedObject(allowedClasses, data);
}
template <typename T>
Result<std::shared_ptr<T>> unarchivedObject(const ClassSet& allowedClasses, const Data& data) {
    return KeyedUnarchiver::unarchivedObject<T>(allowedClasses, data);
}

inline Result<Value> unarchivedValue(const Data& data) {
    return KeyedUnarchiver::unarchivedValue(data);
}
inline Result<Value> unarchivedValue(const ClassSet& allowedClasses, const Data& data) {
    return KeyedUnarchiver::unarchivedValue(allowedClasses, data);
}

}  // namespace fnd
