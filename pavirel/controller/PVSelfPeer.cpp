/*
 * Makes the self peer, holding the controller weakly and wrapping the bus peer only when one is
 * given.
 */
#include "pavirel/controller/PVSelfPeer.h"

#include "pavirel/databus/DBPeer.h"

std::shared_ptr<PVSelfPeer> PVSelfPeer::make(const std::shared_ptr<DBPeer>& busPeer,
                                             const std::shared_ptr<PVPavirelController>& controller) {
    auto peer = std::make_shared<PVSelfPeer>();
    peer->controller_ = controller;
    if (busPeer) peer->setPeer(busPeer);
    return peer;
}
