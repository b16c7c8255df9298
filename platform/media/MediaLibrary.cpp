/*
 * Opens the music library for one folder, with its index in the caches directory or in memory, and
 * keeps that index in step with the folder by scanning. A scan lists the folder and compares each
 * file's modification time and size with the index's signatures. It reads tags only for new or
 * changed files, on a few threads, then hands songs, non-songs and vanished paths to
 * MediaIndex::apply in one call. When anything changed, the library-changed notification is posted
 * on the main queue. Queries go straight to the index. Authorization is a process-wide state taken
 * from the user's privacy choice, else from an environment variable, and decided again when the
 * privacy settings' generation moves.
 */
#include "platform/media/MediaLibrary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PrivacyChoices.h"
#include "platform/media/MediaFileReader.h"
#include "platform/media/MediaIndex.h"
#include "platform/media/MusicFolder.h"
#include "platform/ui/UserDirectories.h"

namespace media {

namespace {

using Status = MediaLibrary::AuthorizationStatus;

constexpr const char* kIndexFileName = "MusicLibrary.sqlite";
// Reading tags is mostly waiting for the disk and FFmpeg's probing; a few readers at
// once shorten a first scan without crowding the machine.
constexpr unsigned kMaxReaders = 4;

// Falls back to the path as given when it cannot be made absolute, then normalises it and strips
// trailing slashes, keeping a lone "/". So "/a/./b/" becomes "/a/b". The index stores this form,
// so two spellings of one folder compare equal.
std::string absoluteDirectory(const std::string& dir) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(dir, ec);
    std::string s = (ec ? std::filesystem::path(dir) : p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Opens the file read-only and closes it at once. O_NONBLOCK keeps the open from waiting on a FIFO
// that has no writer.
bool canRead(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// --- authorization

std::optional<Status> parseStatus(const char* text) {
    // Both spellings of authorized are accepted. An unset or unknown value gives nullopt, which
    // decideLocked turns into Authorized.
    if (!text) return std::nullopt;
    std::string s(text);
    if (s == "notDetermined") return Status::NotDetermined;
    if (s == "denied") return Status::Denied;
    if (s == "restricted") return Status::Restricted;
    if (s == "authorized" || s == "authorised") return Status::Authorized;
    return std::nullopt;
}

// status is what authorizationStatus reports. answer is what requestAuthorization grants when the
// status is NotDetermined.
struct Authorization {
    std::mutex mutex;
    bool decided = false;  // status taken from the environment or a test
    uint64_t choicesSeen = 0;  // the privacy settings' generation last taken in
    Status status = Status::Authorized;
    Status answer = Status::Authorized;

    // Called with mutex held. It does nothing while the status is decided and the privacy
    // generation is the one already seen. A choice the user made overrides status whenever the
    // generation moves. Without such a choice, only the first decision reads the environment;
    // later, status is kept as it is, including one set for testing. For example, if the
    // environment says "denied" and the user then allows access, the next call reports Authorized.
    void decideLocked() {
        const uint64_t generation = fnd::PrivacyChoices::generation();
        if (decided && choicesSeen == generation) return;
        const bool first = !decided;
        decided = true;
        choicesSeen = generation;
        // The user's choice on the settings page stands over the environment's word.
        if (auto allowed = fnd::PrivacyChoices::choice(fnd::PrivacyChoices::Service::MusicLibrary)) {
            status = *allowed ? Status::Authorized : Status::Denied;
            return;
        }
        if (!first) return;
        status = parseStatus(std::getenv("LARKSPAN_MUSIC_AUTHORIZATION")).value_or(Status::Authorized);
        answer = Status::Authorized;
    }
};

Authorization& authorization() {
    // The object is never freed, so it outlives static destruction and calls made late in shutdown
    // still find it.
    static Authorization& a = *new Authorization;
    return a;
}

// --- the default library

struct DefaultLibrary {
    std::mutex mutex;
    std::shared_ptr<MediaLibrary> library;
    std::string indexPath;
};

// Never freed, for the same reason as authorization().
DefaultLibrary& defaultSlot() {
    static DefaultLibrary& d = *new DefaultLibrary;
    return d;
}

}  // namespace

// The reverse of parseStatus for the four known values; "unknown" is returned only for a value
// outside the enum.
const char* authorizationStatusName(Status status) {
    switch (status) {
        case Status::NotDetermined:
            return "notDetermined";
        case Status::Denied:
            return "denied";
        case Status::Restricted:
            return "restricted";
        case Status::Authorized:
            return "authorized";
    }
    return "unknown";
}

// The first non-empty source wins: the environment variable, then the user's Music directory, then
// "Music" under home. Each is made absolute.
std::string MediaLibrary::defaultMusicDirectory() {
    if (const char* dir = std::getenv("LARKSPAN_MUSIC_DIR"); dir && dir[0]) return absoluteDirectory(dir);
    if (auto dir = ui::UserDirectories::directory(ui::UserDirectories::Kind::Music))
        return absoluteDirectory(*dir);
    return absoluteDirectory(ui::UserDirectories::home() + "/Music");
}

// Reuses the shared library while both the folder and the index path are unchanged. Otherwise it
// drops the slot's library and opens a new one, falling back to an in-memory index when the file
// cannot be used. Only a newly opened library starts a background scan. Returns null when even the
// in-memory open fails.
std::shared_ptr<MediaLibrary> MediaLibrary::defaultLibrary() {
    DefaultLibrary& slot = defaultSlot();
    std::string dir = defaultMusicDirectory();
    std::string indexPath = fnd::FileManager::defaultManager().cachesDirectory() + "/" + kIndexFileName;
    std::lock_guard lock(slot.mutex);
    if (slot.library && slot.library->musicDirectory() == dir && slot.indexPath == indexPath)
        return slot.library;
    slot.library.reset();
    auto opened = open(dir, indexPath);
    if (!opened.ok()) {
        // Without a place for the index the library still works; it is rebuilt every run.
        fnd::log(fnd::LogLevel::Warning,
                 "Music library index in memory only: " + opened.error().localizedDescription());
        opened = open(dir, ":memory:");
    }
    if (opened.ok()) {
        slot.library = *opened;
        // The file path is recorded even when the fallback is in memory, so a later call with the
        // same paths reuses the in-memory library instead of trying the file again.
        slot.indexPath = indexPath;
        slot.library->scanInBackground();
    }
    return slot.library;
}

fnd::Result<std::shared_ptr<MediaLibrary>> MediaLibrary::open(const std::string& musicDirectory,
                                                              const std::string& indexPath) {
    // The normalised folder goes to the index, where it must match the stored one, and to the
    // library, where defaultLibrary compares it.
    std::string dir = absoluteDirectory(musicDirectory);
    auto index = MediaIndex::open(indexPath, dir);
    if (!index.ok()) return index.error();
    return std::shared_ptr<MediaLibrary>(new MediaLibrary(dir, std::move(*index)));
}

MediaLibrary::MediaLibrary(std::string musicDirectory, std::unique_ptr<MediaIndex> index)
    : musicDirectory_(std::move(musicDirectory)),
      index_(std::move(index)),
      queue_(dispatch::Queue::serial("media.library.scan")) {}

MediaLibrary::~MediaLibrary() = default;

// scanMutex_ serialises scans, so a scan started during another one waits for it. scansCompleted_
// counts only successful scans. self keeps the library alive until the notification is posted, and
// is null when the library is not owned by a shared_ptr.
fnd::Result<MediaLibrary::ScanResult> MediaLibrary::scan() {
    std::lock_guard lock(scanMutex_);
    scanning_ = true;
    fnd::Result<ScanResult> result = scanLocked();
    scanning_ = false;
    if (!result.ok()) return result;
    ++scansCompleted_;
    if (result->changed()) {
        std::shared_ptr<MediaLibrary> self = weak_from_this().lock();
        dispatch::Queue::main().async([self] {
            fnd::NotificationCenter::defaultCenter().post(kMediaLibraryDidChangeNotification, self.get());
        });
    }
    return result;
}

fnd::Result<MediaLibrary::ScanResult> MediaLibrary::scanLocked() {
    ScanResult result;
    std::vector<MusicFile> files = listMusicFolder(musicDirectory_);
    std::unordered_map<std::string, MediaIndex::Signature> known = index_->signatures();

    struct Job {
        const MusicFile* file = nullptr;
        bool known = false;
        bool wasSong = false;
        enum class Outcome { Song, NotASong, Unreadable } outcome = Outcome::Unreadable;
        std::shared_ptr<MediaItem> item;
    };
    std::vector<Job> jobs;
    // A file whose time and size both match is counted, as unchanged for a song and as skipped for
    // a non-song, and is not read. Every file found is erased from known, so what remains
    // afterwards are indexed paths that have left the folder.
    for (const MusicFile& f : files) {
        auto it = known.find(f.path);
        if (it != known.end()) {
            const MediaIndex::Signature& sig = it->second;
            if (sig.modificationTime == f.modificationTime && sig.size == f.size) {
                ++(sig.isSong ? result.unchanged : result.skipped);
                known.erase(it);
                continue;
            }
            Job job;
            job.file = &f;
            job.known = true;
            job.wasSong = sig.isSong;
            jobs.push_back(std::move(job));
            known.erase(it);
        } else {
            Job job;
            job.file = &f;
            jobs.push_back(std::move(job));
        }
    }

    // Runs on reader threads and writes only to its own job. A file that opens but whose tags do
    // not read becomes NotASong, so it is skipped while it stays unchanged.
    auto read = [](Job& job) {
        const std::string& path = job.file->path;
        if (!canRead(path)) return;  // Unreadable: looked at again next time
        auto tags = readMediaFileTags(path);
        if (!tags.ok()) {
            job.outcome = Job::Outcome::NotASong;
            return;
        }
        auto item = std::make_shared<MediaItem>();
        item->path = path;
        item->persistentID = MediaItem::persistentIDForPath(path);
        item->title = std::move(tags->title);
        item->albumTitle = std::move(tags->albumTitle);
        item->artist = std::move(tags->artist);
        item->albumArtist = std::move(tags->albumArtist);
        item->albumPersistentID =
            MediaItem::albumPersistentIDFor(item->albumArtist, item->artist, item->albumTitle);
        item->beatsPerMinute = tags->beatsPerMinute;
        item->albumTrackNumber = tags->albumTrackNumber;
        item->albumTrackCount = tags->albumTrackCount;
        item->discNumber = tags->discNumber;
        item->discCount = tags->discCount;
        item->playbackDuration = tags->playbackDuration;
        item->hasArtwork = tags->hasArtwork;
        item->mediaType = tags->hasVideo ? MediaTypeMusicVideo : MediaTypeMusic;
        job.item = std::move(item);
        job.outcome = Job::Outcome::Song;
    };
    // Ranges from 1 to kMaxReaders, capped by the core count, and adds one reader for each 8 jobs.
    // 5 jobs get 1 reader, 20 jobs up to 3, and 100 jobs up to 4. A core count of 0 still gives 1.
    unsigned readers = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxReaders);
    readers = std::min<unsigned>(readers, unsigned(jobs.size() / 8 + 1));
    // Each fetch_add hands one index to one thread, so every job is read exactly once.
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) read(jobs[i]);
    };
    std::vector<std::thread> threads;
    // The calling thread is the first reader, so only readers - 1 threads are started; all are
    // joined before any job is looked at.
    for (unsigned t = 1; t < readers; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();

    std::vector<MediaIndex::Song> songs;
    std::vector<MediaIndex::NotASong> others;
    std::vector<std::string> removed;
    // These paths were indexed but are gone from the folder. They are removed, and counted in
    // removed only when they were songs.
    for (const auto& [path, sig] : known) {
        removed.push_back(path);
        if (sig.isSong) ++result.removed;
    }
    for (const Job& job : jobs) {
        const MusicFile& f = *job.file;
        switch (job.outcome) {
            case Job::Outcome::Song:
                // The raw item pointer stays valid because jobs outlives the apply() call below.
                songs.push_back(MediaIndex::Song{job.item.get(), f.modificationTime, f.size});
                // wasSong makes a re-read song count as updated rather than added. A former song
                // that is now a non-song or unreadable counts as removed as well as skipped.
                ++(job.wasSong ? result.updated : result.added);
                break;
            case Job::Outcome::NotASong:
                others.push_back(MediaIndex::NotASong{f.path, f.modificationTime, f.size});
                ++result.skipped;
                if (job.wasSong) ++result.removed;
                break;
            case Job::Outcome::Unreadable:
                // An indexed file that cannot be opened loses its row, so stale tags do not
                // linger. A new unreadable file is not recorded at all and is tried again on the
                // next scan.
                if (job.known) removed.push_back(f.path);
                ++result.skipped;
                if (job.wasSong) ++result.removed;
                break;
        }
    }
    // When there is nothing to write, the index is left alone and no transaction is opened.
    if (songs.empty() && others.empty() && removed.empty()) return result;
    fnd::Status applied = index_->apply(songs, others, removed);
    if (!applied.ok()) return applied.error();
    return result;
}

// Runs on the library's serial queue, so background scans do not overlap one another. Only a weak
// pointer is held, so a library released before the task runs is not scanned and the completion is
// not called. Failures are logged, and the completion gets the result on the main queue.
void MediaLibrary::scanInBackground(std::function<void(const fnd::Result<ScanResult>&)> completion) {
    std::weak_ptr<MediaLibrary> weak = weak_from_this();
    queue_.async([weak, completion = std::move(completion)] {
        std::shared_ptr<MediaLibrary> self = weak.lock();
        if (!self) return;
        fnd::Result<ScanResult> result = self->scan();
        if (!result.ok())
            fnd::log(fnd::LogLevel::Error,
                     "Music library scan failed: " + result.error().localizedDescription());
        if (completion) dispatch::Queue::main().async([completion, result] { completion(result); });
    });
}

std::vector<MediaItemPtr> MediaLibrary::itemsWithPersistentID(uint64_t persistentID) const {
    return index_->itemsWithPersistentID(persistentID);
}

// Returns the first item in path order, or null when there is none.
MediaItemPtr MediaLibrary::itemWithPersistentID(uint64_t persistentID) const {
    auto items = index_->itemsWithPersistentID(persistentID);
    return items.empty() ? nullptr : items.front();
}

std::vector<MediaItemPtr> MediaLibrary::itemsWithAlbumPersistentID(uint64_t albumPersistentID) const {
    return index_->itemsWithAlbumPersistentID(albumPersistentID);
}

std::vector<MediaAlbum> MediaLibrary::albums() const {
    return index_->albums();
}

size_t MediaLibrary::itemCount() const {
    return index_->itemCount();
}

// --- authorization

Status MediaLibrary::authorizationStatus() {
    Authorization& a = authorization();
    std::lock_guard lock(a.mutex);
    a.decideLocked();
    return a.status;
}

// The completion runs on the main queue after this call returns, even when the answer is known at
// once.
void MediaLibrary::requestAuthorization(std::function<void(AuthorizationStatus)> completion) {
    Authorization& a = authorization();
    Status answer;
    {
        std::lock_guard lock(a.mutex);
        a.decideLocked();
        // Only an undecided status asks the user; a decided one is answered as it stands.
        if (a.status == Status::NotDetermined) a.status = a.answer;
        answer = a.status;
    }
    if (completion)
        dispatch::Queue::main().async([completion = std::move(completion), answer] { completion(answer); });
}

// Marks the status decided and records the current privacy generation, so decideLocked keeps it
// until the user's next choice. answer is what a later requestAuthorization grants from
// NotDetermined.
void MediaLibrary::setAuthorizationForTesting(AuthorizationStatus status, AuthorizationStatus answer) {
    Authorization& a = authorization();
    std::lock_guard lock(a.mutex);
    a.decided = true;
    a.choicesSeen = fnd::PrivacyChoices::generation();  // until the user's next choice
    a.status = status;
    a.answer = answer;
}

// The next query is then treated as the first, and the privacy choice and the environment are read
// again.
void MediaLibrary::resetAuthorizationForTesting() {
    Authorization& a = authorization();
    std::lock_guard lock(a.mutex);
    a.decided = false;
}

}  // namespace media
