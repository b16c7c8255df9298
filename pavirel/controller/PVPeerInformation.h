#pragma once
// PVPeerInformation — what the controller takes from the message dictionaries other apps
// send it: the hub's CoreMIDI switches, posted notifications, requests and responses for
// the request/response manager and the hub's peer information; and the two decisions
// that follow the connection: whether the app should stop its own CoreMIDI traffic and
// whether the inter-app audio transport panel shows.
//
// What a caller may rely on:
// - Unsigned input is bounded: "postNotification" posts only
//   "PVPortWillLaunchPortNotification", and only from a peer of this device or the
//   controller peer; "peerInfos" is taken only from the controller peer and applied
//   through the peer's own setters (keys it has no setter for are logged and skipped); an
//   "icon" is taken only as a PNG of at most 1 MB and 1024 pixels a side, checked before
//   it is decoded.
// - The CoreMIDI blocks are told only of changes: disabled = the hub's wish AND
//   connected to the hub.
// - Panel evaluations collapse: one, 3 s after the last of several updates.
// Main thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/controller/PVControllerServices.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/KeyValueObservation.h"
#include "platform/foundation/Value.h"

class PVPavirelController;

class PVPeerInformation : public PVControllerMessageDictionaries,
                          public std::enable_shared_from_this<PVPeerInformation> {
  public:
    using BoolBlock = std::function<void(bool)>;
    static constexpr double kPanelDelay = 3.0;
    static constexpr const char* kPortWillLaunchPortNotification = "PVPortWillLaunchPortNotification";

    explicit PVPeerInformation(std::weak_ptr<PVPavirelController> controller);
    ~PVPeerInformation() override;
    // Follows the controller's connection to the hub (call once the controller exists).
    void observeController();

    void didReceiveMessageDictionary(const fnd::Value& dictionary,
                                     const std::shared_ptr<PVPeer>& peer) override;
    void peerInfoDictReceived(const fnd::Array& infos, const std::shared_ptr<PVPeer>& from);
    // A new icon ID for `peer`: the icon is taken from the cache of `from` (the hub), or
    // loaded from it; an equal ID changes nothing.
    void appIconResourceIDReceived(const std::shared_ptr<PVPeer>& peer, uint32_t id,
                                   const std::shared_ptr<PVPeer>& from);

    void setEnableSendingCoreMIDIBlock(BoolBlock b) { enableSending_ = std::move(b); }
    void setEnableReceivingCoreMIDIBlock(BoolBlock b) { enableReceiving_ = std::move(b); }
    void setShowInterAppAudioTransportPanelBlock(BoolBlock b) { showPanel_ = std::move(b); }
    bool shouldDisableCoreMIDISend() const { return disableSend_; }
    bool shouldDisableCoreMIDIReceive() const { return disableReceive_; }
    bool shouldHideInterAppAudioTransportPanel() const { return hidePanel_; }
    void updateShouldDisableCoreMIDISend();
    void updateShouldDisableCoreMIDIReceive();
    void updateShouldHideInterAppAudioTransportPanel();
    void executeUpdateShouldHideInterAppAudioTransportPanel();

    // Watching one property of a peer: at most one block per peer and key path, run on the
    // main queue after each change. Observations belong to the peer object, not its name,
    // so two apps of the same name never share them.
    using ObservationBlock = std::function<void()>;
    void observePeer(const std::shared_ptr<PVPeer>& peer, const std::string& keyPath, ObservationBlock block);
    void removeObservationsOfObject(const std::shared_ptr<PVPeer>& peer, const std::string& keyPath);
    size_t observerCount(const std::shared_ptr<PVPeer>& peer, const std::string& keyPath) const;

  private:
    struct Observation {
        fnd::ObservationToken token;
        std::vector<ObservationBlock> blocks;
    };
    std::map<std::pair<const PVPeer*, std::string>, Observation> observations_;
    void update(bool wish, bool& inForce, const BoolBlock& block);

    std::weak_ptr<PVPavirelController> controller_;
    BoolBlock enableSending_, enableReceiving_, showPanel_;
    bool sendWish_ = false, receiveWish_ = false;
    bool disableSend_ = false, disableReceive_ = false;
    bool hidePanel_ = false, hidePanelDecided_ = false;
    dispatch::Cancellable panelUpdate_;
    fnd::ObservationToken connectedToken_;
};
