#pragma once
// PVMIDIEndpointManager — owns the app's MIDI client with one input and one output port,
// keeps one PVMIDIEndpoint for every MIDI port it knows of (the self peer's, and the
// controller peer's while connected), and exchanges the endpoints' destination references
// with the hub in bus messages 32 and 36.
//
// What a caller may rely on:
// - An endpoint list from the hub (36) is answered with this app's own list, sent to the
//   controller peer, before the received entries are applied — every time one arrives.
// - A destination message (32, alone or inside 36) names a port of this app by the self
//   peer's numeric unique ID and the port's numeric identifier; any other peer's ID is
//   ignored. Messages are applied on the main queue whichever thread delivers them.
// - Two MIDI ports of one peer with one name share one registration: the later replaces
//   the earlier, whose endpoint is let go.
// - Endpoints are created and disposed on the main thread; "allEndpoints" is announced as
//   a to-many change.
// Main thread, except the two bus entry points, which take any thread.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pavirel/midi/PVMIDIEndpoint.h"
#include "pavirel/types/PVMessages.h"
#include "platform/foundation/KeyValueObservation.h"

class PVPeer;

// What the manager needs of the controller. "connected" is observed.
class PVMIDIEndpointManagerController : public fnd::Object {
  public:
    virtual std::shared_ptr<PVPeer> selfPeer() const = 0;
    // The hub whose connection graph was last accepted, or none.
    virtual std::shared_ptr<PVPeer> controllerPeer() const = 0;
    virtual bool connected() const = 0;
};

class PVMIDIEndpointManager : public fnd::Object {
  public:
    static std::shared_ptr<PVMIDIEndpointManager> make(
        const std::shared_ptr<PVMIDIEndpointManagerController>& controller);
    ~PVMIDIEndpointManager() override;
    static std::shared_ptr<PVMIDIEndpointManager> sharedManager();
    static void setSharedManager(const std::shared_ptr<PVMIDIEndpointManager>& manager);

    // --- Bus entry points (any thread): message 36 and message 32, whole datagrams.
    void didReceiveDestinationEndpoints(PVBytes message, const std::shared_ptr<PVPeer>& from);
    void parseAndEvaluateEndpointMessage(PVBytes message, const std::shared_ptr<PVPeer>& from);
    void MIDIEndpointRefForOppositeDestinationReceived(midi::ObjectRef destination, uint32_t peerID,
                                                       uint32_t portID, const std::shared_ptr<PVPeer>& from);
    void transferDestinationEndpointsToPeer(const std::shared_ptr<PVPeer>& peer);

    // --- Peer and port tracking.
    void peerDidAppear(const std::shared_ptr<PVPeer>& peer);
    void peerDidDisappear(const std::shared_ptr<PVPeer>& peer);
    void updatePortsOfPeer(const std::shared_ptr<PVPeer>& peer);
    void portDidAppear(const std::shared_ptr<PVPort>& port);
    void portDidDisappear(const std::shared_ptr<PVPort>& port);
    std::shared_ptr<PVMIDIEndpoint> createEndpointForPort(const std::shared_ptr<PVPort>& port);
    void disposeEndpointForPort(const std::shared_ptr<PVPort>& port);

    midi::ObjectRef MIDIClient() const { return client_; }
    midi::ObjectRef MIDIInputPort() const { return inputPort_; }
    midi::ObjectRef MIDIOutputPort() const { return outputPort_; }
    const std::vector<std::shared_ptr<PVMIDIEndpoint>>& allEndpoints() const { return allEndpoints_; }
    // The endpoint registered under (peer name, port name), or none.
    std::shared_ptr<PVMIDIEndpoint> endpoint(const std::string& peerName, const std::string& portName) const;
    bool isKnownPeer(const std::string& peerName) const { return peers_.count(peerName) != 0; }
    bool wasSentEndpoints(const std::shared_ptr<PVPeer>& peer) const {
        return sentTo_.count(peer.get()) != 0;
    }

    static constexpr const char* kPortKeyPaths[3] = {"MIDISenderPorts", "MIDIFilterPorts",
                                                     "MIDIReceiverPorts"};

  private:
    explicit PVMIDIEndpointManager(const std::shared_ptr<PVMIDIEndpointManagerController>& controller);
    void initMIDI();
    void uninitMIDI();
    void initPeers();
    void connectedDidChange();
    void observePortsOfPeer(const std::shared_ptr<PVPeer>& peer);
    void unobservePortsOfPeer(const std::string& peerName);
    void apply(const PVMIDIDestinationEndpoint& message, const std::shared_ptr<PVPeer>& from);
    void removeFromAllEndpoints(const std::shared_ptr<PVMIDIEndpoint>& endpoint);

    struct PeerEntry {
        std::weak_ptr<PVPeer> peer;
        std::map<std::string, std::shared_ptr<PVMIDIEndpoint>> endpoints;  // by port name
        std::vector<fnd::ObservationToken> observations;
    };

    std::weak_ptr<PVMIDIEndpointManagerController> controller_;
    midi::ObjectRef client_ = 0, inputPort_ = 0, outputPort_ = 0;
    std::vector<std::shared_ptr<PVMIDIEndpoint>> allEndpoints_;
    std::map<std::string, PeerEntry> peers_;
    std::set<const PVPeer*> sentTo_;
    std::weak_ptr<PVPeer> followedControllerPeer_;
    fnd::ObservationToken connectedObservation_;
};
