#pragma once
// PVSelfPeer — this app as a peer of the bus, so that everything that walks a peer's ports
// (metadata, the graph, the panel, messages to every peer) treats it like any other app.
// It wraps the endpoint's loopback peer and shows the controller's own port lists.
//
// What a caller may rely on:
// - The six port lists are the controller's (intermediate ports included): the controller
//   stores each list here inside its own add, remove and sort, so a change is visible here
//   at once and announced under the list's key ("audioSenderPorts", ...).
// - Nothing else changes them: setPorts() and metadata updates leave them as they are.
// - The controller is held weakly.
// Main thread.

#include <memory>

#include "pavirel/types/PVPeer.h"

class DBPeer;
class PVPavirelController;

class PVSelfPeer : public PVPeer {
  public:
    static std::shared_ptr<PVSelfPeer> make(const std::shared_ptr<DBPeer>& busPeer,
                                            const std::shared_ptr<PVPavirelController>& controller);

    std::shared_ptr<PVPavirelController> pavirelController() const { return controller_.lock(); }
    void setPavirelController(const std::shared_ptr<PVPavirelController>& c) { controller_ = c; }

    // YES when the other peer offers remote control (capability value 2).
    bool peerIsRemoteControlPeer(const PVPeer& peer) const { return (peer.capabilities() & 2) != 0; }

    // Called by the controller's port lists only.
    void controllerListDidChange(PVPortType type, const std::vector<std::shared_ptr<PVPort>>& list) {
        storeOwnedPortList(type, list);
    }

  protected:
    bool portListsOwnedElsewhere() const override { return true; }

  private:
    std::weak_ptr<PVPavirelController> controller_;
};
