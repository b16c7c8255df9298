/*
 * Supplies the storage root directory, the device model and archive read and write helpers for the
 * data transport. Archiving encodes an object and, given a path, hands the bytes to the writer,
 * which makes the parent directory before writing. Reading caps the file at
 * kZVRCORMaxArchiveBytes.
 */
#include "ruzoduve/data_transport/ZVRCORPlatform.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchiver.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"

namespace {

// "a/b/c" gives "a/b" and a bare name gives ".".
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string ZVRCORStorageRootURL() {
    // Built from the sandbox on every call (tests give each case its own sandbox).
    std::string root = fnd::FileManager::defaultManager().cachesDirectory() + "/vodade-sdks-events";
    (void)fnd::FileManager::defaultManager().createDirectory(root, true);
    return root;
}

std::string ZVRCORHardwareModel() {
    // The string is built on the first call and never freed. The model identifier is preferred,
    // and the general model is used only when it is empty.
    static const std::string& model = *new std::string([] {
        auto device = fnd::Device::current();
        return device.modelIdentifier().empty() ? device.model() : device.modelIdentifier();
    }());
    return model;
}

fnd::Status ZVRCORWriteArchiveData(const fnd::Data& data, const std::string& path) {
    // An empty path fails before any directory is made.
    if (path.empty()) return fnd::Error(fnd::kCocoaErrorDomain, 4, "The archive has no path.");
    auto& fm = fnd::FileManager::defaultManager();
    // A directory error is returned as it is, and the write is never tried.
    if (auto made = fm.createDirectory(parentOf(path), true); !made) {
        ZVRCORLog(0, 1, "Attempt to create directory failed: path:%@ error:%@", path, made.error().description());
        return made.error();
    }
    auto written = fm.writeFile(path, data, true);
    if (written)
        ZVRCORLog(0, 1, "Writing archive succeeded: %@", path);
    else
        ZVRCORLog(0, 1, "Attempt to write archive failed: path:%@ error:%@", path, written.error().description());
    return written;
}

fnd::Result<fnd::Data> ZVRCORArchiveObject(const fnd::SecureCoding& object, const std::string& path) {
    auto data = fnd::KeyedArchiver::archivedData(object);
    if (!data) {
        ZVRCORLog(0, 1, "Encoding an object failed: %@", data.error().description());
        return data.error();
    }
    // A write failure turns the whole result into that error, even though encoding succeeded.
    if (!path.empty())
        if (auto w = ZVRCORWriteArchiveData(*data, path); !w) return w.error();
    return data;
}

fnd::Result<fnd::Data> ZVRCORReadArchiveFile(const std::string& path) {
    return fnd::FileManager::defaultManager().contentsOfFile(path, kZVRCORMaxArchiveBytes);
}
