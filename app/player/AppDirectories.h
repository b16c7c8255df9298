#pragma once
// AppDirectories — the player's own folders and the files it leaves behind.
//
// The import directory (Caches/"LarkspanImport") holds the converted current song, pasted
// audio and files handed over or picked; after every song is opened it is emptied of all
// but the file the "lastSongFilename" default names, together with the folders where the
// desktop drops files for the app (Documents/"Inbox", tmp/"DocumentPickerIncoming"). The
// export directory (Caches/"LarkspanExport") holds the last export and is emptied at
// launch and before each export. Deletions ignore errors: a file that cannot go now goes
// at the next cleaning.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"

class AppDirectories {
public:
    static constexpr const char* kImportDirectoryName = "LarkspanImport";
    static constexpr const char* kExportDirectoryName = "LarkspanExport";

    // The directory's path, created when nothing is there. A failed creation is logged
    // and the path returned all the same (what is written there then fails visibly).
    std::string getImportDirectory();
    std::string getExportDirectory();

    // Moves the file into the import directory under `name` (or its own name), replacing
    // what was there; copies it when it cannot be moved. nullopt when even the copy fails.
    std::optional<fnd::URL> moveToImportDirectory(const fnd::URL& url, const std::optional<std::string>& name);

    void clearImportDirectories();
    void clearExportDirectory();
    void deleteLegacyFiles();

    // Free bytes on the volume of the Documents directory, logged with the volume's size;
    // the largest value when the file system cannot tell (no limit is then imposed).
    uint64_t getFreeDiskspace();
    // Where the free space is read from (an empty function: the file system); tests stand
    // in for a full disk.
    static void setFreeSpaceSource(std::function<fnd::Result<uint64_t>()> source);
};
