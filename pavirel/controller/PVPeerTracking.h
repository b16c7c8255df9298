#pragma once
// PVPeerTracking — the other apps on the bus as the controller follows them: peers coming
// and going, the controller peer (normally the hub) and what its metadata switches, the
// peers' list and trigger changes, the app's own trigger changes, and the hosting status
// the hub is told about.
//
// What a caller may rely on:
// - A peer is announced ("PVPeerAppearedNotification") once while it stays (state bit 2),
//   and only after its icon has loaded; a peer that reappears within discovery's grace
//   keeps its PVPeer object (found by name and unique ID, by launch URL, or, on this
//   device, by name). A peer discovery gives up is forgotten (unless it is in the
//   connection graph). A peer without metadata is logged ("Peer %@ has no metadata -
//   ignoring", at most once per peer and interval) and ignored.
// - A bus peer is never taken for this app's own peer, whatever its name, unique ID or
//   launch URL: this app is only its loopback peer.
// - The controller's "peers" is announced when a peer joins the registry with its icon
//   already held, else when its icon load has ended, and on every removal from the
//   registry; the lists of a removed peer are no longer followed.
// - A failed icon load is retried at most kIconRetries times, and not for a peer that left.
// - `pavirelAppRunning` follows a hub on this device while no controller peer is set, and
//   clears with the controller peer.
// - Peer attribute reports are coalesced per peer (0.01 s).
// - The hosting status for the hub is read and sent on the main queue, whatever thread
//   posted the source's notification.
// Main thread.

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "pavirel/util/PVRejectionLog.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/KeyValueObservation.h"
#include "platform/foundation/NotificationCenter.h"

class DBPeer;
class PVPavirelController;
class PVPeer;
class PVPort;

// What the controller reads of a hosted audio-unit source in its connected/disconnected
// notifications (the notification's object).
class PVHostedAudioUnitSourceStatus {
  public:
    virtual ~PVHostedAudioUnitSourceStatus() = default;
    virtual std::shared_ptr<PVPort> hostedPort() const = 0;
    virtual bool hasAudioUnitInstance() const = 0;
};

class PVPeerTracking {
  public:
    static constexpr double kAttributesReportDelay = 0.01;
    static constexpr int32_t kIconRetries = 6;
    explicit PVPeerTracking(PVPavirelController& controller) : c_(controller) {}
    ~PVPeerTracking();

    void peerDidAppearNotification(const std::shared_ptr<DBPeer>& busPeer);
    void peerDidDisappearNotification(const std::shared_ptr<DBPeer>& busPeer);
    void peerDidAppear(const std::shared_ptr<PVPeer>& peer);
    void peerDidDisappear(const std::shared_ptr<PVPeer>& peer);
    // Another app said it is ending: it is gone at once, before discovery notices.
    void peerWillTerminate(const std::shared_ptr<PVPeer>& peer);
    // This app is ending: every known app hears "PVPeerWillTerminate" with its name and ID.
    void tellPeersThisAppWillTerminate();
    void announce(const std::shared_ptr<PVPeer>& peer);
    bool isInitializing(const std::shared_ptr<PVPeer>& peer) const { return initializing_.count(peer) != 0; }

    void observePeerLists(const std::shared_ptr<PVPeer>& peer);
    void stopObservingPeerLists(const PVPeer* peer);
    void stopObservingAllPeers();
    void peerRegistryAddedPeer(const fnd::Notification& notification);
    void peerRegistryRemovedPeer(const fnd::Notification& notification);

    // The controller has taken `peer` as its controller peer: its metadata is followed (the
    // old one's no longer), and the app's ports learn the hub's generation.
    void controllerPeerDidChange(const std::shared_ptr<PVPeer>& peer);
    void controllerPeerMetadataDidChange();

    void reportPeerAttributesChanged(const std::shared_ptr<PVPeer>& peer);
    void triggerAttributeChanged(const fnd::Notification& notification);
    void iaaHostStatusUpdate(const fnd::Notification& notification);
    void sendIAAHostStatus(const PVHostedAudioUnitSourceStatus& source);

    // The PVPeer a bus peer stands for, through its user info.
    static PVPeer* peerOfBusPeer(const DBPeer& busPeer);

  private:
    // `text` then `description` in Developer Mode, at most once per app name and `what` per
    // interval (PVRejectionLog), so apps that keep coming and going stay a few lines.
    void logPeerLine(const std::string& name, const char* what, const char* text, const std::string& description);

    PVPavirelController& c_;
    std::set<std::shared_ptr<PVPeer>> initializing_;
    std::set<std::shared_ptr<PVPeer>> remoteControlPeers_;
    std::map<const PVPeer*, std::vector<fnd::ObservationToken>> listObservations_;
    std::map<const PVPeer*, dispatch::Cancellable> attributeReports_;
    fnd::ObservationToken controllerMetadata_;
    PVRejectionLog rejections_;
    PVRejectionLog peerLines_;
};
