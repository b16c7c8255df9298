/*
 * Keeps the registry's members in insertion order in peers_ and, after every change to that
 * vector, rebuilds three position indexes from scratch: by numeric unique ID, by name, and the
 * hub-named members. Lookups read these indexes, while peers_ stays the only source of truth.
 * addPeer and removePeer wrap each change in willChange/didChange on "peers". They post their
 * notification only after the indexes are rebuilt, so observers already see the new state. Lookups
 * re-check each indexed member against the live peer, because a member can change without the
 * index being told.
 */
#include "pavirel/types/PVRegistry.h"

#include <algorithm>

#include "pavirel/util/PVUtilities.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/StringCompare.h"

// One key carries two things: the initializer stores the peer's numeric unique ID as the value,
// and setObject then stores the peer itself as the object. Observers read them back with
// unsignedValue() and objectAs<PVPeer>().
fnd::Dictionary PVRegistry::userInfoFor(const std::shared_ptr<PVPeer>& peer) {
    fnd::Dictionary info{{kPVRegistryPeerKey, peer->numericUniqueID()}};
    info.setObject(kPVRegistryPeerKey, peer);
    return info;
}

bool PVRegistry::addPeer(const std::shared_ptr<PVPeer>& peer) {
    if (!peer) return false;
    if (peerAlreadyExists(peer)) return true;
    if (peers_.size() >= kMaximumPeers) {
        auto evictable = std::find_if(peers_.begin(), peers_.end(),
                                      [](const auto& p) { return !p->present() && !p->connected(); });
        if (evictable == peers_.end()) {
            rejections_.report("", "registry full",
                               fnd::format("PVRegistry: %zu peers present, %s is not taken", kMaximumPeers,
                                           peer->name().c_str()));
            return false;
        }
        // The copy matters: removePeer erases the element that *evictable refers to. Passing that
        // element by reference would leave removePeer's own argument dangling while it is still
        // needed for the removal notification.
        removePeer(std::shared_ptr<PVPeer>(*evictable));
    }
    // The announced position is the old size, which is the slot push_back fills. With 3 members,
    // the insertion is announced at {3}.
    std::vector<size_t> at{peers_.size()};
    willChange(fnd::KeyValueChangeKind::Insertion, at, "peers");
    peers_.push_back(peer);
    // The index is rebuilt before didChange, so observers reacting to the change can already look
    // up the new peer.
    rebuildIndex();
    didChange(fnd::KeyValueChangeKind::Insertion, at, "peers");
    fnd::NotificationCenter::defaultCenter().post(
        kPVRegistryPeerAddedNotification, shared_from_this(),
        userInfoFor(peer));
    return true;
}

void PVRegistry::removePeer(const std::shared_ptr<PVPeer>& peer) {
    // The match is by pointer identity, not by ID or name, so other members that share this peer's
    // numeric ID stay.
    auto it = std::find(peers_.begin(), peers_.end(), peer);
    if (it == peers_.end()) return;
    // The position is taken before erase. After erase, every later member moves down one slot,
    // which is why rebuildIndex must follow.
    std::vector<size_t> at{size_t(it - peers_.begin())};
    willChange(fnd::KeyValueChangeKind::Removal, at, "peers");
    peers_.erase(it);
    rebuildIndex();
    didChange(fnd::KeyValueChangeKind::Removal, at, "peers");
    fnd::NotificationCenter::defaultCenter().post(kPVRegistryPeerRemovedNotification, shared_from_this(),
                                                  userInfoFor(peer));
}

std::vector<std::shared_ptr<PVPeer>> PVRegistry::peersWithUniqueNumericID(uint32_t id) const {
    std::vector<std::shared_ptr<PVPeer>> out;
    // Each indexed position is checked against the peer's current ID, so a member whose ID changed
    // since the last rebuild is skipped.
    if (auto it = byID_.find(id); it != byID_.end())
        for (size_t i : it->second)
            if (peers_[i]->numericUniqueID() == id) out.push_back(peers_[i]);
    return out;
}

void PVRegistry::rebuildIndex() {
    byID_.clear();
    byName_.clear();
    hubs_.clear();
    // Positions are appended in ascending order because i only grows, and peerWithName relies on
    // that to stop early. Example: members Synth, Pavirel, Synth give byName_ {Synth: 0, 2;
    // Pavirel: 1} and hubs_ {1}.
    for (size_t i = 0; i < peers_.size(); ++i) {
        const std::string name = peers_[i]->name();
        byID_[peers_[i]->numericUniqueID()].push_back(i);
        byName_[name].push_back(i);
        if (PVNameIsPavirelApp(name)) hubs_.push_back(i);
    }
}

bool PVRegistry::peerAlreadyExists(const std::shared_ptr<PVPeer>& peer) const {
    if (!peer) return false;
    auto it = byID_.find(peer->numericUniqueID());
    // The index answers most calls. The linear search below covers a member whose index entry is
    // stale.
    if (it != byID_.end())
        for (size_t i : it->second)
            if (peers_[i] == peer) return true;
    // A member renamed without memberDidChangeName() is still a member.
    return std::find(peers_.begin(), peers_.end(), peer) != peers_.end();
}

void PVRegistry::setPeers(std::vector<std::shared_ptr<PVPeer>> peers) {
    willChange("peers");
    peers_ = std::move(peers);
    rebuildIndex();
    didChange("peers");
}

std::shared_ptr<PVPeer> PVRegistry::peerWithUniqueNumericID(uint32_t id) const {
    auto it = byID_.find(id);
    if (it == byID_.end()) return nullptr;
    for (size_t i : it->second)
        if (peers_[i]->numericUniqueID() == id) return peers_[i];
    return nullptr;
}

std::shared_ptr<PVPeer> PVRegistry::peerWithName(const std::string& name,
                                                 const std::optional<std::string>& uniqueID) const {
    const bool hubName = PVNameIsPavirelApp(name);
    // The self peer is checked first. It answers any hub name when its own name is a hub name, and
    // otherwise an exact name match whose unique ID matches or was not asked for.
    if (selfPeer_) {
        const std::string selfName = selfPeer_->name();
        if (hubName && PVNameIsPavirelApp(selfName)) return selfPeer_;
        if (selfName == name) {
            if (!uniqueID || fnd::equalIgnoringCaseAndDiacritics(selfPeer_->uniqueID(), *uniqueID))
                return selfPeer_;
        }
    }
    // The earliest member that qualifies: a hub for a hub name, else one of the name.
    std::optional<size_t> best;
    if (hubName && !hubs_.empty()) best = hubs_.front();
    if (auto it = byName_.find(name); it != byName_.end()) {
        for (size_t i : it->second) {
            // Because positions ascend, once one lies past best, no later one can be earlier.
            // Example: hubs_ {1} with "Pavirel" at {1}: position 1 is not past best, so it is
            // checked, and best ends as 1 either way.
            if (best && *best < i) break;
            const auto& p = peers_[i];
            // The name is compared again because an entry can be stale after an unannounced
            // rename.
            if (p->name() == name &&
                (!uniqueID || fnd::equalIgnoringCaseAndDiacritics(p->uniqueID(), *uniqueID))) {
                best = i;
                break;
            }
        }
    }
    return best ? peers_[*best] : nullptr;
}

std::shared_ptr<PVPeer> PVRegistry::peerHavingSameLaunchURLLikePeer(
    const std::shared_ptr<PVPeer>& peer) const {
    if (!peer) return nullptr;
    // A member answers itself. Otherwise the earliest member whose launch URL equals this peer's
    // is returned, comparing the optionals by value; a peer without a URL finds nothing.
    if (peerAlreadyExists(peer)) return peer;
    auto url = peer->nonIAALaunchURL();
    if (!url) return nullptr;
    for (const auto& p : peers_)
        if (p->nonIAALaunchURL() == url) return p;
    return nullptr;
}
