#pragma once
// PVPeerResourceHost — this app's resources for other apps: the app icon under ID 1 and
// images under content-based IDs (SHA-1 of their PNG bytes, first four bytes little-endian,
// +1000 below 1000). Answers resource requests (type 2) from any peer with a sender, or with
// the 20-byte not-found segment.
//
// What a caller may rely on:
// - addImageResource() of the same image object again returns the first ID without
//   encoding it again. Images are re-encoded through the platform image type, so equal
//   pixels give equal PNG bytes and equal IDs.
// - At most kMaxRunningSenders transfers run at once; further requests wait in order and
//   start as running ones end, at most kMaxWaitingRequests of them (a request beyond that
//   is dropped; its peer asks again); those of peers in a connection wait ahead of the
//   others. A request for a transfer that runs (or waits) moves it.
// - A request is taken only while the asking peer's answer budget (DBAnswerBudget.h) has
//   an answer left (the not-found answer only while it also covers its bytes); a request
//   beyond it goes unanswered. A resource taken is sent whatever its size, its segments
//   at the pace of that peer's byte budget.
// - Refused requests and missing resources are logged at most once per peer and reason per
//   interval (PVRejectionLog.h).
// - Senders are keyed by the peer object and the resource ID, never by a hash.
// - The icon is looked up afresh on every request (bundle "AppIcon*.png", then the
//   Info.plist icon keys, then "Icon@2x.png"/"Icon.png"); the largest file wins.
// Requests are checked on the delivering thread; everything else runs on the main queue.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/ports/PVPortPeer.h"
#include "pavirel/resources/PVPeerResourceSender.h"
#include "pavirel/util/PVRejectionLog.h"
#include "platform/foundation/Object.h"

class PVPeerResourceHost : public fnd::Object,
                           public DBLocalEndpointReceiveDelegate,
                           public PVPortResourceHost {
  public:
    static constexpr uint32_t kAppIconResourceID = 1;
    static constexpr size_t kMaxRunningSenders = 8;
    static constexpr size_t kMaxWaitingRequests = 64;
    using Resource = std::shared_ptr<const std::vector<uint8_t>>;

    static std::shared_ptr<PVPeerResourceHost> make(std::shared_ptr<DBLocalEndpoint> endpoint);
    ~PVPeerResourceHost() override;

    uint32_t addImageResource(const PVPortImage& image) override;
    void removeImageResource(const PVPortImage& image);
    static uint32_t contentBasedIDFromData(const std::vector<uint8_t>& bytes);
    uint32_t contentBasedResourceIDOfAppIcon() const { return iconID_; }
    Resource resourceWithID(uint32_t id) const;

    // Main queue.
    void sendResource(uint32_t id, const std::shared_ptr<DBPeer>& peer, uint32_t firstSegment);
    size_t runningSenderCount() const { return senders_.size(); }
    size_t waitingRequestCount() const { return waiting_.size(); }

    void setEndpoint(std::shared_ptr<DBLocalEndpoint> endpoint);
    void endpoint(DBLocalEndpoint& endpoint, const uint8_t* bytes, uint64_t length,
                  const std::shared_ptr<DBPeer>& peer) override;

    // The app icon's bytes from the main bundle, or null (logged once per process).
    static Resource findAppIcon();

  private:
    using Key = std::pair<const DBPeer*, uint32_t>;
    struct Waiting {
        std::shared_ptr<DBPeer> peer;
        uint32_t id;
        uint32_t firstSegment;
    };
    struct Registered {
        std::weak_ptr<const std::vector<uint8_t>> image;
        uint32_t id;
    };
    void startSender(uint32_t id, const std::shared_ptr<DBPeer>& peer, uint32_t firstSegment, Resource bytes);
    void senderDidEnd(const Key& key);

    std::shared_ptr<DBLocalEndpoint> endpoint_;
    std::map<uint32_t, Resource> cache_;
    std::map<Key, std::shared_ptr<PVPeerResourceSender>> senders_;
    std::deque<Waiting> waiting_;
    PVRejectionLog rejections_;
    std::unordered_map<const void*, Registered> registered_;
    uint32_t iconID_ = 0;
};
