/*
 * Connects the controller to the MIDI ports and the shared MIDI endpoint manager, passing port
 * additions and removals in both directions. Objects come from make, which starts re-announcing
 * the controller's "connected" changes as this object's own. They must be held by a shared_ptr,
 * since port hand-offs and manager creation use shared_from_this. The endpoint manager is created
 * lazily and installed as the shared one. invalidate nulls the controller pointer, after which the
 * forwarding methods do nothing or return null or false.
 */
#include "pavirel/controller/PVControllerMIDI.h"

#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/midi/PVMIDIPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/types/PVPeer.h"

std::shared_ptr<PVControllerMIDI> PVControllerMIDI::make(PVPavirelController& controller) {
    std::shared_ptr<PVControllerMIDI> m(new PVControllerMIDI(controller));
    // Observation starts here, once the shared_ptr exists.
    m->followConnected();
    return m;
}

PVControllerMIDI::~PVControllerMIDI() {
    invalidate();
}

void PVControllerMIDI::followConnected() {
    // The manager observes "connected" on this object; the controller's own announcement
    // is passed on as it comes.
    connectedObservation_ = c_->observe("connected", fnd::ObservingOptions::None, [this](const auto&) {
        // An empty will/did pair is enough, because observers read connected(), which asks the
        // controller.
        willChange("connected");
        didChange("connected");
    });
}

void PVControllerMIDI::invalidate() {
    if (connectedObservation_) connectedObservation_->invalidate();
    connectedObservation_.reset();
    // The shared manager is cleared only while it is still the one this object installed; any
    // other installed manager is left in place.
    if (manager_ && PVMIDIEndpointManager::sharedManager() == manager_)
        PVMIDIEndpointManager::setSharedManager(nullptr);
    manager_.reset();
    // With the controller pointer null, later calls return early or yield null or false, and a
    // second invalidate finds nothing to undo.
    c_ = nullptr;
}

void PVControllerMIDI::portWasAdded(const std::shared_ptr<PVPort>& port) {
    auto midiPort = std::dynamic_pointer_cast<PVMIDIPort>(port);
    // Non-MIDI ports are ignored, and after invalidate new ports are not handed this object.
    if (!midiPort || !c_) return;
    midiPort->wasAddedToPavirelController(std::static_pointer_cast<PVControllerMIDI>(shared_from_this()));
}

void PVControllerMIDI::portWasRemoved(const std::shared_ptr<PVPort>& port) {
    auto midiPort = std::dynamic_pointer_cast<PVMIDIPort>(port);
    if (!midiPort) return;
    midiPort->wasRemovedFromPavirelController(std::static_pointer_cast<PVControllerMIDI>(shared_from_this()));
}

void PVControllerMIDI::updateMIDIEndpointManager() {
    // Created at most once, only when the controller holds at least one MIDI port, and never after
    // invalidate.
    if (manager_ || !c_ || c_->MIDIPorts().empty()) return;
    manager_ = PVMIDIEndpointManager::make(std::static_pointer_cast<PVControllerMIDI>(shared_from_this()));
    PVMIDIEndpointManager::setSharedManager(manager_);
}

void PVControllerMIDI::setLocalOn(uint32_t portID, bool on) {
    if (!c_) return;
    // Every sender port whose numeric identifier matches gets the state; with no match nothing
    // changes.
    for (const auto& p : c_->MIDISenderPorts())
        if (auto* sender = dynamic_cast<PVMIDISenderPort*>(p.get()); sender && p->numericIdentifier() == portID)
            sender->setLocalOn(on);
}

void PVControllerMIDI::enableLocalOnForAllMIDISenderPorts() {
    if (!c_) return;
    for (const auto& p : c_->MIDISenderPorts())
        if (auto* sender = dynamic_cast<PVMIDISenderPort*>(p.get())) sender->setLocalOn(true);
}

std::shared_ptr<PVPeer> PVControllerMIDI::selfPeer() const {
    return c_ ? c_->selfPeer() : nullptr;
}

std::shared_ptr<PVPeer> PVControllerMIDI::controllerPeer() const {
    return c_ ? c_->controllerPeer() : nullptr;
}

bool PVControllerMIDI::connected() const {
    return c_ && c_->connected();
}

void PVControllerMIDI::addMIDISenderPort(const std::shared_ptr<PVMIDIPort>& port) {
    if (c_) c_->addMIDISenderPort(port);
}
void PVControllerMIDI::addMIDIFilterPort(const std::shared_ptr<PVMIDIPort>& port) {
    if (c_) c_->addMIDIFilterPort(port);
}
void PVControllerMIDI::addMIDIReceiverPort(const std::shared_ptr<PVMIDIPort>& port) {
    if (c_) c_->addMIDIReceiverPort(port);
}
void PVControllerMIDI::removeMIDISenderPort(const std::shared_ptr<PVMIDIPort>& port) {
    if (c_) c_->removeMIDISenderPort(port);
}
void PVControllerMIDI::removeMIDIFilterPort(const std::shared_ptr<PVMIDIPort>& port) {
    if (c_) c_->removeMIDIFilterPort(port);
}
void PVControllerMIDI::removeMIDIReceiverPort(const std::shared_ptr<PVMIDIPort>& port) {
    if (c_) c_->removeMIDIReceiverPort(port);
}
