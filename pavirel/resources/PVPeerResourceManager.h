#pragma once
// PVPeerResourceManager — the one entry point for other apps' resources (icons, trigger
// images): turns finished loads into images, keeps them in memory and as PNG files under
// Caches/<display name>/"Peer Resources", shares one load among every caller asking for the
// same peer and resource, can run loads one at a time (newest request first), retries
// timed-out loads after 10 s while the caller's retry count lasts and the peer is present
// (a peer that left ends its load with the timeout), and announces loads.
//
// What a caller may rely on:
// - Completions get (image, no error) or (nothing, error) once, on the main queue, in the
//   order the callers asked.
// - Cache files are written atomically and named by PVResourceFileName (a hostile peer
//   name cannot leave the folder). Files older than 5 days are not used unless
//   cacheNeverOutdates; at creation all but the 200 newest files are deleted. Without a
//   display name the folder is named after the executable.
// - Bounded whatever the peers: at most kMaxCachedImages images (and as many raw images) are kept in memory (at the
//   cap, images of peers that are gone are dropped, else the whole memory cache: the files
//   stay and are read again on demand); at most kMaxRunningLoads loads run and at most
//   kMaxPendingRequests requests wait for a load: a request beyond either ends at once with
//   the error (PVPeerResourceManagerErrorDomain, kTooManyRequestsError), without a retry.
// - Notifications ("PVPeerResourceManagerWillLoadResourceNotification", "...DidLoad...",
//   "...CanceledLoad...") carry the manager as object and user info "peer" (the peer's
//   name) and "resourceID".
// Main queue only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/resources/PVPeerResourceHost.h"
#include "pavirel/resources/PVPeerResourceLoader.h"
#include "pavirel/types/PVPeerImageResources.h"
#include "pavirel/ports/PVResourceLoadNotification.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Image.h"

class PVPeer;

inline constexpr const char* kPVPeerResourceManagerErrorDomain = "PVPeerResourceManagerErrorDomain";
inline constexpr const char* kPVPeerResourceManagerWillLoadResourceNotification =
    "PVPeerResourceManagerWillLoadResourceNotification";
inline constexpr const char* kPVPeerResourceManagerCanceledLoadResourceNotification =
    "PVPeerResourceManagerCanceledLoadResourceNotification";

class PVPeerResourceManager : public fnd::Object, public PVPeerImageResources {
  public:
    using ImageCompletion = std::function<void(ui::ImagePtr, const std::optional<fnd::Error>&)>;
    static constexpr double kRetryDelay = 10.0;
    static constexpr double kStaleAfter = 432000.0;  // 5 days
    static constexpr size_t kMaxCachedFiles = 200;
    static constexpr size_t kMaxCachedImages = 256;
    static constexpr size_t kMaxRunningLoads = 64;
    static constexpr size_t kMaxPendingRequests = 256;
    static constexpr int64_t kTooManyRequestsError = 2;

    static std::shared_ptr<PVPeerResourceManager> make(std::shared_ptr<DBLocalEndpoint> endpoint);
    ~PVPeerResourceManager() override;

    ui::ImagePtr imageResourceWithID(uint32_t id, const std::shared_ptr<PVPeer>& peer) override;
    // The held image's bytes as they arrived (the cached file, or this app's own resource).
    PVPortImage imageDataWithID(uint32_t id, const std::shared_ptr<PVPeer>& peer) override;
    ui::ImagePtr appIconImageResourceForPeer(const std::shared_ptr<PVPeer>& peer) {
        return imageResourceWithID(1, peer);
    }
    bool appIconOfPeerNeedsToBeUpdated(const std::shared_ptr<PVPeer>& peer);
    void startLoadOfResourceWithID(uint32_t id, const std::shared_ptr<PVPeer>& peer,
                                   ImageCompletion completion, int32_t retryCount = 0);
    float loadingProgressOfImageResourceWithID(uint32_t id, const std::shared_ptr<PVPeer>& peer);
    void cancelAll() { loaders_.clear(); }

    std::string cachePath() const;
    std::string pathForResourceWithID(uint32_t id, const PVPeer& peer, bool* fromMainBundle = nullptr) const;
    bool cacheForResourceIsOutdated(uint32_t id, const PVPeer& peer) const;
    bool isResourceExisting(uint32_t id, const PVPeer& peer);
    void memoryWarning() {
        cache_.clear();
        dataCache_.clear();
    }

    const std::shared_ptr<DBLocalEndpoint>& localEndpoint() const { return endpoint_; }
    void setLocalEndpoint(std::shared_ptr<DBLocalEndpoint> e) { endpoint_ = std::move(e); }
    void setResourceHost(std::shared_ptr<PVPeerResourceHost> host) { host_ = std::move(host); }
    bool serializeRequests() const { return serialize_; }
    void setSerializeRequests(bool v) { serialize_ = v; }
    bool cacheNeverOutdates() const { return neverOutdates_; }
    void setCacheNeverOutdates(bool v) { neverOutdates_ = v; }
    size_t loaderCount() const { return loaders_.size(); }

    PVPeerResourceManager() = default;

  private:
    using Key = std::pair<const PVPeer*, uint32_t>;
    struct Entry {
        std::shared_ptr<PVPeer> peer;
        uint32_t resourceID = 0;
        std::vector<ImageCompletion> completions;
        int32_t retryCount = 0;
    };
    struct CachedImage {
        std::weak_ptr<PVPeer> peer;
        ui::ImagePtr image;
    };
    Entry& entryFor(const std::shared_ptr<PVPeer>& peer, uint32_t id);
    void executeCompletionBlocks(const std::shared_ptr<PVPeer>& peer, uint32_t id, ui::ImagePtr image,
                                 const std::optional<fnd::Error>& error);
    void removeEntry(const PVPeer* peer, uint32_t id);
    void processNextItemInQueue();
    void executeStartLoad(uint32_t id, const std::shared_ptr<PVPeer>& peer, int32_t retryCount);
    void finishLoad(const std::shared_ptr<PVPeer>& peer, uint32_t id, int32_t retryCount,
                    const std::shared_ptr<std::vector<uint8_t>>& buffer,
                    const std::optional<fnd::Error>& error);
    void post(const char* name, uint32_t id, const PVPeer& peer);
    void remember(const Key& key, const std::shared_ptr<PVPeer>& peer, ui::ImagePtr image);
    void rememberData(const Key& key, const std::shared_ptr<PVPeer>& peer, PVPortImage data);
    void refuse(uint32_t id, const std::shared_ptr<PVPeer>& peer);
    void pruneDiskCache();

    std::shared_ptr<DBLocalEndpoint> endpoint_;
    std::shared_ptr<PVPeerResourceHost> host_;
    bool serialize_ = false;
    bool neverOutdates_ = false;
    std::map<Key, CachedImage> cache_;
    struct CachedData {
        std::weak_ptr<PVPeer> peer;
        PVPortImage data;
    };
    std::map<Key, CachedData> dataCache_;
    std::map<Key, std::shared_ptr<PVPeerResourceLoader>> loaders_;
    std::vector<Entry> queue_;
    std::map<std::string, std::map<uint32_t, bool>> exists_;
    fnd::NotificationCenter::Token memoryToken_;
};
