#pragma once
// ZVZFileManager — every path of the crash reporter's directory tree and the file
// operations its classes use. The tree, under the sandbox's Caches:
//   com.zerozidevez.data/<bundle id, "/" -> "_">/       root
//     previously-crashed                                  crashed marker
//     v5/settings/{settings.json, cache-key.json}
//     v5/reports/launchmarker
//     v5/reports/{active, processing, prepared}/<execution ID>/
// The root is fixed when the manager is made; every other path is derived from it on each
// call. No operation throws: each answers its result and logs one error line.
// Thread-safe (it holds no mutable state).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Value.h"

class ZVZFileManager {
  public:
    ZVZFileManager();

    const std::string& rootPath() const { return rootPath_; }
    fnd::FileManager& underlyingFileManager() const { return fnd::FileManager::defaultManager(); }

    static std::string pathNamespace();
    std::string versionedPath() const;
    std::string settingsDirectoryPath() const;
    std::string settingsFilePath() const;
    std::string settingsCacheKeyPath() const;
    std::string structurePath() const;
    std::string activePath() const;
    std::string processingPath() const;
    std::string preparedPath() const;
    // Named but never created or used.
    std::string pendingPath() const;

    std::vector<std::string> activePathContents() const { return contentsOfDirectory(activePath()); }
    std::vector<std::string> processingPathContents() const { return contentsOfDirectory(processingPath()); }
    std::vector<std::string> preparedPathContents() const { return contentsOfDirectory(preparedPath()); }

    bool fileExists(const std::string& path) const;
    bool createFile(const std::string& path, const fnd::Data& contents) const;
    bool moveItem(const std::string& from, const std::string& to, fnd::Error* error = nullptr) const;
    std::optional<fnd::Data> dataWithContentsOfFile(const std::string& path) const;

    // With intermediate directories, permissions 0755.
    bool createDirectory(const std::string& path) const;
    // False for an empty path (no item named) and when the removal fails.
    bool removeItem(const std::string& path) const;
    // Every entry that enumerateFilesInDirectory yields; true only when all went.
    bool removeContentsOfDirectory(const std::string& path) const;
    // Moves path into directory under its own name.
    bool moveItemToDirectory(const std::string& path, const std::string& directory) const;
    // (full path, extension) of each entry not beginning with ".", in listing order; a
    // listing error yields nothing.
    void enumerateFilesInDirectory(
        const std::string& path,
        const std::function<void(const std::string& path, const std::string& extension)>& block) const;
    std::vector<std::string> contentsOfDirectory(const std::string& path) const;
    std::optional<uint64_t> fileSize(const std::string& path) const;
    // active, processing, prepared in this order; stops at the first failure.
    bool createReportDirectories() const;
    // active/<identifier>, created; nullopt when it cannot be.
    std::optional<std::string> setupNewPathForExecutionIdentifier(const std::string& identifier) const;

  private:
    std::string rootPath_;
};
