#pragma once
// PVRegistry — every peer this app has met on the bus, plus the self peer (not a member).
// Peers are never taken out: one that leaves stays with `present` NO.
//
// What a caller may rely on:
// - Members keep the order they were added in; lookups that several members satisfy answer
//   the earliest added.
// - addPeer announces "peers" (an insertion) and posts "PVRegistryPeerAddedNotification"
//   (object the registry, user info {"PVRegistryPeerKey": the peer's numeric unique ID})
//   once per peer; adding it again does nothing.
// - Unique IDs compare ignoring case and diacritics; names compare exactly, except that any
//   hub name ("Pavirel", "Pavirel3", ...) matches any other.
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/types/PVPeer.h"
#include "platform/foundation/Object.h"

inline constexpr const char* kPVRegistryPeerAddedNotification = "PVRegistryPeerAddedNotification";
inline constexpr const char* kPVRegistryPeerKey = "PVRegistryPeerKey";

class PVRegistry : public fnd::Object {
  public:
    explicit PVRegistry(std::shared_ptr<PVPeer> selfPeer) : selfPeer_(std::move(selfPeer)) {}

    void addPeer(const std::shared_ptr<PVPeer>& peer);
    bool peerAlreadyExists(const std::shared_ptr<PVPeer>& peer) const;
    std::shared_ptr<PVPeer> peerWithUniqueNumericID(uint32_t id) const;
    std::shared_ptr<PVPeer> peerWithName(const std::string& name,
                                         const std::optional<std::string>& uniqueID) const;
    std::shared_ptr<PVPeer> peerHavingSameLaunchURLLikePeer(const std::shared_ptr<PVPeer>& peer) const;

    const std::vector<std::shared_ptr<PVPeer>>& peers() const { return peers_; }
    void setPeers(std::vector<std::shared_ptr<PVPeer>> peers);
    const std::shared_ptr<PVPeer>& selfPeer() const { return selfPeer_; }
    void setSelfPeer(std::shared_ptr<PVPeer> peer) { selfPeer_ = std::move(peer); }

  private:
    std::vector<std::shared_ptr<PVPeer>> peers_;
    std::shared_ptr<PVPeer> selfPeer_;
};
