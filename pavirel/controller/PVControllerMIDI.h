#pragma once
// PVControllerMIDI — the controller's MIDI side: the app's MIDI ports learn that they were
// added to (or removed from) the controller, a multi-instance prototype's copies join and
// leave the lists through it, the MIDI endpoint manager is made once the app holds a MIDI
// port, and local-on of the MIDI sender ports is switched here.
//
// What a caller may rely on:
// - updateMIDIEndpointManager() makes one PVMIDIEndpointManager, when none exists and the
//   controller holds a MIDI sender, filter or receiver port, and makes it the process-wide
//   manager; later calls change nothing. invalidate() lets it go again (and clears the
//   process-wide slot when it still holds this manager).
// - Towards the manager this object answers the controller's self peer, controller peer
//   and `connected`, and announces "connected" whenever the controller does.
// - setLocalOn() switches the MIDI sender port with that numeric identifier (none: nothing
//   changes); enableLocalOnForAllMIDISenderPorts() switches every one on.
// Main thread.

#include <memory>

#include "pavirel/midi/PVMIDIEndpointManager.h"
#include "pavirel/midi/PVMIDIPortController.h"

class PVPavirelController;
class PVPort;

class PVControllerMIDI : public PVMIDIEndpointManagerController, public PVMIDIPortController {
  public:
    static std::shared_ptr<PVControllerMIDI> make(PVPavirelController& controller);
    ~PVControllerMIDI() override;

    // The port lists call these after a MIDI port joined or left them.
    void portWasAdded(const std::shared_ptr<PVPort>& port);
    void portWasRemoved(const std::shared_ptr<PVPort>& port);

    void updateMIDIEndpointManager();
    const std::shared_ptr<PVMIDIEndpointManager>& endpointManager() const { return manager_; }

    void setLocalOn(uint32_t portID, bool on);
    void enableLocalOnForAllMIDISenderPorts();

    // Lets the manager go and forgets the controller (teardown).
    void invalidate();

    // PVMIDIEndpointManagerController
    std::shared_ptr<PVPeer> selfPeer() const override;
    std::shared_ptr<PVPeer> controllerPeer() const override;
    bool connected() const override;

    // PVMIDIPortController: the controller's add and remove calls of each MIDI kind.
    void addMIDISenderPort(const std::shared_ptr<PVMIDIPort>& port) override;
    void addMIDIFilterPort(const std::shared_ptr<PVMIDIPort>& port) override;
    void addMIDIReceiverPort(const std::shared_ptr<PVMIDIPort>& port) override;
    void removeMIDISenderPort(const std::shared_ptr<PVMIDIPort>& port) override;
    void removeMIDIFilterPort(const std::shared_ptr<PVMIDIPort>& port) override;
    void removeMIDIReceiverPort(const std::shared_ptr<PVMIDIPort>& port) override;

  private:
    explicit PVControllerMIDI(PVPavirelController& controller) : c_(&controller) {}
    void followConnected();

    PVPavirelController* c_;  // null once invalidated
    std::shared_ptr<PVMIDIEndpointManager> manager_;
    fnd::ObservationToken connectedObservation_;
};
