/*
 * Keeps each pasteboard's items and change count in one binary property-list file. Reads go
 * through load(), which takes the instance mutex and a coordinated read and then calls readFile().
 * readFile() answers a cached snapshot when the file's device, inode, size and modification time
 * all match the last read. Writes go through write(), which reads the current file under the same
 * mutex inside a coordinated write, stores the next snapshot with the count raised by one, and
 * posts the change notification after releasing the lock. The typed accessors are thin layers over
 * these two paths.
 */
#include "platform/ui/Pasteboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "platform/foundation/FileCoordinator.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"

namespace ui {

namespace {

std::mutex gDirMutex;
// Allocated once and never destroyed, so the override stays usable during static destruction; it
// is guarded by gDirMutex.
std::string& gDirOverride() {
    static auto* dir = new std::string;
    return *dir;
}

fnd::Error pasteboardError(int64_t code, std::string description) {
    return fnd::Error(kPasteboardErrorDomain, code, std::move(description));
}

// Accepts only letters, digits, '.', '-' and '_', up to 100 bytes and not starting with '.', so a
// name cannot hold a path separator. For example, "notes-1" passes while ".x" and "a/b" fail.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 100 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Builds comma-separated text for error messages: {"a", "b"} gives "a, b".
std::string joinTypes(const std::vector<std::string>& types) {
    std::string out;
    for (auto& t : types) out += (out.empty() ? "" : ", ") + t;
    return out;
}

}  // namespace

Pasteboard::Pasteboard(std::string name) : name_(std::move(name)) {}

Pasteboard& Pasteboard::general() {
    // Never deleted, so the general pasteboard outlives other static objects that may use it.
    static Pasteboard* board = new Pasteboard("general");
    return *board;
}

// The map holds weak pointers, so callers asking for the same name get the same instance while any
// of them keeps it, and a fresh one after all let go. The key itself stays in the map.
std::shared_ptr<Pasteboard> Pasteboard::withName(const std::string& name) {
    if (!validName(name)) return nullptr;
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<Pasteboard>> boards;
    std::lock_guard lock(mutex);
    auto& weak = boards[name];
    auto board = weak.lock();
    if (!board) {
        board = std::make_shared<Pasteboard>(name);
        weak = board;
    }
    return board;
}

// The override wins. Otherwise XDG_RUNTIME_DIR is used only when it is an absolute path naming an
// existing directory, and the file manager's temporary directory is used after that.
std::string Pasteboard::storageDirectory() {
    {
        std::lock_guard lock(gDirMutex);
        if (!gDirOverride().empty()) return gDirOverride();
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        struct stat st;
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(runtime) + "/larkspan/pasteboards";
    }
    return fnd::FileManager::defaultManager().temporaryDirectory() + "/Pasteboards";
}

void Pasteboard::setStorageDirectory(std::string dir) {
    std::lock_guard lock(gDirMutex);
    gDirOverride() = std::move(dir);
}

// For the name "general" this is <storageDirectory>/general.pasteboard.
std::string Pasteboard::path() const { return storageDirectory() + "/" + name_ + ".pasteboard"; }

// Updates the mutable cache_ although it is const, so callers must hold mutex_, as load and write
// do. O_NOFOLLOW makes a symlink at the final path component fail to open.
fnd::Result<Pasteboard::Snapshot> Pasteboard::readFile(const std::string& path) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing file reads as an empty pasteboard with change count 0, and the cache is
        // dropped.
        if (errno == ENOENT) {
            cache_.valid = false;
            return Snapshot{};
        }
        return fnd::fileError(errno, "read pasteboard", path);
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return fnd::fileError(errno, "read pasteboard", path);
    if (!S_ISREG(st.st_mode)) return pasteboardError(kCorrupt, "The pasteboard file " + path + " is not a regular file");
    // Builds the nanosecond cache key: 10 s and 5 ns give 10000000005.
    int64_t mtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A file with the same device, inode, size and mtime answers the cached snapshot without being
    // read.
    if (cache_.valid && cache_.path == path && cache_.dev == st.st_dev && cache_.ino == st.st_ino &&
        cache_.size == uint64_t(st.st_size) && cache_.mtimeNs == mtimeNs)
        return cache_.snapshot;
    // kMaxBytes is 512 MiB (536870912 bytes); a larger file is refused before any buffer is
    // allocated.
    if (uint64_t(st.st_size) > kMaxBytes)
        return pasteboardError(kTooLarge, fnd::format("The pasteboard file %s is larger than %llu bytes", path.c_str(),
                                                      static_cast<unsigned long long>(kMaxBytes)));
    fnd::Data bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // Reads until the buffer is full, retrying on EINTR. If the file shrank since fstat, the loop
    // stops at end of file and the buffer is trimmed to what was read.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fnd::fileError(errno, "read pasteboard", path);
        if (n == 0) break;
        got += size_t(n);
    }
    bytes.resize(got);

    auto corrupt = [&](const std::string& why) {
        return pasteboardError(kCorrupt, "The pasteboard file " + path + " is damaged: " + why);
    };
    auto parsed = fnd::plist::parse(bytes);
    if (!parsed) return corrupt(parsed.error().localizedDescription());
    const fnd::Value& root = *parsed;
    if (!root.isDictionary()) return corrupt("no dictionary at the root");
    // Any failed structural check fails the whole read with kCorrupt, so a partly valid file never
    // yields some of its items.
    Snapshot snap;
    auto count = root["changeCount"].optInteger();
    if (!count || *count < 0) return corrupt("no change count");
    snap.changeCount = *count;
    const fnd::Value& items = root["items"];
    if (!items.isArray()) return corrupt("no item list");
    for (const fnd::Value& item : items.array()) {
        if (!item.isDictionary()) return corrupt("an item is not a dictionary");
        PasteboardItem out;
        for (const auto& [type, rep] : item.dictionary()) {
            if (type.empty() || !rep.isData()) return corrupt("item representation \"" + type + "\" holds no bytes");
            out.emplace_back(type, rep.data());
        }
        snap.items.push_back(std::move(out));
    }
    // The cache is updated only after a full, successful parse.
    cache_.valid = true;
    cache_.path = path;
    cache_.dev = st.st_dev;
    cache_.ino = st.st_ino;
    cache_.size = uint64_t(st.st_size);
    cache_.mtimeNs = mtimeNs;
    cache_.snapshot = snap;
    return snap;
}

fnd::Result<Pasteboard::Snapshot> Pasteboard::load() const {
    const std::string file = path();
    std::lock_guard lock(mutex_);
    fnd::Result<Snapshot> result = Snapshot{};
    fnd::Status coordinated = fnd::FileCoordinator().coordinateReading(file, [&](const std::string& p) {
        result = readFile(p);
    });
    // A coordination failure is returned as it is; a read failure is also logged.
    if (!coordinated) return coordinated.error();
    if (!result) fnd::logf(fnd::LogLevel::Error, "ui: %s", result.error().localizedDescription().c_str());
    return result;
}

fnd::Status Pasteboard::write(const std::vector<PasteboardItem>& items, bool append) {
    const std::string file = path();
    const std::string dir = storageDirectory();
    auto& fm = fnd::FileManager::defaultManager();
    // The directory is created with owner-only permissions, and items with an empty type are
    // rejected before the file is touched.
    if (auto made = fm.createDirectory(dir, true, 0700); !made) return made;
    for (auto& item : items)
        for (auto& [type, bytes] : item)
            if (type.empty()) return pasteboardError(kStorage, "A pasteboard item representation has no type");

    fnd::Status status;
    {
        std::lock_guard lock(mutex_);
        fnd::Status coordinated = fnd::FileCoordinator().coordinateWriting(file, [&](const std::string& p) {
            // The count (and, when appending, the items) as they are now, under the lock.
            auto current = readFile(p);
            Snapshot next;
            // A missing file counts as 0, so the first write gives count 1. A damaged or oversized
            // file also restarts a replace at count 1, while an append refuses to go on and
            // returns the read error.
            next.changeCount = (current ? current->changeCount : 0) + 1;
            if (append) {
                if (!current) {
                    status = current.error();
                    return;
                }
                next.items = current->items;
            }
            next.items.insert(next.items.end(), items.begin(), items.end());

            fnd::Array list;
            for (auto& item : next.items) {
                fnd::Dictionary reps;
                for (auto& [type, bytes] : item) reps.set(type, fnd::Value(bytes));
                list.emplace_back(std::move(reps));
            }
            // Uses the layout readFile() expects: a root dictionary with changeCount and items,
            // where each item is a dictionary mapping a type to its bytes.
            fnd::Value root = fnd::Dictionary{{"changeCount", next.changeCount}, {"items", fnd::Value(std::move(list))}};
            auto bytes = fnd::plist::serialize(root, fnd::plist::Format::Binary);
            if (!bytes) {
                status = bytes.error();
                return;
            }
            // The limit is checked on the encoded bytes, matching the file-size check in
            // readFile().
            if (bytes->size() > kMaxBytes) {
                status = pasteboardError(kTooLarge, fnd::format("The items need %zu bytes, more than a pasteboard holds",
                                                                bytes->size()));
                return;
            }
            // Mode 0600 lets only the owner read or write the file.
            status = fm.writeFile(p, *bytes, true, 0600);
        });
        // A coordination failure overrides whatever the block set.
        if (!coordinated) status = coordinated;
    }
    if (!status) {
        fnd::logf(fnd::LogLevel::Error, "ui: writing pasteboard %s failed: %s", name_.c_str(),
                  status.error().localizedDescription().c_str());
        return status;
    }
    // Posted only on success and after mutex_ is released, so an observer that reads the
    // pasteboard does not block on the non-recursive mutex.
    fnd::NotificationCenter::defaultCenter().post(kPasteboardChangedNotification, this);
    return status;
}

fnd::Result<std::vector<PasteboardItem>> Pasteboard::items() const {
    auto snap = load();
    if (!snap) return snap.error();
    return snap->items;
}

fnd::Status Pasteboard::setItems(const std::vector<PasteboardItem>& items) { return write(items, false); }
fnd::Status Pasteboard::addItems(const std::vector<PasteboardItem>& items) { return write(items, true); }

// Read errors are logged by load() and reported here as zero items.
size_t Pasteboard::numberOfItems() const {
    auto snap = load();
    return snap ? snap->items.size() : 0;
}

// A read error gives a count of 0.
int64_t Pasteboard::changeCount() const {
    auto snap = load();
    return snap ? snap->changeCount : 0;
}

std::vector<std::string> Pasteboard::types() const {
    std::vector<std::string> out;
    auto snap = load();
    if (!snap) return out;
    // Types are collected in first-seen order without duplicates: items [[text, png], [text]] give
    // [text, png].
    for (auto& item : snap->items)
        for (auto& [type, bytes] : item)
            if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
    return out;
}

bool Pasteboard::containsType(const std::string& type) const {
    auto all = types();
    return std::find(all.begin(), all.end(), type) != all.end();
}

fnd::Result<fnd::Data> Pasteboard::data(const std::string& type) const {
    auto snap = load();
    if (!snap) return snap.error();
    std::vector<std::string> present;
    // Returns the first representation of that type, scanning items in order. The other types are
    // gathered only for the error text, such as "...no item of type public.png (it holds
    // public.utf8-plain-text)".
    for (auto& item : snap->items)
        for (auto& [t, bytes] : item) {
            if (t == type) return bytes;
            if (std::find(present.begin(), present.end(), t) == present.end()) present.push_back(t);
        }
    std::string description = "The pasteboard holds no item of type " + type;
    description += present.empty() ? " (it is empty)" : " (it holds " + joinTypes(present) + ")";
    return pasteboardError(kNoItemOfType, description);
}

fnd::Status Pasteboard::setData(const fnd::Data& data, const std::string& type) {
    // Replaces every item with one single-representation item, raising the change count once.
    return setItems({PasteboardItem{{type, data}}});
}

std::optional<std::string> Pasteboard::string() const {
    auto bytes = data(kPasteboardTypePlainText);
    if (!bytes) return std::nullopt;
    // The bytes are copied as they are, with no check of the text encoding. Any error, including a
    // missing type, becomes nullopt.
    return std::string(bytes->begin(), bytes->end());
}

fnd::Status Pasteboard::setString(const std::string& text) {
    return setData(fnd::Data(text.begin(), text.end()), kPasteboardTypePlainText);
}

fnd::Result<ImagePtr> Pasteboard::image() const {
    auto bytes = data(kPasteboardTypePNG);
    if (!bytes) return bytes.error();
    return Image::fromData(*bytes);
}

fnd::Status Pasteboard::setImage(const Image& image) {
    // An encoding failure returns before the pasteboard is touched.
    auto png = image.pngData();
    if (!png) return png.error();
    return setData(*png, kPasteboardTypePNG);
}

}  // namespace ui
