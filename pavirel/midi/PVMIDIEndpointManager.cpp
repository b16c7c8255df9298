/*
 * Keeps one PVMIDIEndpoint per MIDI port of the self peer and, while connected, of the controller
 * peer, and trades destination references with the hub. make creates the MIDI client and ports,
 * then registers the self peer and observes the controller's "connected". Each known peer's three
 * port-list key paths are observed, so updatePortsOfPeer creates endpoints for new MIDI ports and
 * disposes those whose port has left. Two tables must agree: peers_ (peer name, then port name, to
 * endpoint) and allEndpoints_ in creation order. Bus messages from other threads are moved to the
 * main queue, where each entry is matched to a self port by numeric IDs.
 */
#include "pavirel/midi/PVMIDIEndpointManager.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVMIDIEndpointList.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVDropExceptions.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

namespace {

// Set on the main thread, read on the bus listener thread too. Never destroyed: the MIDI
// thread may still reach the manager's endpoints while the process exits.
struct MIDIEndpointManagerSharedSlot {
    std::mutex mutex;
    std::shared_ptr<PVMIDIEndpointManager> manager;
};
MIDIEndpointManagerSharedSlot& midiEndpointManagerSharedSlot() {
    // Allocated with new and never deleted, so the slot stays usable during static destruction; a
    // function-local static is initialized once even when first reached from two threads.
    static auto* slot = new MIDIEndpointManagerSharedSlot;
    return *slot;
}

// The status is also printed as four characters, taken from its 32-bit value from the most to the
// least significant byte, with a trailing zero; `line` is whatever number the caller passes.
void midiEndpointManagerLogFailure(int line, const char* call, midi::Status status) {
    const uint32_t u = uint32_t(status);
    const char code[5] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u), 0};
    fnd::logf(fnd::LogLevel::Error, "%s:%d: %s result %d %08X %4.4s\n", "PVMIDIEndpointManager.mm", line,
              call, int(status), u, code);
}

// Index 0 gives senders, 1 filters, and any other index receivers. The loops run 0..2, so ports
// are visited, and endpoints created, in that order. The vectors belong to the peer, so callers
// that may change ports while looping copy them first.
const std::vector<std::shared_ptr<PVPort>>& portList(const PVPeer& peer, int index) {
    switch (index) {
        case 0:
            return peer.MIDISenderPorts();
        case 1:
            return peer.MIDIFilterPorts();
        default:
            return peer.MIDIReceiverPorts();
    }
}

// Compares raw pointers over all three lists, so a port that moved from one list to another still
// counts as present.
bool inLists(const PVPeer& peer, const PVPort* port) {
    for (int i = 0; i < 3; ++i)
        for (const auto& p : portList(peer, i))
            if (p.get() == port) return true;
    return false;
}

// A port without a peer yields an empty name, and is then looked up and registered under that
// empty peer name.
std::string peerNameOf(const PVPort& port) {
    auto peer = port.peer();
    return peer ? peer->name() : std::string();
}

}  // namespace

std::shared_ptr<PVMIDIEndpointManager> PVMIDIEndpointManager::sharedManager() {
    auto& slot = midiEndpointManagerSharedSlot();
    std::lock_guard guard(slot.mutex);
    return slot.manager;
}
// Holding the lock while that destructor ran would block every sharedManager() caller on other
// threads for the whole teardown.
void PVMIDIEndpointManager::setSharedManager(const std::shared_ptr<PVMIDIEndpointManager>& m) {
    auto& slot = midiEndpointManagerSharedSlot();
    std::shared_ptr<PVMIDIEndpointManager> previous;
    {
        std::lock_guard guard(slot.mutex);
        previous = std::exchange(slot.manager, m);
    }
    // `previous` may be the last reference: it goes outside the lock.
}

// The constructor is private, so every manager comes from here. initMIDI needs the self peer's
// name, and initPeers installs observers that capture `this`; both run before the pointer is
// returned.
std::shared_ptr<PVMIDIEndpointManager> PVMIDIEndpointManager::make(
    const std::shared_ptr<PVMIDIEndpointManagerController>& controller) {
    std::shared_ptr<PVMIDIEndpointManager> m(new PVMIDIEndpointManager(controller));
    m->initMIDI();
    m->initPeers();
    return m;
}

PVMIDIEndpointManager::PVMIDIEndpointManager(
    const std::shared_ptr<PVMIDIEndpointManagerController>& controller)
    : controller_(controller) {}

// Observations go first, because their callbacks capture a raw `this`. The MIDI client and ports
// are disposed last, after every endpoint has been let go.
PVMIDIEndpointManager::~PVMIDIEndpointManager() {
    connectedObservation_.reset();
    for (auto& [name, entry] : peers_) entry.observations.clear();
    // Ports and endpoints hold each other: let every endpoint go so neither outlives us.
    for (const auto& e : allEndpoints_)
        if (e->port() && e->port()->MIDIEndpoint() == e) e->port()->setMIDIEndpoint(nullptr);
    allEndpoints_.clear();
    peers_.clear();
    uninitMIDI();
}

// Names follow the self peer, e.g. "Test App – Pavirel MIDI client" for the name "Test App". A
// failure is only logged, and construction goes on with whatever refs were set. The input port's
// read block ignores every list.
void PVMIDIEndpointManager::initMIDI() {
    auto controller = controller_.lock();
    auto self = controller ? controller->selfPeer() : nullptr;
    const std::string name = self ? self->name() : std::string();
    midi::Status s = midi::clientCreate(name + " – Pavirel MIDI client", &client_);
    if (s != midi::kNoError) midiEndpointManagerLogFailure(80, "MIDIClientCreate", s);
    s = midi::inputPortCreate(
        client_, name + " – Pavirel MIDI input port", [](midi::PacketListRef) {}, &inputPort_);
    if (s != midi::kNoError) midiEndpointManagerLogFailure(95, "MIDIInputPortCreate", s);
    s = midi::outputPortCreate(client_, name + " – Pavirel MIDI output port", &outputPort_);
    if (s != midi::kNoError) midiEndpointManagerLogFailure(110, "MIDIOutputPortCreate", s);
}

// Ports are disposed before the client. Each ref is zeroed, so a second call does nothing.
void PVMIDIEndpointManager::uninitMIDI() {
    for (midi::ObjectRef* ref : {&inputPort_, &outputPort_, &client_}) {
        if (*ref) midi::dispose(*ref);
        *ref = 0;
    }
}

// The self peer is registered before "connected" is observed, so its ports' endpoints head
// allEndpoints_. Without a controller nothing is registered or observed.
void PVMIDIEndpointManager::initPeers() {
    auto controller = controller_.lock();
    if (!controller) return;
    if (auto self = controller->selfPeer()) peerDidAppear(self);
    connectedObservation_ = controller->observe("connected", fnd::ObservingOptions::None,
                                                [this](const fnd::KeyValueChange&) { connectedDidChange(); });
}

// When connected with a hub, the hub is remembered weakly and registered; peerDidAppear ignores a
// name it already knows, so repeated notifications add nothing. Otherwise the peer dropped is the
// current hub if there is one, else the remembered one.
void PVMIDIEndpointManager::connectedDidChange() {
    auto controller = controller_.lock();
    if (!controller) return;
    auto hub = controller->controllerPeer();
    if (controller->connected() && hub) {
        followedControllerPeer_ = hub;
        peerDidAppear(hub);
    } else if (auto followed = hub ? hub : followedControllerPeer_.lock()) {
        followedControllerPeer_.reset();
        peerDidDisappear(followed);
    }
}

// --- Peers and ports ------------------------------------------------------------------------

void PVMIDIEndpointManager::peerDidAppear(const std::shared_ptr<PVPeer>& peer) {
    // Peers are keyed by name: a second peer object with a known name is ignored.
    if (!peer || peers_.count(peer->name())) return;
    peers_[peer->name()].peer = peer;
    observePortsOfPeer(peer);
}

void PVMIDIEndpointManager::observePortsOfPeer(const std::shared_ptr<PVPeer>& peer) {
    PeerEntry& entry = peers_[peer->name()];
    // Weak capture, so the tokens stored in the entry never keep the peer alive. The final update
    // picks up ports present now.
    std::weak_ptr<PVPeer> weak = peer;
    for (const char* key : kPortKeyPaths)
        entry.observations.push_back(
            peer->observe(key, fnd::ObservingOptions::None, [this, weak](const auto&) {
                if (auto p = weak.lock()) updatePortsOfPeer(p);
            }));
    updatePortsOfPeer(peer);
}

void PVMIDIEndpointManager::unobservePortsOfPeer(const std::string& peerName) {
    auto it = peers_.find(peerName);
    if (it != peers_.end()) it->second.observations.clear();
}

// Two passes: first create endpoints for MIDI ports whose name is not yet registered, then dispose
// registered endpoints whose port appears in none of the lists.
void PVMIDIEndpointManager::updatePortsOfPeer(const std::shared_ptr<PVPeer>& peer) {
    auto it = peers_.find(peer->name());
    if (it == peers_.end()) return;
    for (int i = 0; i < 3; ++i) {
        // Iterates a copy, so portDidAppear changing the peer cannot invalidate the loop.
        for (const auto& port : std::vector(portList(*peer, i))) {
            auto& known = peers_[peer->name()].endpoints;
            if (!known.count(port->name()) && PVPortTypeIsMIDI(port->type())) portDidAppear(port);
        }
    }
    // Collected first, because disposeEndpointForPort erases from the map being iterated.
    std::vector<std::shared_ptr<PVPort>> gone;
    for (const auto& [name, endpoint] : peers_[peer->name()].endpoints)
        if (endpoint->port() && !inLists(*peer, endpoint->port().get())) gone.push_back(endpoint->port());
    for (const auto& port : gone) portDidDisappear(port);
}

// Endpoints are disposed while the entry still exists, so the lookups inside
// disposeEndpointForPort find it. Erasing sentTo_ makes wasSentEndpoints false for this peer
// afterwards.
void PVMIDIEndpointManager::peerDidDisappear(const std::shared_ptr<PVPeer>& peer) {
    if (!peer) return;
    auto it = peers_.find(peer->name());
    if (it == peers_.end()) return;
    std::vector<std::shared_ptr<PVPort>> ports;
    for (const auto& [name, endpoint] : it->second.endpoints)
        if (endpoint->port()) ports.push_back(endpoint->port());
    for (const auto& port : ports) portDidDisappear(port);
    unobservePortsOfPeer(peer->name());
    peers_.erase(peer->name());
    sentTo_.erase(peer.get());
}

void PVMIDIEndpointManager::portDidAppear(const std::shared_ptr<PVPort>& port) {
    // Skips a port whose (peer name, port name) is already taken, so a second same-named port gets
    // nothing here. Calling createEndpointForPort directly replaces the registration.
    if (!endpoint(peerNameOf(*port), port->name())) createEndpointForPort(port);
}

std::shared_ptr<PVMIDIEndpoint> PVMIDIEndpointManager::createEndpointForPort(
    const std::shared_ptr<PVPort>& port) {
    // Reuses an endpoint already attached to the port; otherwise makes one on the manager's client
    // and ports.
    std::shared_ptr<PVMIDIEndpoint> e = port->MIDIEndpoint();
    if (!e) {
        e = PVMIDIEndpoint::make(port, client_, outputPort_, inputPort_);
        port->setMIDIEndpoint(e);
    }
    // operator[] creates the peer entry and the slot when they are missing.
    auto& slot = peers_[peerNameOf(*port)].endpoints[port->name()];
    if (slot && slot != e) {
        // Another port of this peer with the same name: it loses its registration, so its
        // endpoint goes too rather than lingering unreachable.
        std::shared_ptr<PVMIDIEndpoint> replaced = slot;
        removeFromAllEndpoints(replaced);
        if (replaced->port() && replaced->port()->MIDIEndpoint() == replaced)
            replaced->port()->setMIDIEndpoint(nullptr);
    }
    slot = e;
    // Appended once, announced at the old size: a third endpoint is announced as an insertion at
    // index 2.
    if (std::find(allEndpoints_.begin(), allEndpoints_.end(), e) == allEndpoints_.end()) {
        const size_t at = allEndpoints_.size();
        willChange(fnd::KeyValueChangeKind::Insertion, {at}, "allEndpoints");
        allEndpoints_.push_back(e);
        didChange(fnd::KeyValueChangeKind::Insertion, {at}, "allEndpoints");
    }
    return e;
}

void PVMIDIEndpointManager::portDidDisappear(const std::shared_ptr<PVPort>& port) {
    auto e = endpoint(peerNameOf(*port), port->name());
    // Only when the registration belongs to this very port, so a replaced same-named port leaving
    // cannot remove the newer registration.
    if (e && e->port() == port) disposeEndpointForPort(port);
}

void PVMIDIEndpointManager::disposeEndpointForPort(const std::shared_ptr<PVPort>& port) {
    auto it = peers_.find(peerNameOf(*port));
    if (it != peers_.end()) {
        auto e = it->second.endpoints.find(port->name());
        // The map entry is erased only if it points at this port. The port's own endpoint leaves
        // allEndpoints_ either way, and the port's link is cleared, ending the mutual hold.
        if (e != it->second.endpoints.end() && e->second->port() == port) it->second.endpoints.erase(e);
    }
    if (auto own = port->MIDIEndpoint()) removeFromAllEndpoints(own);
    port->setMIDIEndpoint(nullptr);
}

void PVMIDIEndpointManager::removeFromAllEndpoints(const std::shared_ptr<PVMIDIEndpoint>& endpoint) {
    // A missing endpoint is a no-op. The index is taken before erase, so both announcements name
    // the same position.
    auto it = std::find(allEndpoints_.begin(), allEndpoints_.end(), endpoint);
    if (it == allEndpoints_.end()) return;
    const size_t at = size_t(it - allEndpoints_.begin());
    willChange(fnd::KeyValueChangeKind::Removal, {at}, "allEndpoints");
    allEndpoints_.erase(it);
    didChange(fnd::KeyValueChangeKind::Removal, {at}, "allEndpoints");
}

std::shared_ptr<PVMIDIEndpoint> PVMIDIEndpointManager::endpoint(const std::string& peerName,
                                                                const std::string& portName) const {
    auto it = peers_.find(peerName);
    if (it == peers_.end()) return nullptr;
    auto e = it->second.endpoints.find(portName);
    return e == it->second.endpoints.end() ? nullptr : e->second;
}

// --- Endpoint exchange with the hub ---------------------------------------------------------

void PVMIDIEndpointManager::didReceiveDestinationEndpoints(PVBytes message,
                                                           const std::shared_ptr<PVPeer>& from) {
    // The block owns its bytes and needs nothing from the caller's buffer after return.
    std::vector<uint8_t> copy(message.begin(), message.end());
    // Weak, so a pending block never keeps the manager alive; after the manager is gone it does
    // nothing.
    std::weak_ptr<PVMIDIEndpointManager> weak =
        std::static_pointer_cast<PVMIDIEndpointManager>(shared_from_this());
    dispatch::Queue::main().async([weak, copy = std::move(copy), from] {
        auto self = weak.lock();
        if (!self) return;
        PVRunDroppingExceptions("MIDI endpoint list", [&] {
            auto controller = self->controller_.lock();
            // This app's list first, every time: the hub learns where to reach our ports
            // before it sees the effect of its own list.
            self->transferDestinationEndpointsToPeer(controller ? controller->controllerPeer() : nullptr);
            for (const PVMIDIDestinationEndpoint& item : PVMIDIEndpointListItems(PVBytes(copy)))
                self->apply(item, from);
        });
    });
}

// Builds the list from allEndpoints_ in order, keeping only self-peer endpoints that are still the
// registration for their port name, capped at kPVMIDIEndpointListMaxItems. The list is sent even
// when empty, and the peer is then marked in sentTo_. Without a peer, a self peer or a bus peer,
// nothing is sent or marked.
void PVMIDIEndpointManager::transferDestinationEndpointsToPeer(const std::shared_ptr<PVPeer>& peer) {
    auto controller = controller_.lock();
    auto self = controller ? controller->selfPeer() : nullptr;
    if (!peer || !self) return;
    auto busPeer = peer->busPeer();
    if (!busPeer) return;
    std::vector<PVMIDIDestinationEndpoint> items;
    auto it = peers_.find(self->name());
    if (it != peers_.end()) {
        // In creation order, so the hub sees a stable list.
        for (const auto& e : allEndpoints_) {
            if (items.size() == kPVMIDIEndpointListMaxItems) break;
            auto port = e->port();
            if (!port || peerNameOf(*port) != self->name()) continue;
            auto r = it->second.endpoints.find(port->name());
            // Skips an endpoint whose port name is now registered to another endpoint.
            if (r == it->second.endpoints.end() || r->second != e) continue;
            // Each entry is the endpoint's destination message read back; one that fails to read
            // is left out.
            auto m = PVReadMIDIDestinationEndpoint(PVBytes(e->createDestinationEndpointMessage()));
            if (m) items.push_back(*m);
        }
    }
    const std::vector<uint8_t> bytes = PVWriteMIDIEndpointList(items);
    DBPeerSendMessage(busPeer, bytes.data(), bytes.size());
    sentTo_.insert(peer.get());
}

void PVMIDIEndpointManager::parseAndEvaluateEndpointMessage(PVBytes message,
                                                            const std::shared_ptr<PVPeer>& from) {
    // A message that does not read, such as a truncated one, is dropped on whatever thread it
    // arrived.
    auto read = PVReadMIDIDestinationEndpoint(message);
    if (!read) return;
    const PVMIDIDestinationEndpoint m = *read;
    if (dispatch::Queue::main().isCurrent()) return apply(m, from);
    // A message the app sent to itself arrives on the listener thread; the tables are the
    // main thread's.
    std::weak_ptr<PVMIDIEndpointManager> weak =
        std::static_pointer_cast<PVMIDIEndpointManager>(shared_from_this());
    dispatch::Queue::main().async([weak, m, from] {
        if (auto self = weak.lock()) PVRunDroppingExceptions("MIDI destination", [&] { self->apply(m, from); });
    });
}

void PVMIDIEndpointManager::apply(const PVMIDIDestinationEndpoint& m, const std::shared_ptr<PVPeer>& from) {
    // apply expects a shared manager to be installed.
    PVAssertCondition(sharedManager() != nullptr, "[PVMIDIEndpointManager sharedManager]",
                      "PVMIDIEndpointManager", 420);
    MIDIEndpointRefForOppositeDestinationReceived(m.endpoint, m.peerID, m.portID, from);
}

// `from` is unused. A peerID other than the self peer's numeric unique ID is ignored. Ports are
// matched by numeric identifier in each of the three lists. `break` ends only the list where a
// match was found, and the remaining lists are still searched.
void PVMIDIEndpointManager::MIDIEndpointRefForOppositeDestinationReceived(midi::ObjectRef destination,
                                                                          uint32_t peerID, uint32_t portID,
                                                                          const std::shared_ptr<PVPeer>&) {
    auto controller = controller_.lock();
    auto self = controller ? controller->selfPeer() : nullptr;
    if (!self || self->numericUniqueID() != peerID) return;
    for (int i = 0; i < 3; ++i) {
        for (const auto& port : std::vector(portList(*self, i))) {
            if (port->numericIdentifier() != portID) continue;
            // A port without an endpoint has its owning peer registered. peerDidAppear does
            // nothing for a known peer, so the port gets an endpoint only if its peer was not yet
            // known.
            if (!port->MIDIEndpoint())
                if (auto owner = std::dynamic_pointer_cast<PVPeer>(port->peer())) peerDidAppear(owner);
            if (auto e = port->MIDIEndpoint()) e->setOppositeDestinationEndpoint(destination);
            break;
        }
    }
}
