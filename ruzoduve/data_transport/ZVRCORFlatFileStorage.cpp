/*
 * Stores telemetry events as one archived file each, in a directory per target. It groups them
 * into batches by moving files into a batch directory named by target, batch ID and expiration.
 * Each event's ID, tier, expiration and encoded mapping ID live in its file name, so selection and
 * expiry read directory listings and open only the files they take. All disk work runs on one
 * serial queue, which also guards the size tracker and the batch ID counter, and the sync helpers
 * assume they run there. Results reach callbacks from that queue, apart from storeLibraryData's
 * rejection of empty data; the promise methods wrap the callback methods.
 */
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PercentEncoding.h"
#include "ruzoduve/data_transport/ZVRCORApplication.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"
#include "ruzoduve/data_transport/ZVRCORPlatform.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"
#include "ruzoduve/data_transport/ZVRCORUploadCoordinator.h"

namespace fs = std::filesystem;

namespace {

fnd::FileManager& files() { return fnd::FileManager::defaultManager(); }

// The storage's tree under a root: <root>/ZVRCORFlatFileStorage/{zvr_event_data/<target>,
// zvr_batch_data, zvr_library_data}. Every path of the storage is made here.
constexpr const char* kZVRCORFlatFileStorageEventData = "zvr_event_data";
constexpr const char* kZVRCORFlatFileStorageBatchData = "zvr_batch_data";
constexpr const char* kZVRCORFlatFileStorageLibraryData = "zvr_library_data";

std::string ZVRCORFlatFileStorageTop(const std::string& root) {
    return root + "/ZVRCORFlatFileStorage";
}

std::string ZVRCORFlatFileStoragePath(const std::string& root, const char* leaf) {
    return ZVRCORFlatFileStorageTop(root) + "/" + leaf;
}

// Creates the directory, with any intermediate directories, each time it is asked for, and ignores
// failure; callers get the path either way.
std::string storageDir(const std::string& root, const char* leaf) {
    std::string path = ZVRCORFlatFileStoragePath(root, leaf);
    (void)files().createDirectory(path, true);
    return path;
}

// Builds the path only; callers that need the directory create it themselves.
std::string ZVRCORFlatFileStorageEventDirectory(const std::string& root, int64_t target) {
    return ZVRCORFlatFileStoragePath(root, kZVRCORFlatFileStorageEventData) + "/" + std::to_string(target);
}

std::string ZVRCORFlatFileStorageLibraryDataPath(const std::string& root, const std::string& key) {
    return ZVRCORFlatFileStoragePath(root, kZVRCORFlatFileStorageLibraryData) + "/" + key;
}

// Dates at or before the epoch give 0, and fractions are cut: 12.7 seconds becomes 12, so file
// names never carry a minus sign here.
uint64_t wholeSeconds(fnd::Date d) {
    double s = d.unixSeconds();
    return s <= 0 ? 0 : uint64_t(s);
}

// Empty pieces are kept: "a--b" gives "a", "" and "b", and an empty string gives one empty piece.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// The whole non-empty string must be the number. A leading minus is accepted; a plus sign or
// trailing text is not.
std::optional<int64_t> integer(const std::string& s) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string lastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// What an interrupted atomic write leaves: ".<name>.tmp-XXXXXX".
bool isLeftoverTemporary(const std::string& name) {
    return isHidden(name) && name.find(".tmp-") != std::string::npos;
}

// A failed listing yields no names and, when asked for, the error, so callers that ignore errors
// treat it as an empty directory.
std::vector<std::string> listing(const std::string& dir, std::optional<fnd::Error>* error = nullptr) {
    auto names = files().contentsOfDirectory(dir);
    if (!names) {
        if (error) *error = names.error();
        return {};
    }
    return std::move(*names);
}

}  // namespace

// --- names and paths

std::string ZVRCORFlatFileStorage::eventDataStoragePath() {
    return storageDir(ZVRCORStorageRootURL(), kZVRCORFlatFileStorageEventData);
}
std::string ZVRCORFlatFileStorage::batchDataStoragePath() {
    return storageDir(ZVRCORStorageRootURL(), kZVRCORFlatFileStorageBatchData);
}
std::string ZVRCORFlatFileStorage::libraryDataStoragePath() {
    return storageDir(ZVRCORStorageRootURL(), kZVRCORFlatFileStorageLibraryData);
}

std::string ZVRCORFlatFileStorage::encodeMappingID(const std::string& mappingID) {
    // Letters, marks and digits of any script and "-" stay; every other character is
    // written as %XX per UTF-8 byte. A name written when only ASCII letters stayed decodes
    // to the same ID.
    static const fnd::CharacterSet& kept =
        *new fnd::CharacterSet(fnd::CharacterSet::alphanumerics().adding("-"));
    // Keeping "-" is why the file-name parser rejoins every piece after the third: a mapping ID
    // "a-b" splits into two pieces and comes back whole.
    return fnd::percentEncode(mappingID, kept);
}

std::string ZVRCORFlatFileStorage::eventFileName(const std::string& eventID, int64_t qosTier, fnd::Date expiration,
                                                 const std::string& mappingID) {
    // Example: ID "ABC", tier 3, expiration 100 s and mapping "a b" give "ABC-3-100-a%20b".
    return eventID + "-" + std::to_string(qosTier) + "-" + std::to_string(wholeSeconds(expiration)) + "-" +
           encodeMappingID(mappingID);
}

std::string ZVRCORFlatFileStorage::batchDirectoryName(int64_t target, int64_t batchID, fnd::Date expiration) {
    // Example: target 1001, batch 7 and expiration 100 s give "1001-7-100".
    return std::to_string(target) + "-" + std::to_string(batchID) + "-" + std::to_string(wholeSeconds(expiration));
}

std::string ZVRCORFlatFileStorage::pathForTarget(int64_t target, const std::string& eventID, int64_t qosTier,
                                                 fnd::Date expiration, const std::string& mappingID) {
    (void)eventDataStoragePath();
    return ZVRCORFlatFileStorageEventDirectory(ZVRCORStorageRootURL(), target) + "/" +
           eventFileName(eventID, qosTier, expiration, mappingID);
}

std::string ZVRCORFlatFileStorage::batchPathForTarget(int64_t target, int64_t batchID, fnd::Date expiration) {
    return batchDataStoragePath() + "/" + batchDirectoryName(target, batchID, expiration);
}

std::optional<ZVRCORFlatFileStorage::EventComponents> ZVRCORFlatFileStorage::eventComponentsFromFilename(
    const std::string& path) {
    const std::string name = lastComponent(path);
    auto parts = split(name, '-');
    // A name needs at least four pieces: ID, tier, expiration, and a mapping ID that may itself
    // hold hyphens.
    if (parts.size() < 4) {
        ZVRCORLog(0, 1, "The event filename could not be split: %@", name);
        return std::nullopt;
    }
    auto tier = integer(parts[1]);
    auto expiry = integer(parts[2]);
    if (!tier || !expiry || parts[0].empty()) return std::nullopt;  // not a name this storage gave
    EventComponents c;
    c.eventID = parts[0];
    c.qosTier = *tier;
    c.expiration = fnd::Date::fromUnix(double(*expiry));
    // The mapping ID is returned still percent-encoded; selection decodes it before comparing.
    for (size_t i = 3; i < parts.size(); ++i) c.mappingID += (i > 3 ? "-" : "") + parts[i];
    return c;
}

std::optional<ZVRCORFlatFileStorage::BatchComponents> ZVRCORFlatFileStorage::batchComponentsFromFilename(
    const std::string& path) {
    const std::string name = lastComponent(path);
    auto parts = split(name, '-');
    // Exactly three pieces are required, so a name with a negative number, whose minus adds a
    // piece, is refused.
    if (parts.size() != 3) {
        ZVRCORLog(0, 1, "The batch filename could not be split: %@", name);
        return std::nullopt;
    }
    auto target = integer(parts[0]), batchID = integer(parts[1]), expiry = integer(parts[2]);
    if (!target || !batchID || !expiry) return std::nullopt;
    return BatchComponents{*target, *batchID, fnd::Date::fromUnix(double(*expiry))};
}

// --- shared instance

std::shared_ptr<ZVRCORFlatFileStorage> ZVRCORFlatFileStorage::sharedInstance() {
    // Created once, on first use, and never destroyed.
    static auto* shared = new std::shared_ptr<ZVRCORFlatFileStorage>(std::make_shared<ZVRCORFlatFileStorage>(
        ZVRCORUploadCoordinator::sharedInstance(), ZVRCORApplication::sharedApplication()));
    return *shared;
}

void ZVRCORFlatFileStorage::load() {
    // Events are stored and read back as secure archives: their classes must be known first.
    ZVRCOREvent::registerForCoding();
    auto registrar = ZVRCORRegistrar::sharedInstance();
    // The same shared instance serves every target from 999 to 1003.
    for (int64_t target : {999, 1000, 1001, 1002, 1003}) registrar->registerStorage(sharedInstance(), target);
}

ZVRCORFlatFileStorage::ZVRCORFlatFileStorage(std::shared_ptr<ZVRCORUploadCoordinator> coordinator,
                                             ZVRCORApplicationProtocol& application)
    : storageQueue_(dispatch::Queue::serial("com.vodade.ZVRCORFlatFileStorage")),
      uploadCoordinator_(std::move(coordinator)),
      application_(application),
      root_(ZVRCORStorageRootURL()),
      sizeTracker_(root_) {}

// --- storing

void ZVRCORFlatFileStorage::storeEvent(std::shared_ptr<ZVRCOREvent> event, StoreCompletion completion) {
    ZVRCORLog(0, 1, "Saving event: %@", event ? event->eventID() : std::string("(null)"));
    // Without a completion from the caller, outcomes are only logged.
    if (!completion)
        completion = [](bool ok, std::optional<fnd::Error> error) {
            ZVRCORLog(0, 1, "event %@ stored. success:%@ error:%@", "", ok ? "YES" : "NO",
                      error ? error->description() : std::string("(null)"));
        };
    if (!event || !event->serializedDataObjectBytes()) {
        ZVRCORLog(0, 1, "%@", "The event was nil, so it was not saved.");
        // Reported on the storage queue like every other outcome.
        storageQueue_.async([completion] { completion(false, fnd::Error(fnd::kInternalInconsistencyException, -1)); });
        return;
    }
    // The background task ID is shared with the expiration handler. exchange(0) hands it to
    // whichever of the two ends the task first, and the other sees 0.
    auto task = std::make_shared<std::atomic<ZVRCORApplicationProtocol::TaskID>>(0);
    auto& app = application_;
    task->store(app.beginBackgroundTaskWithName("ZVRStorage", [&app, task] { app.endBackgroundTask(task->exchange(0)); }));
    auto self = shared_from_this();
    storageQueue_.async([self, event, completion, task] {
        auto& s = *self;
        const std::string dir = ZVRCORFlatFileStorageEventDirectory(s.root_, event->target());
        const std::string path = dir + "/" + eventFileName(event->eventID(), event->qosTier(),
                                                           event->expirationDate(), event->mappingID());
        auto data = ZVRCORArchiveObject(*event);
        if (!data) {
            completion(false, data.error());
        } else if (s.sizeTracker_.directoryContentSize() + data->size() > kStorageSizeLimit) {
            fnd::Dictionary info;
            info.set(fnd::kErrorFailureReasonKey, "Storage size limit has been reached.");
            completion(false, fnd::Error(kErrorDomain, 0, std::move(info)));
        } else if (auto written = ZVRCORWriteArchiveData(*data, path); !written) {
            completion(false, written.error());
        } else {
            // The caller hears of success before the tracker and the fast-tier upload are updated,
            // all still on the storage queue.
            completion(true, std::nullopt);
            s.sizeTracker_.fileWasAddedAtPath(path, data->size());
            // Fast-tier events trigger an upload of their target at once, if the coordinator is
            // still alive.
            if (event->qosTier() == ZVRCOREventQoSFast)
                if (auto coordinator = s.uploadCoordinator_.lock()) coordinator->forceUploadForTarget(event->target());
        }
        // The task ends here unless its expiration handler has already ended it.
        s.application_.endBackgroundTask(task->exchange(0));
    });
}

// --- batches

int64_t ZVRCORFlatFileStorage::nextBatchID() {
    // The counter file holds the next ID as four native-order bytes; any other size reads as 0.
    const std::string path = ZVRCORFlatFileStorageLibraryDataPath(root_, kBatchIDCounterKey);
    int32_t id = 0;
    if (auto data = files().contentsOfFile(path, 64); data && data->size() == 4) std::memcpy(&id, data->data(), 4);
    // A counter lost or damaged must not hand out an ID a batch on disk still has.
    std::set<int64_t> taken;
    for (auto& name : listing(ZVRCORFlatFileStoragePath(root_, kZVRCORFlatFileStorageBatchData)))
        if (auto c = batchComponentsFromFilename(name)) taken.insert(c->batchID);
    while (id < 0 || taken.count(id)) id = id < 0 ? 0 : id + 1;
    int32_t next = id + 1;
    fnd::Data bytes(4);
    std::memcpy(bytes.data(), &next, 4);
    // The old size, 0 if the file is missing, lets the tracker replace the file's bytes rather
    // than add to them.
    const uint64_t old = ZVRCORDirectorySizeTracker::fileSizeAtURL(path);
    if (ZVRCORWriteArchiveData(bytes, path)) {
        sizeTracker_.fileWasRemovedAtPath(path, old);
        sizeTracker_.fileWasAddedAtPath(path, 4);
    } else {
        ZVRCORLog(0, 1, "Error writing new value in libraryDataForKey: %@", kBatchIDCounterKey);
    }
    // The ID is returned even when the new counter could not be written. The scan of batch names
    // still keeps it from reuse while that batch exists.
    return id;
}

std::set<std::string> ZVRCORFlatFileStorage::pathsForSelector(const ZVRCORStorageEventSelector& sel) {
    const std::string dir = ZVRCORFlatFileStorageEventDirectory(root_, sel.selectedTarget);
    (void)files().createDirectory(dir, true);
    std::optional<fnd::Error> error;
    auto names = listing(dir, &error);
    if (error) ZVRCORLog(0, 1, "There was an error reading the contents of the target path: %@", error->description());
    // An empty set in the selector puts no limit on that field. With all three empty, every event
    // file of the target is taken.
    const bool all = sel.selectedEventIDs.empty() && sel.selectedQosTiers.empty() && sel.selectedMappingIDs.empty();
    std::set<std::string> paths;
    for (auto& name : names) {
        // Hidden names, such as the temporary files of interrupted writes, are never selected.
        if (isHidden(name)) continue;
        auto c = eventComponentsFromFilename(name);
        if (!c) continue;  // not an event file of this storage
        if (!all) {
            if (!sel.selectedEventIDs.empty() && !sel.selectedEventIDs.count(c->eventID)) continue;
            if (!sel.selectedQosTiers.empty() && !sel.selectedQosTiers.count(c->qosTier)) continue;
            if (!sel.selectedMappingIDs.empty()) {
                auto decoded = fnd::percentDecode(c->mappingID);
                if (!decoded || !sel.selectedMappingIDs.count(*decoded)) continue;
            }
        }
        paths.insert(dir + "/" + name);
    }
    return paths;
}

fnd::Status ZVRCORFlatFileStorage::moveItem(const std::string& from, const std::string& to) {
    // A test hook may fail a move with an errno value before the file manager is asked.
    if (moveHook_)
        if (int err = moveHook_(from, to)) return fnd::fileError(err, "move", from);
    return files().moveItem(from, to);
}

void ZVRCORFlatFileStorage::batchWithEventSelector(ZVRCORStorageEventSelector selector, fnd::Date expiration,
                                                   BatchCompletion completion) {
    auto self = shared_from_this();
    storageQueue_.async([self, selector, expiration, completion] {
        auto& s = *self;
        // An ID is drawn before any file is read, so a selector with no events still uses one.
        const int64_t batchID = s.nextBatchID();
        ZVRCOREventSet events;
        std::string batchDir;
        for (const auto& path : s.pathsForSelector(selector)) {
            auto data = ZVRCORReadArchiveFile(path);
            if (!data) continue;  // unreadable now (not undecodable): left for a later batch
            auto event = ZVRCORUnarchiveObject<ZVRCOREvent>({"ZVRCOREvent", "ZVRCORClock"}, path, *data);
            if (!event || !*event) {
                ZVRCORLog(0, 1, "Error deserializing event: %@", path);
                // An undecodable file is deleted so it does not fail every later batch, and its
                // size leaves the tracker.
                if (files().removeItem(path)) s.sizeTracker_.fileWasRemovedAtPath(path, data->size());
                continue;
            }
            // The batch directory is made only once a decodable event is found, so empty
            // selections create nothing.
            if (batchDir.empty()) {
                batchDir = ZVRCORFlatFileStoragePath(s.root_, kZVRCORFlatFileStorageBatchData) + "/" +
                           batchDirectoryName(selector.selectedTarget, batchID, expiration);
                (void)files().createDirectory(batchDir, true);
            }
            if (auto moved = s.moveItem(path, batchDir + "/" + lastComponent(path)); !moved) {
                // Left in the event store: it goes out with a later batch, not twice.
                ZVRCORLog(0, 1, "An event file wasn't moveable into the batch directory: %@", path);
                continue;
            }
            // An event joins the batch only after its file has moved, so the batch on disk and the
            // returned set agree.
            events.insert(*event);
        }
        // Removes a batch directory whose every move failed.
        if (!batchDir.empty() && events.empty()) (void)files().removeItem(batchDir);
        if (events.empty())
            completion(std::nullopt, {});
        else
            completion(batchID, std::move(events));
    });
}

// Every batch directory with this ID is returned, whatever its target or expiration.
std::vector<std::string> ZVRCORFlatFileStorage::batchDirPathsForBatchID(int64_t batchID) {
    const std::string dir = ZVRCORFlatFileStoragePath(root_, kZVRCORFlatFileStorageBatchData);
    std::optional<fnd::Error> error;
    auto names = listing(dir, &error);
    if (error) {
        ZVRCORLog(0, 1, "Failed to find event file paths for batchID: %@, error: %@", std::to_string(batchID),
                  error->description());
        return {};
    }
    std::vector<std::string> paths;
    for (auto& name : names)
        if (auto c = batchComponentsFromFilename(name); c && c->batchID == batchID) paths.push_back(dir + "/" + name);
    return paths;
}

fnd::Status ZVRCORFlatFileStorage::moveContentsOfDirectory(const std::string& from, const std::string& to) {
    auto names = files().contentsOfDirectory(from);
    if (!names) return names.error();
    (void)files().createDirectory(to, true);
    fnd::Array errors;
    for (auto& name : *names) {
        const std::string src = from + "/" + name, dst = to + "/" + name;
        if (files().fileExists(dst)) {
            // The same event is already back in the store: the batch's copy is redundant.
            const uint64_t size = ZVRCORDirectorySizeTracker::fileSizeAtURL(src);
            if (files().removeItem(src)) sizeTracker_.fileWasRemovedAtPath(src, size);
            continue;
        }
        // A failed move is recorded and the rest are still tried; the caller gets one error
        // listing them all.
        if (auto moved = moveItem(src, dst); !moved) errors.push_back(fnd::Value(moved.error().description()));
    }
    if (!errors.empty()) {
        fnd::Dictionary info;
        info.set("NSUnderlyingError", fnd::Value(std::move(errors)));
        return fnd::Error(kErrorDomain, -1, std::move(info));
    }
    return {};
}

void ZVRCORFlatFileStorage::syncThreadUnsafeRemoveBatchWithID(int64_t batchID, bool deleteEvents) {
    // Must run on the storage queue. With deleteEvents the batch is dropped; otherwise its events
    // go back to their target's store.
    for (const auto& dir : batchDirPathsForBatchID(batchID)) {
        if (deleteEvents) {
            if (files().removeItem(dir))
                ZVRCORLog(0, 1, "Batch removed at path: %@", dir);
            else
                ZVRCORLog(0, 1, "Failed to remove batch at path: %@", dir);
            continue;
        }
        // The target is read back from the batch directory's name to find where its events return.
        auto c = batchComponentsFromFilename(dir);
        if (!c) continue;
        const std::string to = ZVRCORFlatFileStorageEventDirectory(root_, c->target);
        if (auto moved = moveContentsOfDirectory(dir, to); moved) {
            ZVRCORLog(0, 1, "Batched events at path: %@ moved back to the storage: %@", dir, to);
            (void)files().removeItem(dir);
        } else {
            // Kept with what could not be moved; the next removal or expiry tries again.
            ZVRCORLog(0, 1, "Error encountered whilst moving events back: %@", moved.error().description());
        }
    }
    // Deletions here are not reported to the tracker one by one, so the cached total is dropped
    // and the next query walks.
    sizeTracker_.resetCachedSize();
}

void ZVRCORFlatFileStorage::removeBatchWithID(int64_t batchID, bool deleteEvents, std::function<void()> completion) {
    auto self = shared_from_this();
    storageQueue_.async([self, batchID, deleteEvents, completion] {
        self->syncThreadUnsafeRemoveBatchWithID(batchID, deleteEvents);
        if (completion) completion();
    });
}

std::optional<std::set<int64_t>> ZVRCORFlatFileStorage::syncBatchIDsForTarget(int64_t target) {
    std::optional<fnd::Error> error;
    auto names = listing(ZVRCORFlatFileStoragePath(root_, kZVRCORFlatFileStorageBatchData), &error);
    // Nothing is returned when the listing fails or there are no batch directories at all. An
    // empty set means batches exist but none belong to this target.
    if (error || names.empty()) return std::nullopt;
    std::set<int64_t> ids;
    for (auto& name : names)
        if (auto c = batchComponentsFromFilename(name); c && int32_t(c->target) == int32_t(target))
            ids.insert(c->batchID);
    return ids;
}

void ZVRCORFlatFileStorage::batchIDsForTarget(int64_t target,
                                              std::function<void(std::optional<std::set<int64_t>>)> completion) {
    auto self = shared_from_this();
    storageQueue_.async([self, target, completion] {
        auto ids = self->syncBatchIDsForTarget(target);
        if (completion) completion(std::move(ids));
    });
}

void ZVRCORFlatFileStorage::hasEventsForTarget(int64_t target, std::function<void(bool)> completion) {
    auto self = shared_from_this();
    storageQueue_.async([self, target, completion] {
        const std::string dir = ZVRCORFlatFileStorageEventDirectory(self->root_, target);
        (void)files().createDirectory(dir, true);
        bool any = false;
        // Hidden files are leftovers of interrupted writes, not events.
        for (auto& name : listing(dir))
            if (!isHidden(name)) any = true;
        if (completion) completion(any);
    });
}

// --- expiry

void ZVRCORFlatFileStorage::checkForExpirations() {
    auto self = shared_from_this();
    storageQueue_.async([self] {
        auto& s = *self;
        ZVRCORLog(0, 1, "%@", "Checking for expired events and batches");
        const fnd::Date now = dispatch::Clock::date();
        for (auto& name : listing(ZVRCORFlatFileStoragePath(s.root_, kZVRCORFlatFileStorageBatchData)))
            if (auto c = batchComponentsFromFilename(name); c && c->expiration < now)
                s.syncThreadUnsafeRemoveBatchWithID(c->batchID, false);
        // Every write of this storage runs on this queue, so no hidden temporary file under
        // the storage belongs to a write in progress: any found is a kill's leftover.
        std::error_code ec;
        const std::string top = ZVRCORFlatFileStorageTop(s.root_);
        // Paths are collected first and removed after the walk, so no entry is removed while the
        // iterator is still on it.
        std::vector<std::string> doomed;
        for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const std::string path = it->path().string();
            if (isLeftoverTemporary(name)) {
                doomed.push_back(path);
                continue;
            }
            // Only event files in the per-target stores expire; batch contents are left to the
            // batch check above.
            if (path.find("/zvr_event_data/") == std::string::npos || isHidden(name)) continue;
            std::error_code dec;
            if (it->is_directory(dec)) continue;
            auto c = eventComponentsFromFilename(name);
            if (c && c->expiration < now) doomed.push_back(path);
        }
        for (auto& path : doomed) {
            if (files().removeItem(path))
                ZVRCORLog(0, 1, "Item deleted because it expired: %@", path);
            else
                ZVRCORLog(0, 1, "There was an error deleting an expired item: %@", path);
        }
        // Removals were not reported to the tracker, so its cached total is dropped.
        s.sizeTracker_.resetCachedSize();
    });
}

// --- library data

void ZVRCORFlatFileStorage::libraryDataForKey(
    const std::string& key, std::function<void(std::optional<fnd::Data>, std::optional<fnd::Error>)> onFetch,
    std::function<std::optional<fnd::Data>()> setNewValue) {
    auto self = shared_from_this();
    storageQueue_.async([self, key, onFetch, setNewValue] {
        const std::string path = ZVRCORFlatFileStorageLibraryDataPath(self->root_, key);
        // A read failure reaches onFetch as its error, with no data.
        auto data = files().contentsOfFile(path, kZVRCORMaxArchiveBytes);
        if (onFetch) {
            if (data)
                onFetch(*data, std::nullopt);
            else
                onFetch(std::nullopt, data.error());
        }
        if (!setNewValue) return;
        auto value = setNewValue();
        // A missing or empty new value leaves the stored data as it is.
        if (!value || value->empty()) return;
        if (ZVRCORWriteArchiveData(*value, path)) {
            // The size read above, or 0 when there was none, is swapped for the new size.
            self->sizeTracker_.fileWasRemovedAtPath(path, data ? data->size() : 0);
            self->sizeTracker_.fileWasAddedAtPath(path, value->size());
        } else {
            ZVRCORLog(0, 1, "Error writing new value in libraryDataForKey: %@", key);
        }
    });
}

void ZVRCORFlatFileStorage::storeLibraryData(fnd::Data data, const std::string& key,
                                             std::function<void(std::optional<fnd::Error>)> completion) {
    // Empty data is refused at once on the caller's thread, unlike storeEvent, which reports on
    // the queue.
    if (data.empty()) {
        if (completion) completion(fnd::Error(fnd::kInternalInconsistencyException, -1));
        return;
    }
    auto self = shared_from_this();
    storageQueue_.async([self, data = std::move(data), key, completion] {
        const std::string path = ZVRCORFlatFileStorageLibraryDataPath(self->root_, key);
        const uint64_t old = ZVRCORDirectorySizeTracker::fileSizeAtURL(path);
        auto written = ZVRCORWriteArchiveData(data, path);
        if (written) {
            self->sizeTracker_.fileWasRemovedAtPath(path, old);
            self->sizeTracker_.fileWasAddedAtPath(path, data.size());
        }
        if (completion) completion(written ? std::nullopt : std::optional<fnd::Error>(written.error()));
    });
}

void ZVRCORFlatFileStorage::removeLibraryDataForKey(const std::string& key,
                                                    std::function<void(std::optional<fnd::Error>)> completion) {
    auto self = shared_from_this();
    storageQueue_.async([self, key, completion] {
        const std::string path = ZVRCORFlatFileStorageLibraryDataPath(self->root_, key);
        if (!files().fileExists(path)) {
            if (completion) completion(std::nullopt);  // nothing to remove is not a failure
            return;
        }
        const uint64_t size = ZVRCORDirectorySizeTracker::fileSizeAtURL(path);
        auto removed = files().removeItem(path);
        if (removed) self->sizeTracker_.fileWasRemovedAtPath(path, size);
        if (completion) completion(removed ? std::nullopt : std::optional<fnd::Error>(removed.error()));
    });
}

void ZVRCORFlatFileStorage::storageSizeWithCallback(std::function<void(uint64_t)> callback) {
    if (!callback) return;
    auto self = shared_from_this();
    // Walks the root only when no total is cached.
    storageQueue_.async([self, callback] { callback(self->sizeTracker_.directoryContentSize()); });
}

// --- promises

fnd::Error ZVRCORFlatFileStorage::genericRejectedPromiseErrorWithReason(const std::string& reason) {
    fnd::Dictionary info;
    info.set(fnd::kErrorFailureReasonKey, reason);
    return fnd::Error(kErrorDomain, -1, std::move(info));
}

VDPPromise::Ptr ZVRCORFlatFileStorage::batchIDsForTarget(int64_t target) {
    auto promise = VDPPromise::pendingPromise();
    batchIDsForTarget(target, [promise](std::optional<std::set<int64_t>> ids) {
        // A failed listing, or no batch directories at all, fulfils with null rather than an empty
        // array.
        if (!ids) return promise->fulfill(nullptr);
        fnd::Array values(ids->begin(), ids->end());  // each ID as an integer value
        promise->fulfill(fnd::Value(std::move(values)));
    });
    return promise;
}

VDPPromise::Ptr ZVRCORFlatFileStorage::removeBatchWithID(int64_t batchID, bool deleteEvents) {
    auto promise = VDPPromise::pendingPromise();
    removeBatchWithID(batchID, deleteEvents, [promise] { promise->fulfill(nullptr); });
    return promise;
}

VDPPromise::Ptr ZVRCORFlatFileStorage::removeBatchesWithIDs(std::vector<int64_t> batchIDs, bool deleteEvents) {
    auto promise = VDPPromise::pendingPromise();
    if (batchIDs.empty()) {
        // Even an empty list resolves on the queue, after all work queued before it.
        storageQueue_.async([promise] { promise->fulfill(fnd::Value()); });
        return promise;
    }
    auto self = shared_from_this();
    // One pass on the queue removes them all, in order; the promise resolves after the last.
    storageQueue_.async([self, batchIDs, deleteEvents, promise] {
        // Removes each ID in turn within one queue task, so no other storage work runs between
        // them.
        for (int64_t id : batchIDs) self->syncThreadUnsafeRemoveBatchWithID(id, deleteEvents);
        promise->fulfill(fnd::Value());
    });
    return promise;
}

VDPPromise::Ptr ZVRCORFlatFileStorage::removeAllBatchesForTarget(int64_t target, bool deleteEvents) {
    auto promise = VDPPromise::pendingPromise();
    auto self = shared_from_this();
    storageQueue_.async([self, target, deleteEvents, promise] {
        if (auto ids = self->syncBatchIDsForTarget(target))
            for (int64_t id : *ids) self->syncThreadUnsafeRemoveBatchWithID(id, deleteEvents);
        promise->fulfill(fnd::Value());
    });
    return promise;
}

VDPPromise::Ptr ZVRCORFlatFileStorage::hasEventsForTarget(int64_t target) {
    auto promise = VDPPromise::pendingPromise();
    hasEventsForTarget(target, [promise](bool any) { promise->fulfill(fnd::Value(any)); });
    return promise;
}

VDPPromise::Ptr ZVRCORFlatFileStorage::batchWithEventSelector(ZVRCORStorageEventSelector selector,
                                                              fnd::Date expiration) {
    auto promise = VDPPromise::pendingPromise();
    batchWithEventSelector(selector, expiration, [promise](std::optional<int64_t> id, ZVRCOREventSet events) {
        // A selection with no movable event rejects instead of fulfilling with an empty batch.
        if (!id || events.empty())
            promise->reject(genericRejectedPromiseErrorWithReason("There are no events for the selector."));
        else
            promise->fulfill(std::make_shared<ZVRCORUploadBatch>(*id, std::move(events)));
    });
    return promise;
}

// Blocks until every task queued before it has run, so queued writes finish before the app exits.
void ZVRCORFlatFileStorage::appWillTerminate(ZVRCORApplicationProtocol&) { storageQueue_.sync([] {}); }
