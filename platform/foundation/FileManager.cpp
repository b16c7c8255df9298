/*
 * Wraps POSIX and Linux file calls and reports each failure as a POSIX-domain Error from
 * fileError, which carries the path. The sandbox directories hang off one root: the set override,
 * else LARKSPAN_HOME, else XDG_DATA_HOME, else the home directory. Atomic writes go to a hidden
 * temporary file, which is flushed, renamed over the target and followed by a flush of the
 * directory, with an optional hook consulted between stages. Moves across file systems fall back
 * to copying and then removing. The root override and the hook are shared state guarded by one
 * mutex.
 */
#include "platform/foundation/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/foundation/Log.h"

namespace fnd {

namespace {

// Guards both the root override and the atomic-write hook, which any thread may read or replace.
std::mutex& configMutex() {
    static std::mutex m;
    return m;
}
std::string& rootOverride() {
    // Heap-allocated and never freed, so it outlives static destructors during exit.
    static std::string& s = *new std::string;
    return s;
}
FileManager::AtomicWriteHook& atomicWriteHook() {
    static FileManager::AtomicWriteHook& hook = *new FileManager::AtomicWriteHook;
    return hook;
}

// join("a/", "b") is "a/b", join("a", "b") is "a/b", and join("", "b") is "b".
std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Trailing slashes are ignored: parentOf("/a/b/") is "/a", parentOf("/b") is "/", and
// parentOf("b") is ".".
std::string parentOf(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// lastComponent("/a/b/") is "b": end stops at 4, the slash is at 2, and one character is taken
// from 3.
std::string lastComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    return path.substr(slash == std::string::npos ? 0 : slash + 1,
                       end - (slash == std::string::npos ? 0 : slash + 1));
}

Date dateOf(const struct statx_timestamp& t) {
    // 10 s and 500000000 ns become 10.5 seconds.
    return Date::fromUnix(static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9);
}

int retryClose(int fd) {
    return ::close(fd);
}  // close is never retried on Linux

// Writes all of bytes to fd.
int writeAll(int fd, const char* p, size_t n) {
    // Short writes continue from where they stopped and EINTR retries. The result is 0, or the
    // errno of the failed write.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Flushing the parent directory makes the renamed entry itself durable, not just the file's data.
int fsyncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    retryClose(fd);
    // Some file systems refuse fsync on directories; the rename itself has happened.
    return (err == EINVAL || err == EROFS) ? 0 : err;
}

int runHook(AtomicWriteStage stage, const std::string& tmp, const std::string& dst) {
    FileManager::AtomicWriteHook hook;
    {
        std::lock_guard lock(configMutex());
        // The hook is copied under the mutex and called outside it, so a hook may call
        // setAtomicWriteHook without deadlocking. A non-zero return is the errno that fails the
        // write.
        hook = atomicWriteHook();
    }
    return hook ? hook(stage, tmp, dst) : 0;
}

Status removeRecursive(const std::string& path) {
    struct stat st;
    // lstat makes a symbolic link be removed as a link, never followed into its target.
    if (::lstat(path.c_str(), &st) != 0) return fileError(errno, "remove", path);
    if (S_ISDIR(st.st_mode)) {
        DIR* d = ::opendir(path.c_str());
        if (!d) return fileError(errno, "remove", path);
        // Names are collected and the stream closed before recursing, so no directory stream stays
        // open while children are deleted. The first failure stops the walk and leaves the rest in
        // place.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
        for (const auto& n : names) {
            Status s = removeRecursive(join(path, n));
            if (!s) return s;
        }
        if (::rmdir(path.c_str()) != 0) return fileError(errno, "remove", path);
        return {};
    }
    if (::unlink(path.c_str()) != 0) return fileError(errno, "remove", path);
    return {};
}

Status copyFileContents(const std::string& from, const std::string& to, const struct stat& st) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fileError(errno, "copy", from);
    // O_EXCL refuses an existing destination. The fchmod below repeats the mode because open's
    // mode is filtered by the umask.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int err = errno;
        retryClose(in);
        return fileError(err, "copy", to);
    }
    std::vector<char> buffer(1 << 16);
    int err = 0;
    while (true) {
        ssize_t r = ::read(in, buffer.data(), buffer.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (r == 0) break;
        if ((err = writeAll(out, buffer.data(), static_cast<size_t>(r))) != 0) break;
    }
    retryClose(in);
    if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    if (err == 0) {
        // Access and modification times come from the source. A failure here is ignored and does
        // not fail the copy.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    if (::close(out) != 0 && err == 0) err = errno;
    // Any failure unlinks the partial destination, so a failed copy leaves no half-written file.
    if (err != 0) {
        ::unlink(to.c_str());
        return fileError(err, "copy", to);
    }
    return {};
}

Status copyRecursive(const std::string& from, const std::string& to) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return fileError(errno, "copy", from);
    if (S_ISLNK(st.st_mode)) {
        // A link is copied as a link with the same target text, never followed. Its lstat size is
        // the target's length, and the buffer holds one byte more.
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) return fileError(errno, "copy", from);
        target.resize(static_cast<size_t>(n));
        if (::symlink(target.c_str(), to.c_str()) != 0) return fileError(errno, "copy", to);
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        // A new directory starts as 0700 and gets the source's mode only after its children are
        // copied, so a read-only source directory can still be filled.
        if (::mkdir(to.c_str(), 0700) != 0) return fileError(errno, "copy", to);
        DIR* d = ::opendir(from.c_str());
        if (!d) return fileError(errno, "copy", from);
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
        for (const auto& n : names) {
            Status s = copyRecursive(join(from, n), join(to, n));
            if (!s) return s;
        }
        ::chmod(to.c_str(), st.st_mode & 07777);
        return {};
    }
    if (S_ISREG(st.st_mode)) return copyFileContents(from, to, st);
    // FIFOs, sockets and device nodes are not copied.
    return fileError(ENOTSUP, "copy", from);
}

}  // namespace

// fileError(ENOENT, "read", "/x") describes itself as "read /x: No such file or directory".
Error fileError(int err, const std::string& operation, const std::string& path) {
    Dictionary info;
    info.set(kErrorDescriptionKey, operation + " " + path + ": " + std::strerror(err));
    info.set(kErrorFilePathKey, path);
    return Error(kPosixErrorDomain, err, std::move(info));
}

FileManager& FileManager::defaultManager() {
    static FileManager* manager = new FileManager;
    return *manager;
}

// The override wins, then a non-empty LARKSPAN_HOME, then an absolute XDG_DATA_HOME plus
// "larkspan". After those comes HOME, or the password entry, or "/tmp", plus
// ".local/share/larkspan". For example, HOME=/home/u alone gives "/home/u/.local/share/larkspan".
// Nothing is created here.
std::string FileManager::sandboxRoot() {
    {
        std::lock_guard lock(configMutex());
        if (!rootOverride().empty()) return rootOverride();
    }
    if (const char* home = std::getenv("LARKSPAN_HOME"); home && *home) return home;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return join(xdg, "larkspan");
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        struct passwd pw, *result = nullptr;
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result) home = pw.pw_dir;
    }
    if (home.empty()) home = "/tmp";
    return join(home, ".local/share/larkspan");
}

void FileManager::setSandboxRoot(std::string path) {
    std::lock_guard lock(configMutex());
    rootOverride() = std::move(path);
}

namespace {
std::string sandboxPath(SandboxDirectory which) {
    const std::string root = FileManager::sandboxRoot();
    switch (which) {
        case SandboxDirectory::Documents:
            return join(root, "Documents");
        case SandboxDirectory::Library:
            return join(root, "Library");
        case SandboxDirectory::Caches:
            return join(root, "Library/Caches");
        case SandboxDirectory::ApplicationSupport:
            return join(root, "Library/Application Support");
        case SandboxDirectory::Preferences:
            return join(root, "Library/Preferences");
        case SandboxDirectory::Keychain:
            return join(root, "Library/Keychain");
        case SandboxDirectory::Temporary:
            return join(root, "tmp");
    }
    // Reached only for a value outside the listed cases.
    return root;
}
}  // namespace

Result<std::string> FileManager::directory(SandboxDirectory which) {
    std::string dir = sandboxPath(which);
    // The keychain's files are the user's secrets: its directory is private.
    Status s = createDirectory(dir, true, which == SandboxDirectory::Keychain ? 0700 : 0755);
    if (!s) return s.error();
    return dir;
}

std::string FileManager::path(SandboxDirectory which) {
    auto r = directory(which);
    if (r) return r.value();
    log(LogLevel::Error, "Cannot create sandbox directory: " + r.error().localizedDescription());
    // Callers always get a path, which may not exist when creation failed.
    return sandboxPath(which);
}

bool FileManager::fileExists(const std::string& path) const {
    struct stat st;
    // stat follows links, so a dangling link reads as missing.
    return ::stat(path.c_str(), &st) == 0;
}

bool FileManager::fileExists(const std::string& path, bool& isDir) const {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        isDir = false;
        return false;
    }
    isDir = S_ISDIR(st.st_mode);
    return true;
}

bool FileManager::isDirectory(const std::string& path) const {
    bool dir = false;
    return fileExists(path, dir) && dir;
}

Result<FileAttributes> FileManager::attributesOfItem(const std::string& path) const {
    struct statx sx;
    // AT_SYMLINK_NOFOLLOW makes a link describe itself. Other kinds of file keep the default type.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return fileError(errno, "attributes of", path);
    FileAttributes a;
    if (S_ISREG(sx.stx_mode))
        a.type = FileAttributes::Type::Regular;
    else if (S_ISDIR(sx.stx_mode))
        a.type = FileAttributes::Type::Directory;
    else if (S_ISLNK(sx.stx_mode))
        a.type = FileAttributes::Type::SymbolicLink;
    a.size = sx.stx_size;
    a.permissions = sx.stx_mode & 07777;
    a.modificationDate = dateOf(sx.stx_mtime);
    // Where the file system reports no birth time, the inode change time stands in.
    a.creationDate = (sx.stx_mask & STATX_BTIME) ? dateOf(sx.stx_btime) : dateOf(sx.stx_ctime);
    return a;
}

Result<uint64_t> FileManager::freeSpace(const std::string& path) const {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) return fileError(errno, "free space of", path);
    // f_bavail counts blocks free to unprivileged users; multiplied by the fragment size it gives
    // bytes.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool FileManager::isImmutable(const std::string& path) const {
    // O_NONBLOCK keeps opening a FIFO from hanging. Any failure, including a file system without
    // these flags, reads as not immutable.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
    ::close(fd);
    return immutable;
}

Status FileManager::clearImmutable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fileError(errno, "open", path);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_IMMUTABLE_FL) == 0) {
        ::close(fd);  // no flag kept here, or not set: nothing to clear
        return {};
    }
    flags &= ~FS_IMMUTABLE_FL;
    // On Linux, changing the immutable flag needs privilege, so this can fail with EPERM.
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        int err = errno;
        ::close(fd);
        return fileError(err, "clear the immutable flag of", path);
    }
    ::close(fd);
    return {};
}

bool FileManager::isWritable(const std::string& path) const {
    if (::access(path.c_str(), W_OK) == 0) return true;
    // For a missing path it asks instead whether the parent directory is writable, that is,
    // whether the file could be created. Any other access error means not writable.
    if (errno != ENOENT) return false;
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return ::access(dir.c_str(), W_OK) == 0;
}

Result<uint64_t> FileManager::totalSpace(const std::string& path) const {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) return fileError(errno, "total space of", path);
    return static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
}

Status FileManager::createDirectory(const std::string& path, bool withIntermediates, uint32_t mode) {
    // An empty path gets ENOENT before any system call.
    if (path.empty()) return fileError(ENOENT, "create directory", path);
    if (!withIntermediates) {
        if (::mkdir(path.c_str(), mode) != 0) return fileError(errno, "create directory", path);
        return {};
    }
    struct stat st;
    // An existing directory counts as success, and an existing non-directory gets EEXIST.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fileError(EEXIST, "create directory", path);
    }
    std::string parent = parentOf(path);
    if (parent != path && parent != "." && parent != "/") {
        // Parents are made first. Intermediates of a 0700 directory get 0755, so
        // "/r/Library/Keychain" at 0700 makes "/r/Library" at 0755.
        Status s = createDirectory(parent, true, mode == 0700 ? 0755 : mode);
        if (!s) return s;
    }
    // EEXIST is tolerated for a concurrent creator; the stat below then checks that a directory is
    // what exists.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return fileError(errno, "create directory", path);
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fileError(EEXIST, "create directory", path);
    return {};
}

Result<std::vector<std::string>> FileManager::contentsOfDirectory(const std::string& path) const {
    DIR* d = ::opendir(path.c_str());
    if (!d) return fileError(errno, "list", path);
    std::vector<std::string> names;
    // readdir returns null at the end and on error alike; only a changed errno tells them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return fileError(err, "list", path);
    // readdir has no defined order, so the names are sorted to give callers a stable list.
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::string> FileManager::createUniqueDirectory(const std::string& parent, const std::string& prefix) {
    Status s = createDirectory(parent);
    if (!s) return s.error();
    std::string templ = join(parent, prefix + "XXXXXX");
    // mkdtemp replaces the six X's with random characters and creates the directory with mode
    // 0700, so a prefix "job-" gives something like "parent/job-Ab3xQz".
    if (!::mkdtemp(templ.data())) return fileError(errno, "create directory", templ);
    return templ;
}

Status FileManager::removeItem(const std::string& path) {
    return removeRecursive(path);
}

Status FileManager::moveItem(const std::string& from, const std::string& to) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return fileError(errno, "move", from);
    // lstat makes even a dangling link at the destination count as existing.
    if (::lstat(to.c_str(), &st) == 0) return fileError(EEXIST, "move", to);
    // RENAME_NOREPLACE also refuses a destination that appears after the check above.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {  // the file system lacks no-replace renames
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        err = errno;
    }
    // Only EXDEV, a move between file systems, falls through to copying the tree and then removing
    // the source.
    if (err != EXDEV) return fileError(err, "move", to);
    Status copied = copyRecursive(from, to);
    if (!copied) {
        (void)removeRecursive(to);  // best effort: the copy error is the one to report
        return copied;
    }
    return removeRecursive(from);
}

Status FileManager::copyItem(const std::string& from, const std::string& to) {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return fileError(EEXIST, "copy", to);
    Status s = copyRecursive(from, to);
    // Partial output is removed only when the copy got as far as creating the destination.
    if (!s && ::lstat(to.c_str(), &st) == 0) (void)removeRecursive(to);
    return s;
}

Status FileManager::setPermissions(const std::string& path, uint32_t permissions) {
    // Only the permission, setuid, setgid and sticky bits are passed on.
    if (::chmod(path.c_str(), permissions & 07777) != 0) return fileError(errno, "set permissions of", path);
    return {};
}

Status FileManager::setExcludedFromBackup(const std::string& path, bool excluded) {
    if (excluded) {
        // The flag is stored as an extended attribute holding the single byte "1".
        if (::setxattr(path.c_str(), kExcludedFromBackupAttribute, "1", 1, 0) != 0)
            return fileError(errno, "exclude from backup", path);
        return {};
    }
    // Removing an attribute that was never set (ENODATA) counts as success.
    if (::removexattr(path.c_str(), kExcludedFromBackupAttribute) != 0 && errno != ENODATA)
        return fileError(errno, "include in backup", path);
    return {};
}

bool FileManager::isExcludedFromBackup(const std::string& path) const {
    char value[4];
    // Only an exact one-byte "1" counts. A value longer than the 4-byte buffer makes getxattr
    // fail, which reads as not excluded.
    ssize_t length = ::getxattr(path.c_str(), kExcludedFromBackupAttribute, value, sizeof value);
    return length == 1 && value[0] == '1';
}

Status FileManager::setModificationDate(const std::string& path, Date date) {
    double unix = date.unixSeconds();
    struct timespec times[2];
    // UTIME_OMIT leaves the access time as it is. Links are followed, since the flags are 0.
    times[0].tv_nsec = UTIME_OMIT;
    times[0].tv_sec = 0;
    // floor keeps the nanoseconds non-negative for dates before 1970. For example, -1.25 gives -2
    // s and 750000000 ns.
    times[1].tv_sec = static_cast<time_t>(std::floor(unix));
    times[1].tv_nsec = static_cast<long>((unix - std::floor(unix)) * 1e9);
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fileError(errno, "set date of", path);
    return {};
}

Result<Data> FileManager::contentsOfFile(const std::string& path, uint64_t maxBytes) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileError(errno, "read", path);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        retryClose(fd);
        return fileError(err, "read", path);
    }
    if (S_ISDIR(st.st_mode)) {
        retryClose(fd);
        return fileError(EISDIR, "read", path);
    }
    // The limit is checked against the size up front, before any allocation.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        retryClose(fd);
        return fileError(EFBIG, "read", path);
    }
    Data data;
    // The reserve is only a hint. Reading goes on to end of file, so files that report size 0 are
    // still read whole.
    data.reserve(static_cast<size_t>(st.st_size));
    uint8_t buffer[65536];
    while (true) {
        ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            retryClose(fd);
            return fileError(err, "read", path);
        }
        if (r == 0) break;
        if (data.size() + static_cast<uint64_t>(r) > maxBytes) {  // it grew while we read
            retryClose(fd);
            return fileError(EFBIG, "read", path);
        }
        data.insert(data.end(), buffer, buffer + r);
    }
    retryClose(fd);
    return data;
}

bool FileManager::writeAllAt(int fd, const void* data, size_t size, int64_t offset) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // pwrite at an explicit offset leaves the descriptor's file position unchanged.
        const ssize_t n = ::pwrite(fd, p, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero-byte write is reported as ENOSPC so the loop cannot spin. On false, errno holds
        // the cause.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

Status FileManager::writeFile(const std::string& path, std::string_view bytes, bool atomically,
                              std::optional<uint32_t> mode) {
    // An explicit mode wins, else an existing regular file keeps its mode, else 0644.
    uint32_t perms = 0644;
    struct stat existing;
    if (mode)
        perms = *mode & 07777;
    else if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        perms = existing.st_mode & 07777;

    if (!atomically) {
        // open's mode applies only when it creates the file, and is filtered by the umask, so an
        // explicit mode is applied again with chmod afterwards.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms);
        if (fd < 0) return fileError(errno, "write", path);
        int err = writeAll(fd, bytes.data(), bytes.size());
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) return fileError(err, "write", path);
        if (mode) ::chmod(path.c_str(), perms);
        return {};
    }

    const std::string dir = parentOf(path);
    // The temporary file sits in the target's directory so the rename stays on one file system. It
    // is hidden, so "/d/a.txt" writes "/d/.a.txt.tmp-XXXXXX".
    std::string tmp = join(dir, "." + lastComponent(path) + ".tmp-XXXXXX");
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fileError(errno, "write", path);
    // Closes the descriptor if it is still open and removes the temporary file, so a failed write
    // leaves the target untouched.
    auto fail = [&](int err) {
        if (fd >= 0) retryClose(fd);
        ::unlink(tmp.c_str());
        return Status(fileError(err, "write", path));
    };
    if (int err = writeAll(fd, bytes.data(), bytes.size())) return fail(err);
    // mkostemp creates the file as 0600; fchmod sets the chosen mode before the file gets the
    // target's name.
    if (::fchmod(fd, perms) != 0) return fail(errno);
    // The data is flushed before the rename, so the target's name never points at unflushed
    // contents.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        // fd is cleared before calling fail, so a failed close is not retried.
        fd = -1;
        return fail(errno);
    }
    fd = -1;
    // A hook failure here cancels the write before the rename, with the target untouched.
    if (int err = runHook(AtomicWriteStage::TemporaryWritten, tmp, path)) return fail(err);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    // After the rename the temporary name no longer exists, so later failures are only reported,
    // with nothing to unlink.
    if (int err = fsyncDirectory(dir)) return fileError(err, "write", path);
    if (int err = runHook(AtomicWriteStage::Renamed, tmp, path)) return fileError(err, "write", path);
    return {};
}

void FileManager::setAtomicWriteHook(AtomicWriteHook hook) {
    std::lock_guard lock(configMutex());
    atomicWriteHook() = std::move(hook);
}

}  // namespace fnd
