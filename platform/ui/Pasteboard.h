#pragma once
// ui::Pasteboard — typed items shared between processes: the general pasteboard that
// copy and paste use, and named ones. An item holds one or more representations, each
// under a type identifier ("public.utf8-plain-text", "public.png", "com.larkspan.soundpaste").
//
// Storage: one binary property-list file per pasteboard, "<name>.pasteboard" in
// storageDirectory(): $XDG_RUNTIME_DIR/larkspan/pasteboards when that variable names a
// directory, else the sandbox's tmp/Pasteboards. Any process of the user that writes that
// file (this app, another instance, another program) changes what every process reads.
//
// What a caller may rely on:
// - Writes replace the file atomically (temporary file, flush, rename) inside a
//   coordinated write (fnd::FileCoordinator), and reads run inside a coordinated read, so
//   a reader sees the items before or after a write, never half of one; a read-modify-write
//   (addItems) is not lost to a concurrent writer in another process.
// - Every write increments changeCount(), which is kept in the file, so all processes see
//   the same count.
// - Nothing from the file is trusted: a missing file is an empty pasteboard; a file that
//   is not a well-formed pasteboard, or one larger than kMaxBytes, reads as empty with an
//   error (code kCorrupt or kTooLarge) from the calls that answer Results.
// - Asking for a type no item has answers an error of code kNoItemOfType naming the type
//   and the types present. Nothing aborts on bad input.
// - A write posts kPasteboardChangedNotification (object = the pasteboard) in this process.
// - Thread-safe; the file is read again only when it changed on disk.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Image.h"

namespace ui {

inline constexpr const char* kPasteboardChangedNotification = "ui.PasteboardChanged";
inline constexpr const char* kPasteboardErrorDomain = "ui.Pasteboard";
inline constexpr const char* kPasteboardTypePlainText = "public.utf8-plain-text";
inline constexpr const char* kPasteboardTypeURL = "public.url";
inline constexpr const char* kPasteboardTypePNG = "public.png";

// Representations of one item, in the order they were given: (type, bytes).
using PasteboardItem = std::vector<std::pair<std::string, fnd::Data>>;

class Pasteboard {
public:
    enum ErrorCode : int64_t { kNoItemOfType = 1, kCorrupt = 2, kTooLarge = 3, kStorage = 4 };
    static constexpr uint64_t kMaxBytes = 512ull << 20;

    static Pasteboard& general();
    // The pasteboard of that name (letters, digits, '.', '-', '_'; up to 100 bytes),
    // nullptr for any other name.
    static std::shared_ptr<Pasteboard> withName(const std::string& name);

    static std::string storageDirectory();
    // Points every pasteboard at `dir` ("" returns to the environment's choice). Tests.
    static void setStorageDirectory(std::string dir);

    const std::string& name() const { return name_; }
    // The file behind this pasteboard.
    std::string path() const;

    // --- all items
    fnd::Result<std::vector<PasteboardItem>> items() const;
    fnd::Status setItems(const std::vector<PasteboardItem>& items);
    // Appends to the items already there, in one coordinated read-modify-write.
    fnd::Status addItems(const std::vector<PasteboardItem>& items);
    fnd::Status clear() { return setItems({}); }
    size_t numberOfItems() const;
    int64_t changeCount() const;
    // Types of every item, in item order, each once.
    std::vector<std::string> types() const;
    bool containsType(const std::string& type) const;

    // --- the first item of a type
    fnd::Result<fnd::Data> data(const std::string& type) const;
    // Makes the pasteboard hold one item with this one representation.
    fnd::Status setData(const fnd::Data& data, const std::string& type);
    std::optional<std::string> string() const;
    fnd::Status setString(const std::string& text);
    fnd::Result<ImagePtr> image() const;
    fnd::Status setImage(const Image& image);

    explicit Pasteboard(std::string name);

private:
    struct Snapshot {
        int64_t changeCount = 0;
        std::vector<PasteboardItem> items;
    };
    fnd::Result<Snapshot> load() const;
    fnd::Result<Snapshot> readFile(const std::string& path) const;
    fnd::Status write(const std::vector<PasteboardItem>& items, bool append);

    std::string name_;
    mutable std::mutex mutex_;
    // The last file read, known by its identity on disk.
    mutable struct {
        bool valid = false;
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtimeNs = 0;
        std::string path;
        Snapshot snapshot;
    } cache_;
};

}  // namespace ui
