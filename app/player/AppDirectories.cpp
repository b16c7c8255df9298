/*
 * Manages the app's import and export directories under the caches directory, creating them on
 * first use. It moves or copies incoming files into the import directory and empties the import,
 * inbox and picker directories. It also reports free disk space, either from a source a caller can
 * replace or from the file manager.
 */
#include "app/player/AppDirectories.h"

#include <limits>

#include "app/settings/SettingsKeys.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// Empty until setFreeSpaceSource() sets it; while empty, getFreeDiskspace() asks the file manager.
std::function<fnd::Result<uint64_t>()>& freeSpaceSource() {
    static std::function<fnd::Result<uint64_t>()> source;
    return source;
}

// The path is returned even when creating the directory fails; the failure is only logged under
// the caller's `method` name.
std::string appDirectory(const char* name, const char* method) {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    std::string path = fm.cachesDirectory() + "/" + name;
    if (!fm.fileExists(path)) {
        if (auto st = fm.createDirectory(path, true); !st.ok())
            fnd::logf(fnd::LogLevel::Error, "%s: createDirectoryAtPath error %s while creating %s", method,
                      st.error().localizedDescription().c_str(), path.c_str());
    }
    return path;
}

// Deletes every entry of `dir` except one named `keep` (names compared byte for byte).
void emptyDirectory(const std::string& dir, const std::optional<std::string>& keep) {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    auto entries = fm.contentsOfDirectory(dir);
    if (!entries.ok()) return;
    for (const std::string& name : *entries)
        if (!keep || name != *keep) (void)fm.removeItem(dir + "/" + name);
}

bool insideSandbox(const std::string& path) {
    std::string root = fnd::FileManager::sandboxRoot();
    if (root.empty()) return false;
    if (root.back() != '/') root += '/';
    // The root gets a trailing slash, so a root of "/a/b" matches "/a/b/x" but not "/a/bc/x".
    return path.compare(0, root.size(), root) == 0;
}

}  // namespace

std::string AppDirectories::getImportDirectory() { return appDirectory(kImportDirectoryName, "getImportDirectory"); }

std::string AppDirectories::getExportDirectory() { return appDirectory(kExportDirectoryName, "getExportDirectory"); }

std::optional<fnd::URL> AppDirectories::moveToImportDirectory(const fnd::URL& url,
                                                              const std::optional<std::string>& name) {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    // An empty `name` counts as absent, so the URL's last path component is used instead.
    std::string fileName = name && !name->empty() ? *name : url.lastPathComponent();
    // Rejects names that would point at the directory itself, its parent, or a subpath.
    if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos)
        return std::nullopt;
    std::string source = url.path();
    std::string destination = getImportDirectory() + "/" + fileName;
    // Moving a file onto itself (a file already in the import directory) keeps it.
    if (source == destination) return fnd::URL::fileURL(destination, false);
    (void)fm.removeItem(destination);
    // Files the app was handed inside its sandbox (the inbox, the file chooser's copies)
    // are its own to move; a file opened from elsewhere (the command line, another
    // program) stays where the user keeps it and is copied.
    if (!insideSandbox(source) || !fm.moveItem(source, destination).ok()) {
        // A failed move falls back to a copy. If the copy fails too, the result is nullopt, and
        // any old destination file has already been removed.
        if (!fm.copyItem(source, destination).ok()) return std::nullopt;
    }
    return fnd::URL::fileURL(destination, false);
}

void AppDirectories::clearImportDirectories() {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    // The last song's file name is spared in all three directories. Without that setting, every
    // entry is deleted.
    std::optional<std::string> keep = fnd::UserDefaults::standard().stringForKey(settings::kLastSongFilename);
    emptyDirectory(fm.documentsDirectory() + "/Inbox", keep);
    emptyDirectory(fm.temporaryDirectory() + "/DocumentPickerIncoming", keep);
    emptyDirectory(getImportDirectory(), keep);
}

// No file is spared here, unlike clearImportDirectories().
void AppDirectories::clearExportDirectory() { emptyDirectory(getExportDirectory(), std::nullopt); }

void AppDirectories::deleteLegacyFiles() {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    std::string documents = fm.documentsDirectory();
    (void)fm.removeItem(documents + "/exported.caf");
    (void)fm.removeItem(documents + "/saved.m4a");
}

void AppDirectories::setFreeSpaceSource(std::function<fnd::Result<uint64_t>()> source) {
    freeSpaceSource() = std::move(source);
}

uint64_t AppDirectories::getFreeDiskspace() {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    std::string documents = fm.documentsDirectory();
    // An injected source takes precedence over the file manager's answer for the documents
    // directory.
    fnd::Result<uint64_t> free = freeSpaceSource() ? freeSpaceSource()() : fm.freeSpace(documents);
    if (!free.ok()) {
        fnd::logf(fnd::LogLevel::Error, "getFreeDiskspace. Error Obtaining System Memory Info: Domain = %s, Code = %ld",
                  free.error().domain().c_str(), long(free.error().code()));
        // On failure, the largest value is returned, so a caller comparing against it finds the
        // space sufficient.
        return std::numeric_limits<uint64_t>::max();
    }
    fnd::Result<uint64_t> total = fm.totalSpace(documents);
    // Shifting by 20 turns bytes into MB: 5368709120 >> 20 is 5120. A failed total is logged as 0.
    fnd::logf(fnd::LogLevel::Notice, "Memory Capacity of %llu MB with %llu MB Free memory available.",
              static_cast<unsigned long long>((total.ok() ? *total : 0) >> 20),
              static_cast<unsigned long long>(*free >> 20));
    return *free;
}
