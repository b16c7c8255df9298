#pragma once
// PVConnectionPanelController — what the connection panel reads of the Pavirel controller
// and the few things it asks of it. The panel knows the controller only through this, so
// tests hand it a fake; PVConnectionPanelControllerLink is the real controller's side.
//
// The controller posts "PVConnectionsChangedNotification", "PVPeerAttributesChangedNotification"
// and "PVPavirelControllerDidLoadPeerIconNotification" on the default centre with
// `notificationSender()` as object, on the main thread. Main thread only.

#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/ui/Image.h"

class PVPeer;
class PVPeerTrigger;
class PVPort;

class PVConnectionPanelController {
  public:
    virtual ~PVConnectionPanelController() = default;

    // The object of the controller's notifications.
    virtual const void* notificationSender() const = 0;
    virtual bool pavirelConnected() const = 0;
    // The hub's wish that panels stay hidden.
    virtual bool hideConnectionPanel() const = 0;
    // Calls `changed` after every change of hideConnectionPanel() until the token is removed.
    virtual fnd::ObservationToken observeHideConnectionPanel(std::function<void()> changed) = 0;
    virtual bool launchPeersOverPavirel() const = 0;
    virtual std::vector<std::shared_ptr<PVPeer>> connectedPeers() const = 0;
    virtual std::vector<std::shared_ptr<PVPort>> connectedPorts() const = 0;
    // The hub, normally; null without one.
    virtual std::shared_ptr<PVPeer> controllerPeer() const = 0;
    virtual std::shared_ptr<PVPeer> selfPeer() const = 0;
    // The triggers the hub offers this app for `peer`.
    virtual std::vector<std::shared_ptr<PVPeerTrigger>> pavirelTriggersForPeer(
        const std::shared_ptr<PVPeer>& peer) const = 0;
    // The app's icon as far as it is known (null while none is).
    virtual ui::ImagePtr iconOfPeer(const std::shared_ptr<PVPeer>& peer) const = 0;
    // Brings the app to the front directly, or through the hub (no delay, hub first).
    virtual void activatePeer(const std::shared_ptr<PVPeer>& peer) = 0;
    virtual void activatePeerThroughPavirel(const std::shared_ptr<PVPeer>& peer) = 0;
};
