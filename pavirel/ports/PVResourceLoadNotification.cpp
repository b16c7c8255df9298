/*
 * Posts the peer-resource-loaded notification and observes it. The observer holds its token from
 * construction to destruction and passes on only well-formed notifications.
 */
#include "pavirel/ports/PVResourceLoadNotification.h"

#include "pavirel/ports/PVPortPeer.h"

void PVPostResourceLoaded(const std::shared_ptr<PVPortPeer>& peer, uint32_t resourceID) {
    fnd::Dictionary info;
    info.set("resourceID", fnd::Value(uint64_t(resourceID)));
    if (peer) info.set("peer", fnd::Value(peer->name()));
    // The peer is stored again under the same key, this time as an object, after its name value.
    info.setObject("peer", peer);
    fnd::NotificationCenter::defaultCenter().post(kPVPeerResourceManagerDidLoadResourceNotification,
                                                  std::static_pointer_cast<fnd::Object>(peer), std::move(info));
}

PVResourceLoadObserver::PVResourceLoadObserver(std::function<void(const PVPortPeer*, uint32_t)> onLoad) {
    token_ = fnd::NotificationCenter::defaultCenter().addObserver(
        kPVPeerResourceManagerDidLoadResourceNotification, nullptr,
        [onLoad = std::move(onLoad)](const fnd::Notification& n) {
            // A notification stops here if its object is not a port peer, or if its resource ID is
            // missing or not an integer. Otherwise the ID is cut to 32 bits.
            const auto* peer = dynamic_cast<const PVPortPeer*>(n.objectRef.get());
            const fnd::Value* id = n.userInfo.find("resourceID");
            if (!peer || !id || !id->isInteger()) return;
            onLoad(peer, uint32_t(id->integerValue()));
        });
}

PVResourceLoadObserver::~PVResourceLoadObserver() { fnd::NotificationCenter::defaultCenter().removeObserver(token_); }
