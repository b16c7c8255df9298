/*
 * Builds file paths under the sandbox's Application Support and Preferences directories, and wraps
 * backup exclusion and file removal. Path builders answer "" when the name is empty or the
 * directory cannot be found, logging only in the second case. The two file operations answer the
 * status as a bool and copy a failure's error into the caller's out-parameter when one is given.
 */
#include "analytics/model/VZAFileUtil.h"

#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZAMeasurementError.h"
#include "platform/foundation/FileManager.h"

std::string VZAMeasurementFilePath(std::string_view name) {
    // An empty name answers "" before the directory is looked up, so nothing is logged.
    if (name.empty()) return "";
    auto directory = fnd::FileManager::defaultManager().directory(fnd::SandboxDirectory::ApplicationSupport);
    // A missing directory and an empty one are handled alike.
    if (!directory || directory->empty()) {
        VZAMonitor::shared()->logWithLevel(2, 19001,
                                           "NSSearchPath for ApplicationSupport directory is empty");
        return "";
    }
    return *directory + "/Vodade/Measurement/" + std::string(name);
}

std::string VZAPreferencesFilePath(std::string_view suiteName) {
    if (suiteName.empty()) return "";
    auto directory = fnd::FileManager::defaultManager().directory(fnd::SandboxDirectory::Preferences);
    if (!directory || directory->empty()) {
        VZAMonitor::shared()->logWithLevel(2, 19000, "NSSearchPath for Library directory is empty");
        return "";
    }
    return *directory + "/" + std::string(suiteName) + ".plist";
}

bool VZAExcludePathFromBackup(const std::string& path, fnd::Error* error) {
    auto status = fnd::FileManager::defaultManager().setExcludedFromBackup(path, true);
    // The error is copied only on failure and only when the caller passed a pointer; otherwise
    // *error is left as it was.
    if (!status.ok() && error) *error = status.error();
    return status.ok();
}

bool VZARemoveFile(const std::string& path, fnd::Error* error) {
    if (path.empty()) {
        // An empty path is refused before the file manager is called.
        VZASetError(error, 1, "Received empty path for deleting file");
        return false;
    }
    auto status = fnd::FileManager::defaultManager().removeItem(path);
    if (!status.ok() && error) *error = status.error();
    return status.ok();
}
