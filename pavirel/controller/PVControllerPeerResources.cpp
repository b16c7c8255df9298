/*
 * Holds the controller's image services: a resource host that serves this app's images and a
 * resource manager that loads other peers' images. Both are made lazily on the controller's local
 * endpoint and stay unmade while there is none. Peer image loads run as a PVPeerImageChain that
 * asks for one missing ID at a time and is kept alive only by its pending load. App icons are
 * looked up first in icons the hub handed over, then in the peer's own loaded icon, then in the
 * hub's copy.
 */
#include "pavirel/controller/PVControllerPeerResources.h"

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/resources/PVPeerResourceHost.h"
#include "pavirel/resources/PVPeerResourceManager.h"
#include "pavirel/types/PVPeer.h"
#include "platform/foundation/NotificationCenter.h"

void PVPeerImageChain::run(IDs missing, StartLoad start, std::function<void()> loaded) {
    // The chain is shared so that the pending load's callback can hold it; run keeps no reference
    // after the first step.
    auto chain = std::make_shared<PVPeerImageChain>();
    chain->missing_ = std::move(missing);
    chain->start_ = std::move(start);
    chain->loaded_ = std::move(loaded);
    chain->step(false, false);
}

void PVPeerImageChain::step(bool imageArrived, bool failed) {
    // A failed load stops the chain: nothing more is asked and `loaded` is not called.
    if (failed) return;
    if (imageArrived && loaded_) loaded_();
    // IDs already requested are dropped from what is still missing, so an ID is asked at most
    // once, even when its load arrived but it still reads as missing. Example: missing {7, 1, 5}
    // asks for 1, then 5, then 7, each as the previous load finishes.
    std::set<uint32_t> ids = missing_();
    for (uint32_t id : requested_) ids.erase(id);
    if (ids.empty()) return;
    // The app icon goes first when it is missing; otherwise the smallest ID goes first, since
    // std::set is ordered.
    const uint32_t id = ids.count(kAppIconID) ? kAppIconID : *ids.begin();
    requested_.insert(id);
    // The pending load holds the chain; nothing else does.
    start_(id, [self = shared_from_this()](bool failedLoad) { self->step(!failedLoad, failedLoad); });
}

PVControllerPeerResources::~PVControllerPeerResources() = default;

PVPeerResourceManager* PVControllerPeerResources::manager() {
    // Made on the first call that finds a live controller with a local endpoint; until then every
    // call returns null and tries again.
    if (!manager_) {
        auto c = controller_.lock();
        if (!c || !c->localEndpoint()) return nullptr;
        manager_ = PVPeerResourceManager::make(c->localEndpoint());
    }
    return manager_.get();
}

std::shared_ptr<PVPeerImageResources> PVControllerPeerResources::peerImageResources() {
    // Called for its side effect of making the manager; the result may still be null.
    manager();
    return manager_;
}

PVPeerResourceHost* PVControllerPeerResources::host() const {
    if (!host_) {
        auto c = controller_.lock();
        if (!c || !c->localEndpoint()) return nullptr;
        host_ = PVPeerResourceHost::make(c->localEndpoint());
    }
    return host_.get();
}

bool PVControllerPeerResources::hasImageResource(uint32_t id, const std::shared_ptr<PVPeer>& peer) {
    auto* m = manager();
    return m && m->imageResourceWithID(id, peer) != nullptr;
}

void PVControllerPeerResources::loadPeerIcon(const std::shared_ptr<PVPeer>& peer, Completion completion) {
    // AUX peers name their own icon ID; other peers use the fixed app icon ID. The load gets no
    // retries.
    startLoadOfResource(peer->isAUXPeer() ? peer->appIconResourceID() : kAppIconResourceID, peer, 0,
                        std::move(completion));
}

void PVControllerPeerResources::startLoadOfResource(uint32_t id, const std::shared_ptr<PVPeer>& peer,
                                                    int32_t retries, Completion completion) {
    auto* m = manager();
    // Without a manager the completion runs at once with an error, and no load starts.
    if (!m) {
        if (completion) completion(fnd::Error("PVPeerResourceManager", 0, "No endpoint"));
        return;
    }
    m->startLoadOfResourceWithID(
        id, peer,
        [completion](ui::ImagePtr, const std::optional<fnd::Error>& error) {
            if (completion) completion(error);
        },
        retries);
}

std::shared_ptr<const ui::Image> PVControllerPeerResources::appIconOfPeer(
    const std::shared_ptr<PVPeer>& peer) {
    if (!peer) return nullptr;
    // The weak pointer must lock to this same peer, so an entry left by a destroyed peer whose
    // address was reused is ignored.
    if (auto it = delivered_.find(peer.get()); it != delivered_.end() && it->second.first.lock() == peer)
        return it->second.second;
    auto* m = manager();
    if (!m) return nullptr;
    if (auto own =
            m->imageResourceWithID(peer->isAUXPeer() ? peer->appIconResourceID() : kAppIconResourceID, peer))
        return own;
    auto c = controller_.lock();
    auto hub = c ? c->controllerPeer() : nullptr;
    // Falls back to the hub's copy of the peer's icon only when a hub is known, the peer is not
    // the hub itself and the icon ID is non-zero.
    if (!hub || hub == peer || !peer->appIconResourceID()) return nullptr;
    return m->imageResourceWithID(peer->appIconResourceID(), hub);
}

void PVControllerPeerResources::setAppIconOfPeer(const std::shared_ptr<PVPeer>& peer,
                                                 std::shared_ptr<const ui::Image> icon) {
    if (!peer) return;
    // Entries of destroyed peers are pruned on each change; a null icon removes the peer's entry.
    std::erase_if(delivered_, [](const auto& entry) { return entry.second.first.expired(); });
    if (icon)
        delivered_[peer.get()] = {peer, std::move(icon)};
    else
        delivered_.erase(peer.get());
}

void PVControllerPeerResources::iconOfPeerDidChange(const std::shared_ptr<PVPeer>& peer) {
    auto c = controller_.lock();
    if (!c) return;
    // The order runs as follows: the peer's attributes are reported, the peer announces its icon,
    // the notice is posted, and only then are the graph's sources and destinations refreshed.
    c->reportPeerAttributesChanged(peer);
    peer->iconLoaded();
    // The peer itself for the listener; its name, as before, for those that read values.
    fnd::Dictionary info;
    info.set("peer", fnd::Value(peer->name()));
    info.setObject("peer", peer);
    fnd::NotificationCenter::defaultCenter().post(kPVPavirelControllerDidLoadPeerIconNotification, c, info);
    c->graph().updateSourcesAndDestinationsRecursive();
}

std::set<uint32_t> PVControllerPeerResources::allResourcesToLoadForPeer(const std::shared_ptr<PVPeer>& peer) {
    std::set<uint32_t> ids;
    // Trigger image IDs are all included, loaded or not. Port icons are included only when
    // non-zero and not yet held by the manager, or every non-zero one when there is no manager.
    for (const auto& t : peer->remoteTriggers())
        for (uint32_t id : t->remoteResourceIDsToLoad()) ids.insert(id);
    for (const auto& t : peer->triggers())
        for (uint32_t id : t->remoteResourceIDsToLoad()) ids.insert(id);
    auto* m = manager();
    for (const auto* list :
         {&peer->audioReceiverPorts(), &peer->audioFilterPorts(), &peer->audioSenderPorts()})
        for (const auto& p : *list)
            if (p->iconID() != 0 && (!m || !m->imageResourceWithID(p->iconID(), peer)))
                ids.insert(p->iconID());
    return ids;
}

void PVControllerPeerResources::requestPeerImageResources(const std::shared_ptr<PVPeer>& peer) {
    // Only peers on the bus are loaded from.
    if (!peer || !peer->busPeer()) return;
    std::weak_ptr<PVPeer> weakPeer = peer;
    std::weak_ptr<PVPavirelController> weak = controller_;
    // The lambdas hold the peer and the controller weakly. Once either is gone, `missing` answers
    // an empty set and a started load reports failure, so the chain ends.
    PVPeerImageChain::run(
        [this, weak, weakPeer] {
            auto p = weakPeer.lock();
            return p && weak.lock() ? allResourcesToLoadForPeer(p) : std::set<uint32_t>{};
        },
        [this, weak, weakPeer](uint32_t id, PVPeerImageChain::Done done) {
            auto p = weakPeer.lock();
            if (!p || !weak.lock()) return done(true);
            // Each image is retried without limit; the chain moves on only when that load ends,
            // and an error ends the chain.
            startLoadOfResource(id, p, kRetriesForever,
                                [done](const std::optional<fnd::Error>& error) { done(error.has_value()); });
        },
        [weak, weakPeer] {
            auto c = weak.lock();
            auto p = weakPeer.lock();
            if (c && p) c->reportPeerAttributesChanged(p);
        });
}

void PVControllerPeerResources::addImageResource(const PVPortImage& image) {
    // Without a host, as when there is no endpoint yet, adding or removing an image does nothing.
    if (auto* h = host()) h->addImageResource(image);
}

void PVControllerPeerResources::removeImageResource(const PVPortImage& image) {
    if (auto* h = host()) h->removeImageResource(image);
}

PVPortResourceHost* PVControllerPeerResources::resourceHost() {
    return host();
}

uint32_t PVControllerPeerResources::appIconResourceID() const {
    auto* h = host();
    // Falls back to the fixed app icon ID while no host can be made.
    return h ? h->contentBasedResourceIDOfAppIcon() : kAppIconResourceID;
}

void PVControllerPeerResources::cancelAll() {
    // Only cancels the loads of a manager already made; it does not make one.
    if (manager_) manager_->cancelAll();
}
