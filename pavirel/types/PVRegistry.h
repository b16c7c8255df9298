#pragma once
// PVRegistry — the peers this app knows on the bus, plus the self peer (not a member).
// A peer that leaves stays with `present` NO until the controller forgets it (removePeer,
// once discovery has given it up).
//
// What a caller may rely on:
// - Members keep the order they were added in; lookups that several members satisfy answer
//   the earliest added.
// - Lookups by numeric unique ID and by name go through an index, never a scan of the
//   members. A caller that renames a member (setName, setPeer) calls memberDidChangeName().
// - At most kMaximumPeers members: adding one more first removes the earliest added member
//   that is neither present nor connected; when there is none, the new peer is refused
//   (addPeer answers false; logged at most once per interval, with the count).
// - addPeer announces "peers" (an insertion) and posts "PVRegistryPeerAddedNotification"
//   (object the registry, user info "PVRegistryPeerKey": the peer, as an object, and its
//   numeric unique ID as the value)
//   once per peer; adding it again does nothing. Every removal (removePeer, and the
//   eviction at the cap) announces "peers" (a removal) and then posts
//   "PVRegistryPeerRemovedNotification" with the same user info, once the peer is out.
// - Several members can share a numeric unique ID (it is a hash, and any peer can claim any
//   ID): peersWithUniqueNumericID() answers all of them, in the order they were added.
// - Unique IDs compare ignoring case and diacritics; names compare exactly, except that any
//   hub name ("Pavirel", "Pavirel3", ...) matches any other.
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVPeerLimits.h"
#include "pavirel/util/PVRejectionLog.h"
#include "platform/foundation/Object.h"

inline constexpr const char* kPVRegistryPeerAddedNotification = "PVRegistryPeerAddedNotification";
inline constexpr const char* kPVRegistryPeerRemovedNotification = "PVRegistryPeerRemovedNotification";
inline constexpr const char* kPVRegistryPeerKey = "PVRegistryPeerKey";

class PVRegistry : public fnd::Object {
  public:
    explicit PVRegistry(std::shared_ptr<PVPeer> selfPeer) : selfPeer_(std::move(selfPeer)) {}

    static constexpr size_t kMaximumPeers = kPVMaximumPeers;

    bool addPeer(const std::shared_ptr<PVPeer>& peer);
    // Takes a member out (announced as a removal of "peers"); nothing when it is none.
    void removePeer(const std::shared_ptr<PVPeer>& peer);
    void memberDidChangeName() { rebuildIndex(); }
    bool peerAlreadyExists(const std::shared_ptr<PVPeer>& peer) const;
    std::shared_ptr<PVPeer> peerWithUniqueNumericID(uint32_t id) const;
    std::vector<std::shared_ptr<PVPeer>> peersWithUniqueNumericID(uint32_t id) const;
    std::shared_ptr<PVPeer> peerWithName(const std::string& name,
                                         const std::optional<std::string>& uniqueID) const;
    std::shared_ptr<PVPeer> peerHavingSameLaunchURLLikePeer(const std::shared_ptr<PVPeer>& peer) const;

    const std::vector<std::shared_ptr<PVPeer>>& peers() const { return peers_; }
    void setPeers(std::vector<std::shared_ptr<PVPeer>> peers);
    const std::shared_ptr<PVPeer>& selfPeer() const { return selfPeer_; }
    void setSelfPeer(std::shared_ptr<PVPeer> peer) { selfPeer_ = std::move(peer); }

  private:
    static fnd::Dictionary userInfoFor(const std::shared_ptr<PVPeer>& peer);
    void rebuildIndex();
    std::vector<std::shared_ptr<PVPeer>> peers_;
    // Positions in peers_, ascending: by numeric unique ID, by name, and the hub-named ones.
    std::unordered_map<uint32_t, std::vector<size_t>> byID_;
    std::unordered_map<std::string, std::vector<size_t>> byName_;
    std::vector<size_t> hubs_;
    PVRejectionLog rejections_;  // refused peers, logged at most once per interval
    std::shared_ptr<PVPeer> selfPeer_;
};
