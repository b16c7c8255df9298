#pragma once
// media::MediaIndex — the music library's index in SQLite: one row per song with its
// tags and the file's modification time and size, and one per file found not to be a
// song (so that a rescan does not open it again while it is unchanged).
//
// A caller may rely on:
// - the index belongs to one music folder: opened for another folder, or found damaged
//   or of another layout, it starts empty (it is a cache; the next scan fills it);
// - apply() changes the index in one transaction: a reader sees a scan's result whole
//   or not at all, and a crash in between leaves the previous index;
// - every method is thread-safe (one connection behind a mutex).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/media/MediaItem.h"

struct sqlite3;

namespace media {

class MediaIndex {
  public:
    // `databasePath` ":memory:" keeps the index in memory only.
    static fnd::Result<std::unique_ptr<MediaIndex>> open(const std::string& databasePath,
                                                         const std::string& musicDirectory);
    ~MediaIndex();
    MediaIndex(const MediaIndex&) = delete;
    MediaIndex& operator=(const MediaIndex&) = delete;

    // What the index knows of a file when it was last read.
    struct Signature {
        int64_t modificationTime = 0;
        uint64_t size = 0;
        bool isSong = false;
    };
    std::unordered_map<std::string, Signature> signatures() const;

    struct Song {
        const MediaItem* item;  // values to store (path included)
        int64_t modificationTime;
        uint64_t size;
    };
    struct NotASong {
        std::string path;
        int64_t modificationTime;
        uint64_t size;
    };
    fnd::Status apply(const std::vector<Song>& songs, const std::vector<NotASong>& others,
                      const std::vector<std::string>& removedPaths);

    std::vector<MediaItemPtr> itemsWithPersistentID(uint64_t persistentID) const;
    // In album order: disc number, track number, title, path.
    std::vector<MediaItemPtr> itemsWithAlbumPersistentID(uint64_t albumPersistentID) const;
    // Albums by title (untitled last), then artist; each album's items in album order.
    std::vector<MediaAlbum> albums() const;
    size_t itemCount() const;

  private:
    explicit MediaIndex(sqlite3* db) : db_(db) {}
    std::vector<MediaItemPtr> select(const std::string& where, int64_t key, bool byKey) const;

    mutable std::mutex mutex_;
    sqlite3* db_;
};

}  // namespace media
