#pragma once
// media::MediaLibrary — the user's music library on the desktop: the songs of a music
// folder, indexed by their tags.
//
// The folder is $LARKSPAN_MUSIC_DIR, else the XDG music directory (user-dirs.dirs), else
// ~/Music. The index lives in SQLite under the sandbox's Caches ("MusicLibrary.sqlite"),
// so a library opens at once with what the last scan found; a scan then reads only the
// files that are new or whose modification time or size changed, and drops the files
// that are gone. See MusicFolder.h for what a scan looks at and MediaFileReader.h for
// what counts as a song.
//
// A caller may rely on:
// - queries answer from the index as it stands (a scan's changes appear all at once
//   when it finishes); they are thread-safe and never touch the files;
// - after a scan that changed anything, kMediaLibraryDidChangeNotification is posted on
//   the main queue with the library as its object;
// - a file that cannot be opened, is not audio, or does not decode is never an item; an
//   unreadable file is looked at again by every scan, other non-songs only once changed;
// - authorization: on the desktop the library is authorised; tests and
//   $LARKSPAN_MUSIC_AUTHORIZATION ("notDetermined", "denied", "restricted",
//   "authorized") may say otherwise, and the user's choice on the app's privacy settings
//   page (fnd::PrivacyChoices) over both, from its next use on. requestAuthorization
//   answers on the main queue, always later than the call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/media/MediaItem.h"

namespace media {

class MediaIndex;

inline constexpr const char* kMediaLibraryDidChangeNotification = "MediaLibraryDidChangeNotification";

class MediaLibrary : public std::enable_shared_from_this<MediaLibrary> {
  public:
    // The platform's values: authorised is 3.
    enum class AuthorizationStatus { NotDetermined = 0, Denied = 1, Restricted = 2, Authorized = 3 };

    struct ScanResult {
        int added = 0;      // new songs
        int updated = 0;    // songs read again because their file changed
        int removed = 0;    // songs whose file is gone or no longer a song
        int unchanged = 0;  // songs taken from the index as they were
        int skipped = 0;    // files that are not songs (or cannot be read)
        bool changed() const { return added || updated || removed; }
    };

    // The library of the default music folder with its index in the sandbox's Caches,
    // opened on first use with a scan started in the background. It is opened again
    // when the folder or the sandbox changes (tests point both at their own).
    static std::shared_ptr<MediaLibrary> defaultLibrary();
    static std::string defaultMusicDirectory();

    // A library of `musicDirectory` indexed in `indexPath` (":memory:" for none). An index
    // that cannot be opened or created is an error; nothing is scanned yet.
    static fnd::Result<std::shared_ptr<MediaLibrary>> open(const std::string& musicDirectory,
                                                           const std::string& indexPath);
    ~MediaLibrary();

    const std::string& musicDirectory() const { return musicDirectory_; }

    // --- scanning
    // Scans on the calling thread and returns when the index is up to date. Scans never
    // overlap: a second caller waits for the first.
    fnd::Result<ScanResult> scan();
    // Scans on the library's queue; the completion (optional) runs on the main queue.
    void scanInBackground(std::function<void(const fnd::Result<ScanResult>&)> completion = {});
    bool isScanning() const { return scanning_.load(); }
    // Whether a scan finished since the library was opened.
    bool hasScanned() const { return scansCompleted_.load() > 0; }

    // --- queries
    // Items whose persistent ID equals `persistentID` (normally one; none when unknown).
    std::vector<MediaItemPtr> itemsWithPersistentID(uint64_t persistentID) const;
    MediaItemPtr itemWithPersistentID(uint64_t persistentID) const;
    // The album's items by disc number, track number, title, then path.
    std::vector<MediaItemPtr> itemsWithAlbumPersistentID(uint64_t albumPersistentID) const;
    // Every album (by title, untitled last, then artist) with its items in album order.
    std::vector<MediaAlbum> albums() const;
    size_t itemCount() const;

    // --- authorization
    static AuthorizationStatus authorizationStatus();
    static void requestAuthorization(std::function<void(AuthorizationStatus)> completion);
    // Tests: the status now and what the user answers when asked while it is not determined.
    static void setAuthorizationForTesting(AuthorizationStatus status,
                                           AuthorizationStatus answer = AuthorizationStatus::Authorized);
    // Back to the desktop's (and the environment's) answer.
    static void resetAuthorizationForTesting();

  private:
    MediaLibrary(std::string musicDirectory, std::unique_ptr<MediaIndex> index);
    fnd::Result<ScanResult> scanLocked();

    std::string musicDirectory_;
    std::unique_ptr<MediaIndex> index_;
    dispatch::Queue queue_;
    std::mutex scanMutex_;
    std::atomic<bool> scanning_{false};
    std::atomic<int> scansCompleted_{0};
};

const char* authorizationStatusName(MediaLibrary::AuthorizationStatus status);

}  // namespace media
