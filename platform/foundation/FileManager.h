#pragma once
// fnd::FileManager — the app's sandbox and every file operation the layers above use.
//
// The sandbox root is, in order: the path given to setSandboxRoot() (tests give every case
// its own), $LARKSPAN_HOME, $XDG_DATA_HOME/larkspan, ~/.local/share/larkspan. Inside it:
// Documents/, Library/Caches/, Library/Application Support/, Library/Preferences/,
// Library/Keychain/ (mode 0700) and tmp/, each created when first asked for.
//
// What a caller may rely on:
// - No operation throws or aborts on a failure from outside; each answers a Status or
//   Result whose error is in the POSIX domain with errno as code, a description naming
//   the operation and the path, and the path under kErrorFilePathKey.
// - writeFile(..., atomically) never leaves a half-written file at the path: it writes a
//   temporary file in the same directory, flushes it to disk, renames it over the path and
//   flushes the directory. A crash before the rename leaves the old file as it was.
// - removeItem and copyItem work recursively; symbolic links are removed or copied as
//   links, never followed.
// - All methods are thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fnd {

enum class SandboxDirectory {
    Documents,
    Library,
    Caches,
    ApplicationSupport,
    Preferences,
    Keychain,
    Temporary
};

struct FileAttributes {
    enum class Type { Regular, Directory, SymbolicLink, Other };
    Type type = Type::Other;
    uint64_t size = 0;
    Date creationDate;  // birth time where the file system keeps one, else the status-change time
    Date modificationDate;
    uint32_t permissions = 0;  // the mode's permission bits (07777)
};

// Stages of an atomic write at which a test may stop or fail it (see setAtomicWriteHook).
enum class AtomicWriteStage { TemporaryWritten, Renamed };

class FileManager {
  public:
    static FileManager& defaultManager();

    // --- Sandbox
    static std::string sandboxRoot();
    // Points the sandbox at path ("" returns to the environment's choice).
    static void setSandboxRoot(std::string path);
    // The directory's path, created (with its parents) when missing.
    Result<std::string> directory(SandboxDirectory which);
    // The same, for callers that only need the path: a failure to create is logged.
    std::string path(SandboxDirectory which);
    std::string documentsDirectory() { return path(SandboxDirectory::Documents); }
    std::string cachesDirectory() { return path(SandboxDirectory::Caches); }
    std::string applicationSupportDirectory() { return path(SandboxDirectory::ApplicationSupport); }
    std::string preferencesDirectory() { return path(SandboxDirectory::Preferences); }
    std::string keychainDirectory() { return path(SandboxDirectory::Keychain); }
    std::string temporaryDirectory() { return path(SandboxDirectory::Temporary); }

    // --- Queries (symbolic links are followed)
    bool fileExists(const std::string& path) const;
    bool fileExists(const std::string& path, bool& isDirectory) const;
    bool isDirectory(const std::string& path) const;
    // Attributes of the item itself (a symbolic link is not followed).
    Result<FileAttributes> attributesOfItem(const std::string& path) const;
    // Bytes available to the user, and the total size, of the file system holding path.
    Result<uint64_t> freeSpace(const std::string& path) const;
    Result<uint64_t> totalSpace(const std::string& path) const;

    // --- Directories
    // With intermediates an existing directory is success; without, it is EEXIST.
    Status createDirectory(const std::string& path, bool withIntermediates = true, uint32_t mode = 0755);
    // Names of the entries (not "." and ".."), sorted.
    Result<std::vector<std::string>> contentsOfDirectory(const std::string& path) const;
    // A new, empty directory named prefix + a unique suffix inside parent.
    Result<std::string> createUniqueDirectory(const std::string& parent, const std::string& prefix);

    // --- Items
    Status removeItem(const std::string& path);
    // Fails with EEXIST when the destination exists; moves across file systems by copying.
    Status moveItem(const std::string& from, const std::string& to);
    Status copyItem(const std::string& from, const std::string& to);
    Status setPermissions(const std::string& path, uint32_t permissions);
    Status setModificationDate(const std::string& path, Date date);
    // Marks an item as one backups should skip: the extended attribute
    // kExcludedFromBackupAttribute set to "1" (removed again when included). This is only
    // a mark: no common Linux backup tool reads it, so the item is still backed up unless
    // a tool is told to honour the attribute. Fails where the file system keeps no
    // extended attributes (ENOTSUP) or the item is missing.
    Status setExcludedFromBackup(const std::string& path, bool excluded);
    bool isExcludedFromBackup(const std::string& path) const;
    // The file system's immutable flag (chattr +i): "not set" where the file system keeps
    // no such flag. Clearing an unset flag succeeds; clearing a set one needs the right
    // to change it (EPERM otherwise).
    bool isImmutable(const std::string& path) const;
    Status clearImmutable(const std::string& path);
    // True when the process may write the item (or, for a missing item, its directory).
    bool isWritable(const std::string& path) const;
    static constexpr const char* kExcludedFromBackupAttribute = "user.larkspan.exclude-from-backup";

    // --- Contents
    // The whole file; a file longer than maxBytes is EFBIG (nothing is read past the cap).
    Result<Data> contentsOfFile(const std::string& path, uint64_t maxBytes = UINT64_MAX) const;
    // mode: the new file's permissions; when absent an existing file keeps its own, a new one gets 0644.
    Status writeFile(const std::string& path, std::string_view bytes, bool atomically = true,
                     std::optional<uint32_t> mode = std::nullopt);
    Status writeFile(const std::string& path, const Data& bytes, bool atomically = true,
                     std::optional<uint32_t> mode = std::nullopt) {
        return writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         atomically, mode);
    }

    // Writes all of size bytes at offset of an open file, through interruptions and short
    // writes; false with errno set on an error (ENOSPC when the file system takes no more).
    static bool writeAllAt(int fd, const void* data, size_t size, int64_t offset);

    // Test hook for atomic writes: called at each stage with the temporary and final
    // paths. Answering an errno value other than 0 fails the write there (the temporary
    // file is removed and the old file kept); a hook may also end the process to stand
    // for a crash. Pass nullptr to remove it.
    using AtomicWriteHook =
        std::function<int(AtomicWriteStage, const std::string& temporaryPath, const std::string& finalPath)>;
    static void setAtomicWriteHook(AtomicWriteHook hook);

  private:
    FileManager() = default;
};

// The POSIX-domain error every file operation answers: code = err, a description
// "<operation> <path>: <strerror>" and the path under kErrorFilePathKey.
Error fileError(int err, const std::string& operation, const std::string& path);

}  // namespace fnd
