/*
 * Derives the app's connection flags from its own port lists on each call, and turns changes in
 * them into key-value announcements and notifications. Port-connection changes reach
 * respondToPortConnectionChange through scheduleRespondToPortConnectionChange, which coalesces
 * them onto one main-queue turn. The response compares fresh flags with the was* fields stored by
 * the previous response, the only state carried between runs. Every deferred block holds a weak
 * reference to the controller and does nothing once it is gone. Attribute changes on a port update
 * the served icon resources, republish metadata and message the connected peers.
 */
#include "pavirel/controller/PVConnectionState.h"

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVNetworkStart.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/PVPortLists.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVUtilities.h"
#include "platform/dispatch/Queue.h"

namespace {
// Returns true at the first port of the listed types whose flag is set, and false when no port has
// it or the lists are empty. The key "connected" reads the port's connected() directly; any other
// key is read through valueForKey as a boolean.
bool any(const PVPortLists& lists, std::initializer_list<PVPortType> types, const char* key) {
    for (PVPortType t : types)
        for (const auto& p : lists.list(t)) {
            const bool on =
                std::string(key) == "connected" ? p->connected() : p->valueForKey(key).boolValue();
            if (on) return true;
        }
    return false;
}
// All six own port kinds, audio and MIDI, used by the connected and pavirelConnected queries.
constexpr std::initializer_list<PVPortType> kAllTypes = {PVPortTypeAudioSender,   PVPortTypeAudioFilter,
                                                         PVPortTypeAudioReceiver, PVPortTypeMIDISender,
                                                         PVPortTypeMIDIFilter,    PVPortTypeMIDIReceiver};
}  // namespace

bool PVConnectionState::connected() const {
    return any(c_.portLists(), kAllTypes, "connected");
}

bool PVConnectionState::pavirelConnected() const {
    // True as soon as the graph reports being in the connection graph, even when no port has the
    // flag set.
    return c_.graph().inPavirelConnectionGraph() || any(c_.portLists(), kAllTypes, "pavirelConnected");
}

bool PVConnectionState::interAppAudioConnected() const {
    return any(c_.portLists(), {PVPortTypeAudioSender, PVPortTypeAudioFilter, PVPortTypeAudioReceiver},
               "interAppAudioConnected");
}

bool PVConnectionState::pavirelMIDIPortConnected() const {
    // Only the three MIDI port kinds count, and they count through their plain connected flag.
    return any(c_.portLists(), {PVPortTypeMIDISender, PVPortTypeMIDIFilter, PVPortTypeMIDIReceiver},
               "connected");
}

void PVConnectionState::scheduleRespondToPortConnectionChange() {
    // Cancelling the pending block first makes several changes within one main-queue turn produce
    // a single response, the one scheduled last.
    respond_.cancel();
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    respond_ = dispatch::Queue::main().after(0, [this, weak] {
        if (weak.lock()) respondToPortConnectionChange();
    });
}

void PVConnectionState::scheduleConditionalNetworkStart() {
    // Same coalescing as above: only the latest request survives to the next main-queue turn.
    conditionalStart_.cancel();
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    conditionalStart_ = dispatch::Queue::main().after(0, [this, weak] {
        if (weak.lock()) c_.networkStart().conditionallyStartNetworkCommunications();
    });
}

namespace {
// The generation of a hub peer: 0 for a controller peer that is no hub.
int PVConnectionStateHubGeneration(const std::shared_ptr<PVPeer>& hub) {
    if (!hub || hub->name() != "Pavirel") return 0;
    // A hub named "Pavirel" whose version parses below 2.99, such as 2.5, gives 2, and 2.99 or
    // above gives 3. A null peer or any other name gives 0, so both predicates below are false.
    return PVVersionNumberFromString(hub->pavirelSDKVersion()) < 2.99 ? 2 : 3;
}
}  // namespace

bool PVConnectionState::controllerPeerIsPavirel2() const {
    return PVConnectionStateHubGeneration(c_.controllerPeer()) == 2;
}

bool PVConnectionState::controllerPeerIsPavirel3AndHigher() const {
    return PVConnectionStateHubGeneration(c_.controllerPeer()) == 3;
}

void PVConnectionState::respondToPortConnectionChange() {
    // All four flags are read fresh and compared with the values stored at the end of the previous
    // response.
    const bool c = connected(), a = pavirelConnected(), i = interAppAudioConnected(),
               m = pavirelMIDIPortConnected();
    c_.networkStart().conditionallyStartNetworkCommunications();
    // The hub generation decides which derived key changes with "pavirelConnected".
    const char* generationKey = controllerPeerIsPavirel3AndHigher() ? "pavirel3AndHigherConnected"
                                : controllerPeerIsPavirel2()        ? "pavirel2Connected"
                                                                    : nullptr;
    const bool cChanged = c != wasConnected_, aChanged = a != wasConnectedViaPavirel_,
               iChanged = i != wasConnectedViaIAA_, mChanged = m != wasConnectedViaABMIDI_;
    // Each willChange is paired with a didChange after the graph update and the notifications. The
    // generation key is opened inside "pavirelConnected" and closed before it.
    if (cChanged) c_.willChange("connected");
    if (aChanged) {
        c_.willChange("pavirelConnected");
        if (generationKey) c_.willChange(generationKey);
    }
    if (iChanged) c_.willChange("interAppAudioConnected");
    if (mChanged) c_.willChange("pavirelMIDIPortConnected");
    c_.graph().updatePortConnectionStatus();
    auto& center = fnd::NotificationCenter::defaultCenter();
    if (cChanged) {
        if (c) {
            center.post(kPVConnectedNotification, &c_);
        } else {
            center.post(kPVDisconnectedNotification, &c_);
            c_.enableLocalOnForAllMIDISenderPorts();
        }
    }
    const bool wasIAA = wasConnectedViaIAA_;
    if (cChanged) c_.didChange("connected");
    if (aChanged) {
        if (generationKey) c_.didChange(generationKey);
        c_.didChange("pavirelConnected");
    }
    if (iChanged) c_.didChange("interAppAudioConnected");
    if (mChanged) c_.didChange("pavirelMIDIPortConnected");

    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    // The leave timer starts only when inter-app audio has just come up (it was off at the
    // previous response), no bus connection exists, and the app is in an active session.
    if (!a && !wasIAA && i && c_.memberOfActivePavirelSession()) {
        // A newer timer replaces any pending one.
        leave_.cancel();
        leave_ = dispatch::Queue::main().after(kInterAppAudioOnlyLeaveDelay, [this, weak] {
            if (!weak.lock()) return;
            // Conditions are checked again after the delay, so a bus connection that returned
            // meanwhile keeps the membership and controller peer.
            if (!pavirelConnected() && interAppAudioConnected() && c_.memberOfActivePavirelSession()) {
                c_.setMemberOfActivePavirelSession(false);
                c_.setControllerPeer(nullptr);
            }
        });
    }
    // Stored only here, so that every comparison above is against the previous response's values.
    wasConnected_ = c;
    wasConnectedViaPavirel_ = a;
    wasConnectedViaIAA_ = i;
    wasConnectedViaABMIDI_ = m;
    // While a graph is being applied this response posts no connections-changed notice; otherwise
    // the notice goes out one main-queue turn later.
    if (!c_.graph().updateInProgress()) {
        changedNotice_ = dispatch::Queue::main().after(0, [this, weak] {
            if (weak.lock())
                fnd::NotificationCenter::defaultCenter().post(kPVConnectionsChangedNotification, &c_);
        });
    }
}

void PVConnectionState::portAttributesDidChange(const std::shared_ptr<PVPort>& port,
                                                const fnd::KeyValueChange& change) {
    if (change.keyPath == "icon") {
        // The host serves the icon the port shows now, and no longer the one it showed.
        PVPortImage& served = servedIcons_[port.get()];
        if (served) c_.resources().removeImageResource(served);
        served = port->icon();
        if (served) c_.resources().addImageResource(served);
    }
    // Republishing is scheduled for every key path, not only icon and attributes.
    c_.scheduleRegistrationMetadataUpdate();
    if (change.keyPath != "attributes") return;
    // A null old value always sends. An old value equal to the current attributes sends nothing:
    // setting 5 twice sends once.
    if (!change.oldValue.isNull() && change.oldValue.integerValue() == port->attributes()) return;
    const std::vector<uint8_t> message = PVWritePortAttributes(port->numericIdentifier(), port->attributes());
    // Each connected peer in the graph gets the same message twice.
    for (const auto& peer : c_.graph().connectedPeers()) {
        PVPeerSendMessage(peer.get(), message.data(), message.size());
        PVPeerSendMessage(peer.get(), message.data(), message.size());
    }
}
