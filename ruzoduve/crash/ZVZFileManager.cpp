/*
 * Derives every path of the crash reporter's tree from one root, fixed at construction as the
 * caches directory, then com.zerozidevez.data, then the bundle-identifier namespace, and wraps the
 * platform file manager. Path getters build on each other, from the versioned path to settings and
 * reports and from reports to each stage, so moving a level moves everything below it. Each
 * operation answers a bool or an optional instead of a status. Most failures are logged here;
 * moveItem instead hands the error back through its optional out-parameter.
 */
#include "ruzoduve/crash/ZVZFileManager.h"

#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/capture/ZVZApplication.h"

// Computed once. Changing the sandbox root or bundle afterwards does not move an existing manager,
// which is why the tests set both up before making one.
ZVZFileManager::ZVZFileManager()
    : rootPath_(fnd::FileManager::defaultManager().cachesDirectory() + "/com.zerozidevez.data/" +
                pathNamespace()) {}

std::string ZVZFileManager::pathNamespace() {
    return ZVZApplicationGetBundleIdentifier();
}

std::string ZVZFileManager::versionedPath() const {
    return rootPath_ + "/v5";
}
std::string ZVZFileManager::settingsDirectoryPath() const {
    return versionedPath() + "/settings";
}
std::string ZVZFileManager::settingsFilePath() const {
    return settingsDirectoryPath() + "/settings.json";
}
std::string ZVZFileManager::settingsCacheKeyPath() const {
    return settingsDirectoryPath() + "/cache-key.json";
}
std::string ZVZFileManager::structurePath() const {
    return versionedPath() + "/reports";
}
std::string ZVZFileManager::activePath() const {
    return structurePath() + "/active";
}
std::string ZVZFileManager::processingPath() const {
    return structurePath() + "/processing";
}
std::string ZVZFileManager::preparedPath() const {
    return structurePath() + "/prepared";
}
std::string ZVZFileManager::pendingPath() const {
    return structurePath() + "/pending";
}

bool ZVZFileManager::fileExists(const std::string& path) const {
    // An empty path answers false without asking the platform.
    return !path.empty() && underlyingFileManager().fileExists(path);
}

bool ZVZFileManager::createFile(const std::string& path, const fnd::Data& contents) const {
    return !path.empty() && underlyingFileManager().writeFile(path, contents, true).ok();
}

bool ZVZFileManager::moveItem(const std::string& from, const std::string& to, fnd::Error* error) const {
    auto status = underlyingFileManager().moveItem(from, to);
    // The error is copied only when the caller gave somewhere to put it; nothing is logged here,
    // unlike the other operations.
    if (!status.ok() && error) *error = status.error();
    return status.ok();
}

std::optional<fnd::Data> ZVZFileManager::dataWithContentsOfFile(const std::string& path) const {
    auto data = underlyingFileManager().contentsOfFile(path);
    if (!data) return std::nullopt;
    return *data;
}

bool ZVZFileManager::createDirectory(const std::string& path) const {
    auto status = underlyingFileManager().createDirectory(path, true, 0755);
    if (!status.ok()) ZVZErrorLog("Unable to create directory %@", status.error().description());
    return status.ok();
}

bool ZVZFileManager::removeItem(const std::string& path) const {
    if (path.empty()) {
        // With no path to name, "(null)" keeps the log line in the same shape as a real failure.
        ZVZErrorLog("Failed to remove file %@: %@", std::string("(null)"), std::string("no path"));
        return false;
    }
    auto status = underlyingFileManager().removeItem(path);
    if (!status.ok()) ZVZErrorLog("Failed to remove file %@: %@", path, status.error().description());
    return status.ok();
}

bool ZVZFileManager::removeContentsOfDirectory(const std::string& path) const {
    bool allRemoved = true;
    // Keeps going after a failed removal and only reports it in the result. Dot entries are never
    // enumerated, so they remain.
    enumerateFilesInDirectory(path, [&](const std::string& entry, const std::string&) {
        if (!removeItem(entry)) allRemoved = false;
    });
    return allRemoved;
}

bool ZVZFileManager::moveItemToDirectory(const std::string& path, const std::string& directory) const {
    if (path.empty() || directory.empty()) {
        ZVZErrorLog("Failed to move file, inputs invalid");
        return false;
    }
    // The part after the last '/'; for a path without '/', npos + 1 wraps to 0 and the whole path
    // is the name, so "a/b/c" moves to directory/c and "c" to directory/c.
    std::string name = path.substr(path.find_last_of('/') + 1);
    auto status = underlyingFileManager().moveItem(path, directory + "/" + name);
    if (!status.ok()) {
        ZVZErrorLog("Failed to move file: %@", status.error().description());
        return false;
    }
    return true;
}

void ZVZFileManager::enumerateFilesInDirectory(
    const std::string& path, const std::function<void(const std::string&, const std::string&)>& block) const {
    auto names = underlyingFileManager().contentsOfDirectory(path);
    // A listing failure or an empty block yields no calls at all.
    if (!names || !block) return;
    for (const auto& name : *names) {
        if (name.empty() || name[0] == '.') continue;
        // The extension is whatever follows the last dot: "signal.zvzrecord.symbolicated" gives
        // "symbolicated", "log_a.zvzrecord" gives "zvzrecord", and a name without a dot or ending
        // in a dot gives an empty string.
        size_t dot = name.find_last_of('.');
        block(path + "/" + name, dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1));
    }
}

std::vector<std::string> ZVZFileManager::contentsOfDirectory(const std::string& path) const {
    std::vector<std::string> paths;
    enumerateFilesInDirectory(path,
                              [&](const std::string& entry, const std::string&) { paths.push_back(entry); });
    return paths;
}

std::optional<uint64_t> ZVZFileManager::fileSize(const std::string& path) const {
    auto attributes = underlyingFileManager().attributesOfItem(path);
    if (!attributes) {
        ZVZErrorLog("Unable to read file size: %@", attributes.error().description());
        return std::nullopt;
    }
    return attributes->size;
}

bool ZVZFileManager::createReportDirectories() const {
    // A failure leaves the later stages uncreated; the caller gets false without being told which
    // one failed.
    for (const auto& path : {activePath(), processingPath(), preparedPath()})
        if (!createDirectory(path)) return false;
    return true;
}

std::optional<std::string> ZVZFileManager::setupNewPathForExecutionIdentifier(
    const std::string& identifier) const {
    std::string path = activePath() + "/" + identifier;
    // Intermediate directories are created as well; the path is returned only when creation
    // succeeds.
    if (!createDirectory(path)) return std::nullopt;
    return path;
}
