/*
 * Follows the other apps on the bus for the controller. Discovery callbacks map each DBPeer to a
 * PVPeer through the bus peer's user info, reuse a known PVPeer when one matches, add it to the
 * registry, and announce it once its icon is held or its load has ended. Registry add and remove
 * notifications start and stop observations of each peer's port and trigger lists; these feed
 * attribute reports, coalesced per peer on the main queue. The controller peer's metadata is
 * observed on its own and copied into the controller's settings, and trigger changes and hosted
 * audio-unit status are turned into messages. Deferred blocks hold the controller weakly and
 * return if it is gone.
 */
#include "pavirel/controller/PVPeerTracking.h"

#include <algorithm>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVIAALaunchURLManager.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/PVPortLists.h"
#include "pavirel/controller/PVSelfPeer.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/ports/PVPort.h"
#include "pavirel/triggers/PVAnimatedTrigger.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/PVUTLogger.h"
#include "pavirel/util/PVUtilities.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

namespace {

// The seven PVPeer key paths followed for each peer. A change to any of them requests the peer's
// images and reports its attributes.
constexpr const char* kPeerListKeys[] = {
    "audioReceiverPorts", "audioSenderPorts", "audioFilterPorts", "MIDIReceiverPorts",
    "MIDISenderPorts",    "MIDIFilterPorts",  "triggers"};
// State bit set by announce and cleared by peerDidDisappear, so the appearance is posted once per
// stay.
constexpr PVPeerStateFlags kAnnounced = 0x2;

// Recovers the owning shared_ptr from a raw pointer through shared_from_this, so the peer must
// already be owned by a shared_ptr. A null pointer gives null.
std::shared_ptr<PVPeer> shared(PVPeer* peer) {
    return peer ? std::static_pointer_cast<PVPeer>(peer->shared_from_this()) : nullptr;
}

// A metadata flag: the bool value of the text the value holds (string or UTF-8 data).
std::optional<bool> metadataFlag(const fnd::Dictionary& metadata, const char* key) {
    const fnd::Value* v = metadata.find(key);
    // An absent key gives nullopt, and the caller then leaves the matching setting as it is.
    if (!v) return std::nullopt;
    // Data is read as text and converted by the same boolValue as a string.
    if (v->isData()) return fnd::Value(std::string(v->data().begin(), v->data().end())).boolValue();
    return v->boolValue();
}

// A hub on this device: a name PVNameIsPavirelApp accepts and a local bus peer.
bool isLocalHub(const PVPeer& peer) {
    return PVNameIsPavirelApp(peer.name()) && peer.type() == DBPeerTypeLocal;
}

}  // namespace

// The observation blocks and pending reports capture `this`, so they are all stopped before it
// goes.
PVPeerTracking::~PVPeerTracking() {
    stopObservingAllPeers();
}

// The user info is a raw PVPeer pointer set in peerDidAppearNotification. It owns nothing and is
// null when no PVPeer is attached.
PVPeer* PVPeerTracking::peerOfBusPeer(const DBPeer& busPeer) {
    return static_cast<PVPeer*>(const_cast<void*>(busPeer.userInfo()));
}

void PVPeerTracking::logPeerLine(const std::string& name, const char* what, const char* text,
                                 const std::string& description) {
    if (PVDebugLevelIsAtMost(1)) return;  // PVLog's gate: nothing to write
    // `admit` yields a line only the first time a name and `what` pair comes up within the
    // interval, so repeats are dropped.
    if (auto line = peerLines_.admit(name, what, text + description))
        PVLogMessage(1, *line);
}

void PVPeerTracking::peerDidAppearNotification(const std::shared_ptr<DBPeer>& busPeer) {
    if (!busPeer) return;
    auto& registry = *c_.peerRegistry();
    std::shared_ptr<PVPeer> peer = shared(peerOfBusPeer(*busPeer));
    // No PVPeer is attached yet, so this bus peer object is seen for the first time.
    if (!peer) {
        // A bus peer found by discovery is another app: this app is its loopback peer only,
        // so a name, unique ID or launch URL equal to this app's never makes it the self peer
        // (a second instance, or a peer posing as this app).
        const std::shared_ptr<PVPeer> self = registry.selfPeer();
        auto other = [&](std::shared_ptr<PVPeer> p) { return p == self ? nullptr : p; };
        // Matching order: first name and unique ID, then the launch URL of a PVPeer built from the
        // bus peer, then, for a local bus peer only, the name alone. Each lookup passes through
        // `other`, so the self peer is never the match.
        std::shared_ptr<PVPeer> known = other(registry.peerWithName(busPeer->name(), busPeer->uniqueID()));
        std::shared_ptr<PVPeer> fresh;
        if (!known) {
            fresh = PVPeer::peerWithDBPeer(busPeer);
            known = other(registry.peerHavingSameLaunchURLLikePeer(fresh));
            // A peer matched by launch URL takes the bus peer's current name.
            if (known && known != fresh) known->setName(fresh->name());
            if (!known && busPeer->type() == DBPeerTypeLocal)
                known = other(registry.peerWithName(busPeer->name(), std::nullopt));
        }
        // The existing PVPeer is attached to the new bus peer. The registry is told its name may
        // have changed, since the match may have been by launch URL.
        if (known) {
            logPeerLine(busPeer->name(), "known", "Found known peer ", known->description());
            busPeer->setUserInfo(known.get());
            known->setPeer(busPeer);
            registry.memberDidChangeName();
            peer = known;
        } else {
            // A protocol version of 0 means the metadata gave none. The bus peer is reported
            // through the rejection log and left without user info, so its next appearance is
            // judged again.
            if (fresh->pavirelProtocolVersion() == 0) {
                rejections_.report(busPeer->description(), "no metadata",
                                          fnd::format("Peer %s has no metadata - ignoring",
                                                      busPeer->description().c_str()));
                return;
            }
            logPeerLine(busPeer->name(), "new", "Saw new peer ", fresh->description());
            busPeer->setUserInfo(fresh.get());
            // Stays in `initializing_` until announced; isInitializing reads this.
            initializing_.insert(fresh);
            peer = fresh;
        }
    }
    // The controller's "peers" hears of a peer with its icon: at once when the icon is
    // already held, else once its load has ended (the registry holds the peer meanwhile).
    const bool added = !registry.peerAlreadyExists(peer);
    const bool iconHeld = c_.resources().hasImageResource(PVControllerResources::kAppIconResourceID, peer);
    // The "peers" change brackets addPeer only when the icon is already held. Otherwise it is sent
    // from the icon load's completion, so observers never see a member without its icon.
    if (added && iconHeld) c_.willChange("peers");
    const bool taken = registry.addPeer(peer);
    if (added && iconHeld) c_.didChange("peers");
    // When the registry refuses the peer, the user info and initializing entry are undone, so the
    // bus peer starts fresh next time.
    if (!taken) {
        busPeer->setUserInfo(nullptr);
        initializing_.erase(peer);
        return;
    }
    if (iconHeld) {
        initializing_.erase(peer);
        announce(peer);
        peerDidAppear(peer);
        c_.resources().requestPeerImageResources(peer);
        return;
    }
    // The completion holds the peer strongly until the load ends and the controller weakly,
    // returning if the controller has gone.
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    c_.resources().loadPeerIcon(peer, [this, weak, peer, added](const std::optional<fnd::Error>& error) {
        if (!weak.lock()) return;
        // Only a newly added peer causes a "peers" change here, mirroring the bracket above.
        if (added) {
            c_.willChange("peers");
            c_.didChange("peers");
        }
        initializing_.erase(peer);
        announce(peer);
        peerDidAppear(peer);
        // A failed load still announces the peer, without its icon. The icon is then reloaded with
        // 3 retries for remote control or kIconRetries (6) otherwise, and the icon change is
        // reported only if that load succeeds.
        if (error) {
            rejections_.report(peer->description(), "icon error",
                               fnd::format("Error loading icon for peer: %s", error->description().c_str()));
            c_.resources().startLoadOfResource(PVControllerResources::kAppIconResourceID, peer,
                                               c_.isRemoteControl() ? 3 : kIconRetries,
                                               [this, weak, peer](const std::optional<fnd::Error>& e) {
                                                   if (weak.lock() && !e)
                                                       c_.resources().iconOfPeerDidChange(peer);
                                               });
        } else {
            c_.resources().iconOfPeerDidChange(peer);
        }
        // Both paths request the peer's other images after its icon.
        c_.resources().requestPeerImageResources(peer);
    });
}

void PVPeerTracking::announce(const std::shared_ptr<PVPeer>& peer) {
    // Returns at once if the peer is already announced, so repeated calls post one notification
    // per stay.
    if (peer->state() & kAnnounced) return;
    peer->setState(peer->state() | kAnnounced);
    PVPostPeerNotification(kPVPeerAppearedNotification, &c_, peer);
}

void PVPeerTracking::peerDidAppear(const std::shared_ptr<PVPeer>& peer) {
    // With no controller peer set, a hub on this device appearing marks the hub app as running.
    if (!c_.controllerPeer() && isLocalHub(*peer)) c_.setPavirelAppRunning(true);
    c_.graph().updateSourcesAndDestinationsRecursive();
    // Peers with capability bit value 2 are kept in remoteControlPeers_ until the peer is
    // forgotten.
    if (peer->capabilities() & 2) remoteControlPeers_.insert(peer);
}

void PVPeerTracking::peerDidDisappearNotification(const std::shared_ptr<DBPeer>& busPeer) {
    if (!busPeer) return;
    auto peer = shared(peerOfBusPeer(*busPeer));
    if (!peer) return;
    peerDidDisappear(peer);
    // Discovery has given the peer up (after its grace): forget it, so nothing of a departed
    // peer — observations, pending reports, its place in the registry — outlives it. A peer
    // still in the connection graph stays until a graph without it arrives.
    if (peer->connected() || peer == c_.selfPeer()) return;
    busPeer->setUserInfo(nullptr);
    // Cancels a pending attribute report so nothing is posted for a peer that is gone.
    if (auto it = attributeReports_.find(peer.get()); it != attributeReports_.end()) {
        it->second.cancel();
        attributeReports_.erase(it);
    }
    initializing_.erase(peer);
    remoteControlPeers_.erase(peer);
    // The registry's removal notice stops the observation of its lists (peerRegistryRemovedPeer).
    if (auto registry = c_.peerRegistry()) registry->removePeer(peer);
    stopObservingPeerLists(peer.get());  // also when the registry no longer held it
}

void PVPeerTracking::peerWillTerminate(const std::shared_ptr<PVPeer>& peer) {
    if (!peer) return;
    // Treated as gone at once. Its bus peer is marked absent, and the controller re-evaluates its
    // port connections.
    PVLog(1, "Peer %s will terminate", peer->name().c_str());
    peerDidDisappear(peer);
    if (auto bus = peer->busPeer()) bus->setPresent(false);
    c_.respondToPortConnectionChange();
}

// Does nothing without a self peer or registry. Otherwise it sends the message to every registry
// member other than the self peer.
void PVPeerTracking::tellPeersThisAppWillTerminate() {
    auto self = c_.selfPeer();
    if (!self || !c_.peerRegistry()) return;
    for (const auto& p : c_.peerRegistry()->peers())
        if (p && p != self) p->sendPeerWillTerminateMessage(self, nullptr);
}

void PVPeerTracking::peerDidDisappear(const std::shared_ptr<PVPeer>& peer) {
    // Clearing the bit lets a later appearance announce the peer again.
    peer->setState(peer->state() & ~kAnnounced);
    // Losing the controller peer clears it and applies an empty graph. It also clears the
    // inter-app audio launch URL, marks the hub app as not running and leaves any active session.
    if (peer == c_.controllerPeer()) {
        c_.setControllerPeer(nullptr);
        c_.graph().applyEmptyGraph();
        if (auto m = c_.iaaLaunchURLManager()) m->setIAALaunchURL(std::nullopt, peer);
        c_.setPavirelAppRunning(false);
        if (c_.memberOfActivePavirelSession()) c_.setMemberOfActivePavirelSession(false);
    } else if (!c_.controllerPeer() && isLocalHub(*peer)) {
        c_.setPavirelAppRunning(false);
    }
    // Posted on every call, whether or not the peer had been announced.
    PVPostPeerNotification(kPVPeerDisappearedNotification, &c_, peer);
}

void PVPeerTracking::observePeerLists(const std::shared_ptr<PVPeer>& peer) {
    // Each peer object is followed at most once, keyed by its address, with one token per list
    // key.
    if (!peer || listObservations_.count(peer.get())) return;
    auto& tokens = listObservations_[peer.get()];
    // The blocks hold the peer weakly, so following a peer never keeps it alive.
    std::weak_ptr<PVPeer> weakPeer = peer;
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    for (const char* key : kPeerListKeys)
        tokens.push_back(peer->observe(key, fnd::ObservingOptions::None, [this, weak, weakPeer](const auto&) {
            auto p = weakPeer.lock();
            if (!p || !weak.lock()) return;
            c_.resources().requestPeerImageResources(p);
            reportPeerAttributesChanged(p);
        }));
}

void PVPeerTracking::stopObservingPeerLists(const PVPeer* peer) {
    auto it = listObservations_.find(peer);
    if (it == listObservations_.end()) return;
    // The tokens are invalidated before the entry is erased, so no block runs afterwards.
    for (auto& t : it->second) t->invalidate();
    listObservations_.erase(it);
}

// Ends every list observation, the controller-metadata observation and all pending attribute
// reports.
void PVPeerTracking::stopObservingAllPeers() {
    for (auto& [peer, tokens] : listObservations_)
        for (auto& t : tokens) t->invalidate();
    listObservations_.clear();
    if (controllerMetadata_) controllerMetadata_->invalidate();
    for (auto& [peer, report] : attributeReports_) report.cancel();
    attributeReports_.clear();
}

void PVPeerTracking::peerRegistryAddedPeer(const fnd::Notification& notification) {
    // The notification carries a numeric ID, not the peer, so the peer must be found in the
    // registry.
    const fnd::Value* id = notification.userInfo.find(kPVRegistryPeerKey);
    if (!id || !c_.peerRegistry()) return;
    // Every member with the ID: another member may share it, and the one just added must not
    // be mistaken for it.
    for (const auto& peer : c_.peerRegistry()->peersWithUniqueNumericID(uint32_t(id->integerValue()))) {
        // Its trigger buttons and port icons show the images this app loads for it.
        if (!peer->resourceManager()) peer->setResourceManager(c_.resources().peerImageResources());
        // observePeerLists skips peers already followed, so handling an older member with the same
        // ID again changes nothing.
        observePeerLists(peer);
    }
}

void PVPeerTracking::peerRegistryRemovedPeer(const fnd::Notification& notification) {
    const fnd::Value* id = notification.userInfo.find(kPVRegistryPeerKey);
    const auto registry = c_.peerRegistry();
    if (!id || !registry) return;
    // The followed peers with that ID that the registry no longer holds (the self peer is
    // followed without being a member).
    const auto self = c_.selfPeer();
    std::vector<const PVPeer*> gone;
    for (const auto& entry : listObservations_) {
        const PVPeer* peer = entry.first;
        // Only followed peers with the removed ID are candidates. The self peer is followed
        // without being a member, so it is always kept.
        if (peer == self.get() || peer->numericUniqueID() != uint32_t(id->integerValue())) continue;
        const auto members = registry->peersWithUniqueNumericID(peer->numericUniqueID());
        // Compared by object, not ID. With two members sharing an ID, removing the first stops
        // following the first only, because the second is still a member.
        if (std::none_of(members.begin(), members.end(), [&](const auto& m) { return m.get() == peer; }))
            gone.push_back(peer);
    }
    for (const PVPeer* peer : gone) stopObservingPeerLists(peer);
    // The "peers" change is sent on every removal.
    c_.willChange("peers");
    c_.didChange("peers");
}

void PVPeerTracking::controllerPeerDidChange(const std::shared_ptr<PVPeer>& peer) {
    // Drops the old controller peer's metadata observation before following the new one.
    if (controllerMetadata_) controllerMetadata_->invalidate();
    controllerMetadata_.reset();
    const bool hub2 = peer && peer->hasPavirel2SDK();
    // While connected to a hub, every port records whether the new hub is of generation 3 or
    // later. For example, a hub with SDK 2.9.9 counts as generation 2, so each port gets `false`.
    if (peer && c_.pavirelConnected())
        for (const auto& p : c_.allPorts()) p->setWasConnectedViaPavirel3AndHigher(!hub2);
    if (!peer) return;
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    controllerMetadata_ =
        peer->observe("peer.metadata", fnd::ObservingOptions::None, [this, weak](const auto&) {
            if (weak.lock()) controllerPeerMetadataDidChange();
        });
    // Applies the current metadata at once instead of waiting for its first change.
    controllerPeerMetadataDidChange();
}

void PVPeerTracking::controllerPeerMetadataDidChange() {
    auto hub = c_.controllerPeer();
    auto bus = hub ? hub->busPeer() : nullptr;
    // Metadata is read from the controller peer's bus peer; without one, nothing changes.
    if (!bus) return;
    const fnd::Dictionary metadata = bus->metadata();
    // The two panel and launch settings are written only when their flag is present and differs
    // from the current value. developerMode is written whenever present.
    if (auto v = metadataFlag(metadata, "hideConnectionPanel"); v && *v != c_.hideConnectionPanel())
        c_.setHideConnectionPanel(*v);
    if (auto v = metadataFlag(metadata, "launchPeersOverPavirel"); v && *v != c_.launchPeersOverPavirel())
        c_.setLaunchPeersOverPavirel(*v);
    if (auto v = metadataFlag(metadata, "developerMode")) c_.setDeveloperMode(*v);
    // Beat state is updated on every call.
    c_.updateBeatState();
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    // The trigger pass runs on a later main-queue turn, so results appear only after the queue has
    // run.
    dispatch::Queue::main().async([this, weak, hub] {
        if (!weak.lock()) return;
        std::vector<std::shared_ptr<PVPeer>> shown;
        for (const auto& t : hub->triggers()) {
            // A value of 0 names no peer, so the trigger is skipped.
            if (!t->peerShowingThisTrigger()) continue;
            auto p = c_.peerRegistry()->peerWithUniqueNumericID(t->peerShowingThisTrigger());
            // Each peer is collected once, however many of the hub's triggers name it.
            if (p && std::find(shown.begin(), shown.end(), p) == shown.end()) shown.push_back(p);
        }
        for (const auto& p : shown) {
            p->setTriggersAddedByPavirel(c_.pavirelTriggersForPeer(p));
            reportPeerAttributesChanged(p);
        }
    });
}

// Coalesces reports per peer: each call cancels the pending one and schedules another. For
// example, three changes 0.005 s apart post one notification 0.01 s after the last.
void PVPeerTracking::reportPeerAttributesChanged(const std::shared_ptr<PVPeer>& peer) {
    if (!peer) return;
    auto& pending = attributeReports_[peer.get()];
    pending.cancel();
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    std::weak_ptr<PVPeer> weakPeer = peer;
    pending = dispatch::Queue::main().after(kAttributesReportDelay, [this, weak, weakPeer] {
        auto p = weakPeer.lock();
        if (!weak.lock() || !p) return;
        // The entry is erased as the report fires, so the map holds only pending reports.
        attributeReports_.erase(p.get());
        PVPostPeerNotification(kPVPeerAttributesChangedNotification, &c_, p);
    });
}

void PVPeerTracking::triggerAttributeChanged(const fnd::Notification& notification) {
    auto trigger = std::dynamic_pointer_cast<PVTrigger>(notification.objectRef);
    // Ignores triggers this app's port lists don't hold.
    if (!trigger || !c_.portLists().holdsTrigger(trigger.get())) return;
    // Only a non-animated trigger change updates the registration metadata. Every accepted change
    // is still broadcast.
    if (!std::dynamic_pointer_cast<PVAnimatedTrigger>(trigger)) c_.updateRegistrationMetadata();
    const std::vector<uint8_t> record =
        trigger->dataRepresentationWithResourceHost(c_.resources().resourceHost());
    const std::vector<uint8_t> message = PVWriteTriggerUpdate(PVBytes(record.data(), record.size()));
    for (const auto& p : c_.registryPeers()) PVPeerSendMessage(p.get(), message.data(), message.size());
    // The self peer gets the same message as the registry members.
    if (auto self = c_.selfPeer()) PVPeerSendMessage(self.get(), message.data(), message.size());
}

void PVPeerTracking::iaaHostStatusUpdate(const fnd::Notification& notification) {
    // Notifications from any other kind of object are ignored.
    auto source = std::dynamic_pointer_cast<PVHostedAudioUnitSourceStatus>(notification.objectRef);
    if (!source) return;
    // The source posts on whichever thread it runs; the controller peer is read on main.
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    dispatch::Queue::main().async([this, weak, source] {
        if (weak.lock()) sendIAAHostStatus(*source);
    });
}

void PVPeerTracking::sendIAAHostStatus(const PVHostedAudioUnitSourceStatus& source) {
    auto hub = c_.controllerPeer();
    auto port = source.hostedPort();
    // Nothing is sent without a controller peer or a hosted port.
    if (!hub || !port) return;
    auto owner = std::dynamic_pointer_cast<PVPeer>(port->peer());
    // Status code 0 is sent when an audio-unit instance exists and 2 otherwise. The owner's ID and
    // name are empty when the port's peer isn't a PVPeer.
    const std::vector<uint8_t> message = PVWriteIAAHostStatus(
        source.hasAudioUnitInstance() ? 0 : 2, port->numericIdentifier(),
        owner ? owner->uniqueID() : std::string(), owner ? owner->name() : std::string());
    PVPeerSendMessage(hub.get(), message.data(), message.size());
}
