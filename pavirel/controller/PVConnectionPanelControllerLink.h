#pragma once
// PVConnectionPanelControllerLink — the Pavirel controller as its connection panel sees it.
// Holds the controller weakly: once it is gone the link answers "not connected" and
// nothing, and asks for nothing. Main thread only.

#include <memory>

#include "pavirel/controller/PVConnectionPanelController.h"

class PVPavirelController;

class PVConnectionPanelControllerLink : public PVConnectionPanelController {
  public:
    explicit PVConnectionPanelControllerLink(const std::shared_ptr<PVPavirelController>& controller)
        : controller_(controller), sender_(controller.get()) {}

    const void* notificationSender() const override { return sender_; }
    bool pavirelConnected() const override;
    bool hideConnectionPanel() const override;
    fnd::ObservationToken observeHideConnectionPanel(std::function<void()> changed) override;
    bool launchPeersOverPavirel() const override;
    std::vector<std::shared_ptr<PVPeer>> connectedPeers() const override;
    std::vector<std::shared_ptr<PVPort>> connectedPorts() const override;
    std::shared_ptr<PVPeer> controllerPeer() const override;
    std::shared_ptr<PVPeer> selfPeer() const override;
    std::vector<std::shared_ptr<PVPeerTrigger>> pavirelTriggersForPeer(
        const std::shared_ptr<PVPeer>& peer) const override;
    ui::ImagePtr iconOfPeer(const std::shared_ptr<PVPeer>& peer) const override;
    void activatePeer(const std::shared_ptr<PVPeer>& peer) override;
    void activatePeerThroughPavirel(const std::shared_ptr<PVPeer>& peer) override;

  private:
    std::weak_ptr<PVPavirelController> controller_;
    const void* sender_;
};
