/*
 * Serves other peers' image resources from a memory cache, a file shipped in the main bundle or an
 * on-disk cache, and fetches missing ones over the data bus. A request goes into the queue_ entry
 * for its peer and resource, which collects every caller's completion. executeStartLoad creates
 * one PVPeerResourceLoader per key in loaders_. finishLoad either schedules a retry or decodes,
 * stores and writes the bytes, then runs the completions, drops the entry and starts the next
 * queued one. Loads and notifications call shared_from_this, so the manager must be owned by a
 * shared_ptr, as make arranges.
 */
#include "pavirel/resources/PVPeerResourceManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pavirel/databus/DBTypes.h"
#include "pavirel/ports/PVResourceLoadNotification.h"
#include "pavirel/resources/PVResourceFileName.h"
#include "pavirel/types/PVPeer.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/ui/Application.h"

std::shared_ptr<PVPeerResourceManager> PVPeerResourceManager::make(
    std::shared_ptr<DBLocalEndpoint> endpoint) {
    auto m = std::make_shared<PVPeerResourceManager>();
    m->endpoint_ = std::move(endpoint);
    // The observer holds only a weak pointer, so the notification center never keeps the manager
    // alive; the destructor removes the observer.
    std::weak_ptr<PVPeerResourceManager> weak = m;
    m->memoryToken_ = fnd::NotificationCenter::defaultCenter().addObserver(
        ui::kApplicationDidReceiveMemoryWarningNotification, nullptr, [weak](const fnd::Notification&) {
            if (auto self = weak.lock()) self->memoryWarning();
        });
    // Trims the on-disk cache once per manager, before make hands it out.
    m->pruneDiskCache();
    return m;
}

PVPeerResourceManager::~PVPeerResourceManager() {
    fnd::NotificationCenter::defaultCenter().removeObserver(memoryToken_);
}

std::string PVPeerResourceManager::cachePath() const {
    // The folder name falls back from the bundle's display name to the process name and then to a
    // fixed name, so the path never gets an empty component.
    const fnd::Value display = fnd::Bundle::main().objectForInfoDictionaryKey("CFBundleDisplayName");
    std::string folder = display.isString() ? display.string() : std::string();
    if (folder.empty()) folder = fnd::ProcessInfo::shared().processName();
    if (folder.empty()) folder = "App";
    // The folder name is this app's own, but keep it one path component all the same.
    std::replace(folder.begin(), folder.end(), '/', '_');
    return fnd::FileManager::defaultManager().cachesDirectory() + "/" + folder + "/Peer Resources";
}

std::string PVPeerResourceManager::pathForResourceWithID(uint32_t id, const PVPeer& peer,
                                                         bool* fromMainBundle) const {
    // A file shipped in the main bundle wins over the cache and is reported through
    // fromMainBundle, which may be null; a peer without a bus peer only ever gets the cache path.
    if (auto bus = peer.busPeer()) {
        const std::string shipped = PVPeerResourceLoader::mainBundleImageFilePath(*bus, id);
        if (fnd::FileManager::defaultManager().fileExists(shipped)) {
            if (fromMainBundle) *fromMainBundle = true;
            return shipped;
        }
    }
    if (fromMainBundle) *fromMainBundle = false;
    // The cache file name is built from the peer's name and the resource ID, so peers that share a
    // name share cache files.
    return cachePath() + "/" + PVResourceFileName(peer.name(), id);
}

bool PVPeerResourceManager::cacheForResourceIsOutdated(uint32_t id, const PVPeer& peer) const {
    // Bundled files never go stale, and a file whose attributes can't be read counts as fresh;
    // otherwise a file modified more than kStaleAfter seconds ago (5 days) is outdated.
    if (neverOutdates_) return false;
    bool shipped = false;
    const std::string path = pathForResourceWithID(id, peer, &shipped);
    if (shipped) return false;
    auto attributes = fnd::FileManager::defaultManager().attributesOfItem(path);
    if (!attributes.ok()) return false;
    return fnd::Date::now().secondsSince(attributes->modificationDate) > kStaleAfter;
}

bool PVPeerResourceManager::isResourceExisting(uint32_t id, const PVPeer& peer) {
    // What was looked up on disk, by peer name: bounded like the memory cache.
    if (exists_.size() >= kMaxCachedImages && !exists_.count(peer.name())) exists_.clear();
    auto& byID = exists_[peer.name()];
    // Answers, true or false, are kept until the map reaches kMaxCachedImages names and a new name
    // arrives, which clears all of them; finishLoad marks a newly loaded resource as existing.
    if (auto it = byID.find(id); it != byID.end()) return it->second;
    const bool exists = fnd::FileManager::defaultManager().fileExists(pathForResourceWithID(id, peer));
    byID[id] = exists;
    return exists;
}

ui::ImagePtr PVPeerResourceManager::imageResourceWithID(uint32_t id, const std::shared_ptr<PVPeer>& peer) {
    if (!peer) return nullptr;
    const Key key{peer.get(), id};
    // Keys hold the raw peer address, which a later peer may reuse once the old one is freed, so
    // the stored weak pointer must still lock to this very peer; otherwise the stale entry is
    // dropped and the image is looked up again.
    if (auto it = cache_.find(key); it != cache_.end()) {
        if (it->second.peer.lock() == peer) return it->second.image;
        cache_.erase(it);
    }
    ui::ImagePtr image;
    // This app's own peer is served from the resource host's bytes, and other peers only from a
    // file that exists and isn't outdated. Nothing is loaded over the bus here, so a miss returns
    // null.
    if (peer->type() == DBPeerTypeSelf && host_) {
        if (auto bytes = host_->resourceWithID(id)) {
            if (auto decoded = ui::Image::fromData(bytes->data(), bytes->size()); decoded.ok())
                image = *decoded;
        }
    } else {
        const std::string path = pathForResourceWithID(id, *peer);
        if (fnd::FileManager::defaultManager().fileExists(path) && !cacheForResourceIsOutdated(id, *peer)) {
            if (auto decoded = ui::Image::fromFile(path); decoded.ok()) image = *decoded;
        }
    }
    // Only hits are cached, so a miss is looked up again on the next call.
    if (image) remember(key, peer, image);
    return image;
}

PVPortImage PVPeerResourceManager::imageDataWithID(uint32_t id, const std::shared_ptr<PVPeer>& peer) {
    if (!peer) return nullptr;
    const Key key{peer.get(), id};
    // The raw-bytes cache uses the same peer-identity check as imageResourceWithID.
    if (auto it = dataCache_.find(key); it != dataCache_.end()) {
        if (it->second.peer.lock() == peer) return it->second.data;
        dataCache_.erase(it);
    }
    PVPortImage data;
    if (peer->type() == DBPeerTypeSelf && host_) {
        data = host_->resourceWithID(id);
    } else {
        const std::string path = pathForResourceWithID(id, *peer);
        if (fnd::FileManager::defaultManager().fileExists(path) && !cacheForResourceIsOutdated(id, *peer)) {
            std::ifstream in(path, std::ios::binary);
            // The whole file is read. A read error other than end of file, or an empty file,
            // leaves data null.
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.good() || in.eof())
                if (!bytes.empty()) data = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        }
    }
    if (data) rememberData(key, peer, data);
    return data;
}

void PVPeerResourceManager::rememberData(const Key& key, const std::shared_ptr<PVPeer>& peer, PVPortImage data) {
    // Bounded like the decoded images: entries of peers that are gone go first.
    if (dataCache_.size() >= kMaxCachedImages && !dataCache_.count(key)) {
        std::erase_if(dataCache_, [](const auto& e) { return e.second.peer.expired(); });
        if (dataCache_.size() >= kMaxCachedImages) dataCache_.clear();
    }
    dataCache_[key] = {peer, std::move(data)};
}

bool PVPeerResourceManager::appIconOfPeerNeedsToBeUpdated(const std::shared_ptr<PVPeer>& peer) {
    auto icon = appIconImageResourceForPeer(peer);
    // With no icon (resource 1) held, an update is needed. An announced ID of 0 is never compared,
    // so a held icon is kept. Otherwise the held icon's PNG encoding must yield the announced
    // content-based ID.
    if (!icon) return true;
    if (peer->appIconResourceID() == 0) return false;
    auto png = icon->pngData();
    return !png.ok() || peer->appIconResourceID() != PVPeerResourceHost::contentBasedIDFromData(*png);
}

PVPeerResourceManager::Entry& PVPeerResourceManager::entryFor(const std::shared_ptr<PVPeer>& peer,
                                                              uint32_t id) {
    // The search is linear. A missing entry is appended with no completions and a retry count of
    // 0, and the returned reference stays valid only until queue_ next changes.
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const Entry& e) { return e.peer == peer && e.resourceID == id; });
    if (it != queue_.end()) return *it;
    queue_.push_back({peer, id, {}, 0});
    return queue_.back();
}

void PVPeerResourceManager::removeEntry(const PVPeer* peer, uint32_t id) {
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&](const Entry& e) { return e.peer.get() == peer && e.resourceID == id; }),
                 queue_.end());
}

void PVPeerResourceManager::executeCompletionBlocks(const std::shared_ptr<PVPeer>& peer, uint32_t id,
                                                    ui::ImagePtr image,
                                                    const std::optional<fnd::Error>& error) {
    // The completions are moved into a local vector before any is called, so a completion that
    // changes queue_ can't touch the vector being iterated. If no entry exists, entryFor creates
    // an empty one, and each caller's removeEntry then erases it.
    auto blocks = std::move(entryFor(peer, id).completions);
    entryFor(peer, id).completions.clear();
    for (auto& b : blocks)
        if (b) b(image, error);
}

void PVPeerResourceManager::post(const char* name, uint32_t id, const PVPeer& peer) {
    fnd::Dictionary info;
    info.set("peer", fnd::Value(peer.name()));
    // The peer itself too, for listeners that must tell two apps of one name apart.
    info.setObject("peer", std::const_pointer_cast<fnd::Object>(peer.weak_from_this().lock()));
    info.set("resourceID", fnd::Value(uint64_t(id)));
    fnd::NotificationCenter::defaultCenter().post(name, shared_from_this(), std::move(info));
}

void PVPeerResourceManager::remember(const Key& key, const std::shared_ptr<PVPeer>& peer, ui::ImagePtr image) {
    // At the cap, adding a new key first drops the entries whose peer is gone, and then everything
    // if that frees nothing; replacing an existing key never evicts. Example: with 256 entries, 10
    // of them of freed peers, 246 remain and the new image makes 247.
    if (cache_.size() >= kMaxCachedImages && !cache_.count(key)) {
        std::erase_if(cache_, [](const auto& e) { return e.second.peer.expired(); });
        if (cache_.size() >= kMaxCachedImages) cache_.clear();
    }
    cache_[key] = {peer, std::move(image)};
}

void PVPeerResourceManager::refuse(uint32_t id, const std::shared_ptr<PVPeer>& peer) {
    // Ends a request refused for capacity: callers get the too-many-requests error, listeners get
    // a cancel notification, and the entry is dropped.
    executeCompletionBlocks(peer, id, nullptr,
                            fnd::Error(kPVPeerResourceManagerErrorDomain, kTooManyRequestsError, "Too many requests"));
    post(kPVPeerResourceManagerCanceledLoadResourceNotification, id, *peer);
    removeEntry(peer.get(), id);
}

void PVPeerResourceManager::startLoadOfResourceWithID(uint32_t id, const std::shared_ptr<PVPeer>& peer,
                                                      ImageCompletion completion, int32_t retryCount) {
    // A request that joins an already queued key is never refused; a new key is refused once
    // kMaxPendingRequests entries wait. The refusal is queued on the main queue, so the caller's
    // completion never runs inside this call.
    const bool waiting = std::any_of(queue_.begin(), queue_.end(),
                                     [&](const Entry& e) { return e.peer == peer && e.resourceID == id; });
    if (!waiting && queue_.size() >= kMaxPendingRequests) {
        dispatch::Queue::main().async(
            [completion = std::move(completion)] {
                completion(nullptr, fnd::Error(kPVPeerResourceManagerErrorDomain, kTooManyRequestsError,
                                               "Too many requests"));
            });
        return;
    }
    Entry& entry = entryFor(peer, id);
    entry.completions.push_back(std::move(completion));
    // In serial mode a load starts here only when this entry is the only one; otherwise the
    // running load's finishLoad starts the next entry. The stored retry count is the one from the
    // latest call for the key.
    if (serialize_) {
        entry.retryCount = retryCount;
        if (queue_.size() == 1) processNextItemInQueue();
        return;
    }
    // In parallel mode every call tries to start a load. executeStartLoad ignores keys that
    // already have a loader, so the new completion simply waits on that load.
    executeStartLoad(id, peer, retryCount);
}

void PVPeerResourceManager::processNextItemInQueue() {
    if (!serialize_ || queue_.empty()) return;
    // The newest entry is taken, so in serial mode later requests are served before earlier ones.
    const Entry& newest = queue_.back();
    executeStartLoad(newest.resourceID, newest.peer, newest.retryCount);
}

void PVPeerResourceManager::executeStartLoad(uint32_t id, const std::shared_ptr<PVPeer>& peer,
                                             int32_t retryCount) {
    // Without an endpoint the entry stays queued and its completions keep waiting.
    if (!endpoint_) {
        fnd::log(fnd::LogLevel::Error, "Warning: Tried to start resource load without a local endpoint");
        return;
    }
    const Key key{peer.get(), id};
    if (loaders_.count(key)) return;
    // A new load beyond kMaxRunningLoads is refused, and the queue moves on to its next entry.
    if (loaders_.size() >= kMaxRunningLoads) {
        refuse(id, peer);
        processNextItemInQueue();
        return;
    }
    auto bus = peer->busPeer();
    // The will-load notification is posted before the bus check, so a peer with no bus peer
    // produces a will-load followed at once by a cancel.
    post(kPVPeerResourceManagerWillLoadResourceNotification, id, *peer);
    if (!bus) {
        // A stand-in peer has nobody to ask.
        executeCompletionBlocks(peer, id, nullptr,
                                fnd::Error(kPVPeerResourceLoaderErrorDomain, 1, "Resource not found"));
        post(kPVPeerResourceManagerCanceledLoadResourceNotification, id, *peer);
        removeEntry(peer.get(), id);
        processNextItemInQueue();
        return;
    }
    // Data blocks are appended to a buffer shared by the data and completion blocks. The
    // completion holds the peer strongly and the manager weakly, so once the manager is freed a
    // late completion is ignored.
    auto buffer = std::make_shared<std::vector<uint8_t>>();
    auto loader = PVPeerResourceLoader::make(bus, id, endpoint_);
    loader->setDataBlock(
        [buffer](const std::vector<uint8_t>& d) { buffer->insert(buffer->end(), d.begin(), d.end()); });
    std::weak_ptr<PVPeerResourceManager> weak =
        std::static_pointer_cast<PVPeerResourceManager>(shared_from_this());
    loader->setCompletionBlock([weak, peer, id, retryCount, buffer](const std::optional<fnd::Error>& error) {
        if (auto self = weak.lock()) self->finishLoad(peer, id, retryCount, buffer, error);
    });
    // The loader is registered before start(), so the duplicate check and loaderCount see it for
    // as long as it runs.
    loaders_[key] = loader;
    loader->start();
}

void PVPeerResourceManager::finishLoad(const std::shared_ptr<PVPeer>& peer, uint32_t id, int32_t retryCount,
                                       const std::shared_ptr<std::vector<uint8_t>>& buffer,
                                       const std::optional<fnd::Error>& error) {
    // The loader is removed first, so a retry can create a new one under the same key.
    loaders_.erase({peer.get(), id});
    // Only errors of code 0 in the loader's domain are retried, and only while retryCount is at
    // least 1 and the peer is present. Example: a count of 2 allows two more attempts 10 s apart;
    // the last runs with count 0, and its failure takes the error path.
    if (error && error->domain() == kPVPeerResourceLoaderErrorDomain && error->code() == 0 &&
        retryCount >= 1 && peer->present()) {
        std::weak_ptr<PVPeerResourceManager> weak =
            std::static_pointer_cast<PVPeerResourceManager>(shared_from_this());
        dispatch::Queue::main().after(kRetryDelay, [weak, peer, id, retryCount, buffer, error] {
            auto self = weak.lock();
            if (!self) return;
            // A peer that left meanwhile is asked no more: the load ends with its timeout.
            if (!peer->present())
                self->finishLoad(peer, id, 0, buffer, error);
            else
                self->executeStartLoad(id, peer, retryCount - 1);
        });
        return;
    }
    // Any other error, or one that has used up its retries, ends every waiting caller with that
    // error.
    if (error) {
        executeCompletionBlocks(peer, id, nullptr, error);
        post(kPVPeerResourceManagerCanceledLoadResourceNotification, id, *peer);
        removeEntry(peer.get(), id);
        processNextItemInQueue();
        return;
    }
    auto decoded = ui::Image::fromData(buffer->data(), buffer->size());
    // Bytes that don't decode are reported to the endpoint's refused-input log, and callers get
    // code 0 of the manager's domain; nothing is cached or written.
    if (!decoded.ok()) {
        const std::string line = fnd::format("Invalid image received from %s for resource <%d>",
                                             peer->description().c_str(), int(id));
        if (endpoint_)
            endpoint_->refusedInputLog().report(peer->description(), "Invalid image received", line);
        else
            fnd::log(fnd::LogLevel::Error, line);
        executeCompletionBlocks(peer, id, nullptr, fnd::Error(kPVPeerResourceManagerErrorDomain, 0));
        post(kPVPeerResourceManagerCanceledLoadResourceNotification, id, *peer);
        removeEntry(peer.get(), id);
        processNextItemInQueue();
        return;
    }
    ui::ImagePtr image = *decoded;
    remember({peer.get(), id}, peer, image);
    dataCache_.erase({peer.get(), id});  // the bytes are read again from the new file
    bool shipped = false;
    // Bundled resources are never written to the cache; others go into the cache folder, which is
    // created with intermediate directories if needed.
    const std::string path = pathForResourceWithID(id, *peer, &shipped);
    if (!shipped) {
        auto& fm = fnd::FileManager::defaultManager();
        (void)fm.createDirectory(cachePath(), true);
        if (!fm.writeFile(path, *buffer, true).ok()) {
            fnd::logf(fnd::LogLevel::Warning, "Couldn't write peer resource cache file %s", path.c_str());
            // Without the file, the bytes as they arrived: a port shows them all the same.
            rememberData({peer.get(), id}, peer, std::make_shared<const std::vector<uint8_t>>(*buffer));
        }
    }
    // Marks the resource as present, so isResourceExisting needs no disk lookup for it.
    exists_[peer->name()][id] = true;
    // Completions run before the entry is removed and the next queued load starts; the loaded
    // notification is posted last.
    executeCompletionBlocks(peer, id, image, std::nullopt);
    removeEntry(peer.get(), id);
    processNextItemInQueue();
    // The peer travels as the notification's object: ports of that peer announce a new icon.
    PVPostResourceLoaded(peer, id);
}

float PVPeerResourceManager::loadingProgressOfImageResourceWithID(uint32_t id,
                                                                  const std::shared_ptr<PVPeer>& peer) {
    auto it = loaders_.find({peer.get(), id});
    // A running load below full progress reports its own progress. Otherwise a stale or missing
    // file gives 0.99 while a finished loader is still registered, and 0 without one; a present,
    // fresh file gives 1.
    if (it != loaders_.end() && it->second->progress() < 1) return it->second->progress();
    if (cacheForResourceIsOutdated(id, *peer) || !isResourceExisting(id, *peer))
        return it != loaders_.end() ? 0.99f : 0;
    return 1;
}

void PVPeerResourceManager::pruneDiskCache() {
    namespace fs = std::filesystem;
    std::error_code ec;
    struct Item {
        fs::path path;
        struct timespec mtime;
    };
    std::vector<Item> items;
    // Errors, a missing folder among them, end the scan quietly through ec. lstat reads each
    // entry's own time without following links, and entries it fails on are skipped.
    for (const auto& e : fs::directory_iterator(cachePath(), ec)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        items.push_back({e.path(), st.st_mtim});
    }
    if (items.size() <= kMaxCachedFiles) return;
    // Sorted oldest first, by seconds and then by nanoseconds.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec
                                                : a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    // Keeps the kMaxCachedFiles newest entries and ignores removal errors. Example: with 205
    // entries, indices 0 to 4, the five oldest, are removed.
    for (size_t i = 0; i + kMaxCachedFiles < items.size(); ++i) fs::remove_all(items[i].path, ec);
}
