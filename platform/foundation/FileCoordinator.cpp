/*
 * Serializes coordinated readers and writers of a path, both among this process's threads and
 * across processes. coordinate() turns the path into a canonical key and first checks this
 * thread's held list for nesting. It then makes sure the private lock directory exists, takes the
 * in-process reader-writer lock from the lock table, and then takes flock() on a lock file named
 * by the key's hash. Finally it records the key, runs the body, and releases everything in reverse
 * order through guards. The public methods are thin wrappers; the URL forms accept only file URLs.
 */
#include "platform/foundation/FileCoordinator.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/foundation/FileManager.h"

namespace fnd {

namespace {

enum class Mode { Read, Write };

// Two spellings of one file, such as "dir/../a.txt" and "./a.txt", map to the same key. If
// canonicalizing fails, the lexically normalized absolute path is used, and if even absolute()
// fails, the path as given.
std::string canonicalKey(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return path;
    auto canon = std::filesystem::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal().string() : canon.string();
}

// Hashes the key byte by byte (xor, then multiply) into the 64 bits that name the lock file.
uint64_t fnv1a(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : s) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// In-process locks by path; an entry lives while someone holds or waits for it.
class LockTable {
public:
    // Each call first drops the entries whose mutex no holder or waiter keeps alive, so the map
    // does not grow with every path ever coordinated. Callers of one key share one mutex while any
    // of them holds it.
    std::shared_ptr<std::shared_mutex> get(const std::string& key) {
        std::lock_guard lock(mutex_);
        for (auto it = table_.begin(); it != table_.end();) {
            if (it->second.expired()) it = table_.erase(it);
            else ++it;
        }
        auto& weak = table_[key];
        auto strong = weak.lock();
        if (!strong) {
            strong = std::make_shared<std::shared_mutex>();
            weak = strong;
        }
        return strong;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::shared_mutex>> table_;
};

LockTable& lockTable() {
    // Never deleted, so coordination still works in exit-time code that runs after static
    // destructors.
    static LockTable* table = new LockTable;
    return *table;
}

std::string lockFileIn(const std::string& dir, const std::string& key) {
    char name[32];
    // "/" plus 16 hex digits plus ".lock" is 22 characters, which fits the 32-byte buffer with its
    // terminator.
    std::snprintf(name, sizeof name, "/%016llx.lock", static_cast<unsigned long long>(fnv1a(key)));
    return dir + name;
}

struct Held {
    std::string key;
    Mode mode;
};
// The paths this thread holds, for nesting. The list is reached through a plain pointer
// so that it stays usable after the thread's destructors have run: the user defaults'
// exit-time flush coordinates its writes after the main thread's thread-locals are gone.
thread_local std::vector<Held>* heldList = nullptr;
struct HeldListOwner {
    ~HeldListOwner() {
        delete heldList;
        heldList = nullptr;
    }
};
thread_local HeldListOwner heldListOwner;

// Touching heldListOwner makes this thread construct it, so its destructor frees the list at
// thread exit. A call after that allocates a new list.
std::vector<Held>& heldByThisThread() {
    if (!heldList) {
        heldList = new std::vector<Held>;
        (void)&heldListOwner;  // registers the owner's destructor for this thread
    }
    return *heldList;
}

Status coordinate(const std::string& path, Mode mode, const FileCoordinator::Accessor& body) {
    const std::string key = canonicalKey(path);
    std::vector<Held>& held = heldByThisThread();
    // Only the innermost hold of the same key decides. A read or write inside a write, or a read
    // inside a read, runs at once without taking any lock.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->key != key) continue;
        if (it->mode == Mode::Read && mode == Mode::Write) return fileError(EDEADLK, "coordinate writing", path);
        body(path);
        return {};
    }

    const std::string dir = FileCoordinator::lockDirectory();
    // EEXIST is accepted; the lstat below then checks what is really there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fileError(errno, "coordinate", dir);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return fileError(errno, "coordinate", dir);
    // A shared /tmp: refuse a directory someone else made (or a link planted in its place).
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return fileError(EACCES, "coordinate", dir);
    const std::string lockPath = lockFileIn(dir, key);

    // Threads of this process queue on the shared mutex before the flock on the lock file is
    // taken.
    auto inProcess = lockTable().get(key);
    if (mode == Mode::Write) inProcess->lock();
    else inProcess->lock_shared();
    // Declared after locking, so its destructor runs on every return below, and during unwinding
    // if the body throws. It unlocks the flock and closes the file before it releases the mutex.
    struct Release {
        std::shared_mutex& m;
        Mode mode;
        int fd = -1;
        ~Release() {
            if (fd >= 0) {
                ::flock(fd, LOCK_UN);
                ::close(fd);
            }
            if (mode == Mode::Write) m.unlock();
            else m.unlock_shared();
        }
    } release{*inProcess, mode};

    // The lock file is created with mode 0600 and never removed, so every process opens the same
    // inode.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fileError(errno, "coordinate", lockPath);
    release.fd = fd;
    // flock blocks until granted; a signal interrupts it with EINTR and the wait resumes.
    while (::flock(fd, mode == Mode::Write ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) return fileError(errno, "coordinate", lockPath);
    }

    // The Pop guard removes this entry again even if the body throws, keeping the held list in
    // step with the locks.
    held.push_back({key, mode});
    struct Pop {
        std::vector<Held>& held;
        ~Pop() { held.pop_back(); }
    } pop{held};
    body(path);
    return {};
}

}  // namespace

std::string FileCoordinator::lockDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An XDG_RUNTIME_DIR that is not absolute is ignored. Without one, uid 1000 gets
    // "/tmp/larkspan-coordination-1000".
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/larkspan-coordination";
    return "/tmp/larkspan-coordination-" + std::to_string(::getuid());
}

std::string FileCoordinator::lockFileFor(const std::string& path) {
    return lockFileIn(lockDirectory(), canonicalKey(path));
}

Status FileCoordinator::coordinateReading(const std::string& path, const Accessor& reader) {
    return coordinate(path, Mode::Read, reader);
}

Status FileCoordinator::coordinateWriting(const std::string& path, const Accessor& writer) {
    return coordinate(path, Mode::Write, writer);
}

// A URL that is not a file URL gets EINVAL before any lock is taken, and the reader does not run.
Status FileCoordinator::coordinateReading(const URL& url, const Accessor& reader) {
    if (!url.isFileURL()) return fileError(EINVAL, "coordinate reading", url.string());
    return coordinate(url.path(), Mode::Read, reader);
}

Status FileCoordinator::coordinateWriting(const URL& url, const Accessor& writer) {
    if (!url.isFileURL()) return fileError(EINVAL, "coordinate writing", url.string());
    return coordinate(url.path(), Mode::Write, writer);
}

}  // namespace fnd
