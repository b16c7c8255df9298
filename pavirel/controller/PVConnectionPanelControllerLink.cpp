/*
 * Answers each of the connection panel's questions by locking the weakly held Pavirel controller
 * anew on every call. When the lock fails, queries answer false, null or an empty list, and the
 * two activate calls do nothing. Peer and port lists come from the controller's graph, and icons
 * come from its resources.
 */
#include "pavirel/controller/PVConnectionPanelControllerLink.h"

#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVPeerTrigger.h"

bool PVConnectionPanelControllerLink::pavirelConnected() const {
    auto c = controller_.lock();
    return c && c->pavirelConnected();
}

bool PVConnectionPanelControllerLink::hideConnectionPanel() const {
    auto c = controller_.lock();
    return c && c->hideConnectionPanel();
}

fnd::ObservationToken PVConnectionPanelControllerLink::observeHideConnectionPanel(
    std::function<void()> changed) {
    auto c = controller_.lock();
    // Without a controller the token is null and `changed` is never called.
    if (!c) return nullptr;
    // The change record is dropped: `changed` runs with no arguments, once per change the
    // controller reports for "hideConnectionPanel".
    return c->observe("hideConnectionPanel", fnd::ObservingOptions::None,
                      [changed = std::move(changed)](const auto&) { changed(); });
}

bool PVConnectionPanelControllerLink::launchPeersOverPavirel() const {
    auto c = controller_.lock();
    return c && c->launchPeersOverPavirel();
}

std::vector<std::shared_ptr<PVPeer>> PVConnectionPanelControllerLink::connectedPeers() const {
    auto c = controller_.lock();
    // The graph is read at the time of the call, so the returned list is a snapshot of the
    // connected peers at that moment.
    return c ? c->graph().connectedPeers() : std::vector<std::shared_ptr<PVPeer>>{};
}

std::vector<std::shared_ptr<PVPort>> PVConnectionPanelControllerLink::connectedPorts() const {
    auto c = controller_.lock();
    return c ? c->graph().connectedPorts() : std::vector<std::shared_ptr<PVPort>>{};
}

std::shared_ptr<PVPeer> PVConnectionPanelControllerLink::controllerPeer() const {
    auto c = controller_.lock();
    return c ? c->controllerPeer() : nullptr;
}

std::shared_ptr<PVPeer> PVConnectionPanelControllerLink::selfPeer() const {
    auto c = controller_.lock();
    return c ? c->selfPeer() : nullptr;
}

std::vector<std::shared_ptr<PVPeerTrigger>> PVConnectionPanelControllerLink::pavirelTriggersForPeer(
    const std::shared_ptr<PVPeer>& peer) const {
    auto c = controller_.lock();
    return c ? c->pavirelTriggersForPeer(peer) : std::vector<std::shared_ptr<PVPeerTrigger>>{};
}

ui::ImagePtr PVConnectionPanelControllerLink::iconOfPeer(const std::shared_ptr<PVPeer>& peer) const {
    auto c = controller_.lock();
    // The icon comes from the controller's resources, not from the controller itself; it is null
    // while no icon is known or when there is no controller.
    return c ? c->resources().appIconOfPeer(peer) : nullptr;
}

void PVConnectionPanelControllerLink::activatePeer(const std::shared_ptr<PVPeer>& peer) {
    if (auto c = controller_.lock()) c->activatePeer(peer);
}

void PVConnectionPanelControllerLink::activatePeerThroughPavirel(const std::shared_ptr<PVPeer>& peer) {
    // This is the same controller call as activatePeer, with extra arguments that the interface
    // documents as no delay and going through the hub first.
    if (auto c = controller_.lock()) c->activatePeer(peer, 0, nullptr, true);
}
