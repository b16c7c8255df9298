#pragma once
// The data transport's root directory, the device's model identifier and keyed-archive
// helpers.
//
// ZVRCORStorageRootURL: <Caches>/vodade-sdks-events of the current sandbox, created (with
// its parents) on every call.
// ZVRCORHardwareModel: the device profile's model identifier ("iPad8,1"), as the phone's
// "hw.machine" gives it; read once per process.
// ZVRCORArchiveObject: the secure keyed archive of an object; with a path, also written
// there atomically (parent directory created).
// ZVRCORWriteArchiveData: writes data atomically (a hidden temporary file in the same
// directory, flushed, then renamed over the path); false for an empty path or a failure.
// ZVRCORUnarchiveObject: decodes an object of the class from the data, or from the file at
// the path when no data is given; files over kZVRCORMaxArchiveBytes are not read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/SecureCoding.h"
#include "platform/foundation/Value.h"

inline constexpr uint64_t kZVRCORMaxArchiveBytes = 20'000'000;

std::string ZVRCORStorageRootURL();
std::string ZVRCORHardwareModel();
fnd::Result<fnd::Data> ZVRCORArchiveObject(const fnd::SecureCoding& object, const std::string& path = {});
fnd::Status ZVRCORWriteArchiveData(const fnd::Data& data, const std::string& path);

template <typename T>
fnd::Result<std::shared_ptr<T>> ZVRCORUnarchiveObject(const fnd::ClassSet& classes, const std::string& path,
                                                      const std::optional<fnd::Data>& data);
fnd::Result<fnd::Data> ZVRCORReadArchiveFile(const std::string& path);

template <typename T>
fnd::Result<std::shared_ptr<T>> ZVRCORUnarchiveObject(const fnd::ClassSet& classes, const std::string& path,
                                                      const std::optional<fnd::Data>& data) {
    if (data) return fnd::KeyedUnarchiver::unarchivedObject<T>(classes, *data);
    auto read = ZVRCORReadArchiveFile(path);
    if (!read) return read.error();
    return fnd::KeyedUnarchiver::unarchivedObject<T>(classes, *read);
}
