#include "pavirel/types/PVRegistry.h"

#include <algorithm>

#include "pavirel/util/PVUtilities.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/StringCompare.h"

void PVRegistry::addPeer(const std::shared_ptr<PVPeer>& peer) {
    if (!peer || peerAlreadyExists(peer)) return;
    std::vector<size_t> at{peers_.size()};
    willChange(fnd::KeyValueChangeKind::Insertion, at, "peers");
    peers_.push_back(peer);
    didChange(fnd::KeyValueChangeKind::Insertion, at, "peers");
    fnd::NotificationCenter::defaultCenter().post(
        kPVRegistryPeerAddedNotification, shared_from_this(),
        fnd::Dictionary{{kPVRegistryPeerKey, peer->numericUniqueID()}});
}

bool PVRegistry::peerAlreadyExists(const std::shared_ptr<PVPeer>& peer) const {
    return std::find(peers_.begin(), peers_.end(), peer) != peers_.end();
}

void PVRegistry::setPeers(std::vector<std::shared_ptr<PVPeer>> peers) {
    willChange("peers");
    peers_ = std::move(peers);
    didChange("peers");
}

std::shared_ptr<PVPeer> PVRegistry::peerWithUniqueNumericID(uint32_t id) const {
    for (const auto& p : peers_)
        if (p->numericUniqueID() == id) return p;
    return nullptr;
}

std::shared_ptr<PVPeer> PVRegistry::peerWithName(const std::string& name,
                                                 const std::optional<std::string>& uniqueID) const {
    const bool hubName = PVNameIsPavirelApp(name);
    if (selfPeer_) {
        const std::string selfName = selfPeer_->name();
        if (hubName && PVNameIsPavirelApp(selfName)) return selfPeer_;
        if (selfName == name) {
            if (!uniqueID || fnd::equalIgnoringCaseAndDiacritics(selfPeer_->uniqueID(), *uniqueID))
                return selfPeer_;
        }
    }
    for (const auto& p : peers_) {
        const std::string peerName = p->name();
        if (hubName && PVNameIsPavirelApp(peerName)) return p;
        if (peerName == name && (!uniqueID || fnd::equalIgnoringCaseAndDiacritics(p->uniqueID(), *uniqueID)))
            return p;
    }
    return nullptr;
}

std::shared_ptr<PVPeer> PVRegistry::peerHavingSameLaunchURLLikePeer(
    const std::shared_ptr<PVPeer>& peer) const {
    if (!peer) return nullptr;
    if (peerAlreadyExists(peer)) return peer;
    auto url = peer->nonIAALaunchURL();
    if (!url) return nullptr;
    for (const auto& p : peers_)
        if (p->nonIAALaunchURL() == url) return p;
    return nullptr;
}
