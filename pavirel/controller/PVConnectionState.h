#pragma once
// PVConnectionState — whether, and how, the app's own ports are connected, and turning
// changes of that into notifications and published flags.
//
// What a caller may rely on:
// - connected / pavirelConnected / interAppAudioConnected / pavirelMIDIPortConnected are
//   computed on every call from the own ports (intermediate ports count).
// - A burst of connection-property changes runs one report, on the next main-queue turn.
//   A report announces the changed keys, posts "PVConnectedNotification" or
//   "PVDisconnectedNotification" when `connected` changed (a disconnect also turns
//   local-on on for every MIDI sender port), stores the new states, and posts
//   "PVConnectionsChangedNotification" one turn later unless a graph is being applied.
// - A hub session that becomes inter-app audio only is left 1 s later (membership and
//   controller peer cleared) unless a bus connection comes back within that second.
// - A changed port "attributes" value sends the 9-byte attributes message twice to every
//   connected peer; the same value again sends nothing.
// Main thread.

#include <map>
#include <memory>

#include "pavirel/ports/PVPortPeer.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/KeyValueObservation.h"

class PVPavirelController;
class PVPort;

class PVConnectionState {
  public:
    static constexpr double kInterAppAudioOnlyLeaveDelay = 1.0;
    explicit PVConnectionState(PVPavirelController& controller) : c_(controller) {}

    bool connected() const;
    bool pavirelConnected() const;
    bool interAppAudioConnected() const;
    bool pavirelMIDIPortConnected() const;
    // The hub in force by generation: a controller peer named "Pavirel" whose SDK version
    // is below 2.99 (generation 2) or 2.99 and later (generation 3 and later). With no
    // controller peer, or one of another name, both are NO.
    bool controllerPeerIsPavirel2() const;
    bool controllerPeerIsPavirel3AndHigher() const;
    bool pavirel2Connected() const { return pavirelConnected() && controllerPeerIsPavirel2(); }
    bool pavirel3AndHigherConnected() const {
        return pavirelConnected() && controllerPeerIsPavirel3AndHigher();
    }

    void respondToPortConnectionChange();
    void scheduleRespondToPortConnectionChange();
    void scheduleConditionalNetworkStart();
    void portAttributesDidChange(const std::shared_ptr<PVPort>& port, const fnd::KeyValueChange& change);

    bool wasConnected() const { return wasConnected_; }

  private:
    PVPavirelController& c_;
    bool wasConnected_ = false, wasConnectedViaPavirel_ = false, wasConnectedViaIAA_ = false,
         wasConnectedViaABMIDI_ = false;
    std::map<const PVPort*, PVPortImage> servedIcons_;
    dispatch::Cancellable respond_, conditionalStart_, changedNotice_, leave_;
};
