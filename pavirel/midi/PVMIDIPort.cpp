/*
 * Implements the MIDI port base and the factories of its filter, sender and receiver kinds. Every
 * factory goes through build, which places the port in a shared pointer before calling setUp,
 * because setUp can reach createCopies, and createCopies needs shared_from_this. A port given both
 * instance blocks becomes a prototype: it makes kInstanceCopies copies of its own class, each
 * linked back to it weakly, and observes "connected" on itself and on each copy to run those
 * blocks. Controller registration, peer, core-MIDI flag and channel set on the prototype are
 * passed on to each copy, and the port's own connected flag follows whether it has a graph node.
 */
#include "pavirel/midi/PVMIDIPort.h"

#include "pavirel/midi/PVMIDIGraphNodePorts.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/util/PVAssert.h"
#include "platform/foundation/Log.h"

namespace {
constexpr const char* kPortFile = "Pavirel SDK/Local Ports/PVMIDIPort";
}

std::shared_ptr<PVMIDIPort> PVMIDIPort::make(const std::string& name, const std::string& title,
                                             PVPortType type, InstanceBlock connected,
                                             InstanceBlock disconnected) {
    return build<PVMIDIPort>(name, title, type, std::move(connected), std::move(disconnected));
}

void PVMIDIPort::setUp(const std::string& name, const std::string& title, PVPortType type,
                       InstanceBlock connected, InstanceBlock disconnected) {
    setName(name);
    setTitle(title);
    setType(type);
    // Both blocks are needed to make a prototype; with only one, the port stays single and that
    // block is discarded.
    if (connected && disconnected)
        setAllowsMultipleInstances(true, std::move(connected), std::move(disconnected));
    // This runs after any copies exist, so the forwarding in setMIDIChannel sets 16 on them as
    // well.
    setMIDIChannel(16);
}

std::shared_ptr<PVMIDIPort> PVMIDIPort::makeInstanceCopy() const {
    // The base makes a plain PVMIDIPort; each subclass overrides this so that copies share the
    // prototype's class.
    return std::shared_ptr<PVMIDIPort>(new PVMIDIPort);
}

PVMIDIPort::~PVMIDIPort() {
    // Dropping the tokens first ends the "connected" callbacks that capture this, before the
    // copies are let go.
    observations_.clear();
    // Clears each copy's controller link, so a copy that outlives the prototype no longer reaches
    // the controller.
    for (const auto& copy : copies_) copy->controller_.reset();
    copies_.clear();
}

void PVMIDIPort::setAllowsMultipleInstances(bool allows, InstanceBlock connected,
                                            InstanceBlock disconnected) {
    if (isMultiInstanceCopy()) {
        fnd::log(
            "Error while calling »PVPort:setAllowsMultipleInstances« - This is already an instance copy of "
            "another port which allows multiple instances!");
        return;
    }
    // Refuses only once a previous call set the flag to true; a call with false leaves the flag
    // unset.
    if (allowsMultipleInstances_) {
        fnd::log(
            "Error while calling »PVPort:setAllowsMultipleInstances« - This function can be called one "
            "time!");
        return;
    }
    allowsMultipleInstances_ = allows;
    instanceConnectedBlock_ = std::move(connected);
    instanceDisconnectedBlock_ = std::move(disconnected);
    setIsMultiInstancePrototype(allows);
    setPrototypePortName(name());
    createCopies();
}

void PVMIDIPort::createCopies() {
    PVAssertCondition(copies_.empty(), "!self.multiInstanceCopies", kPortFile, 170);
    PVAssertCondition(PVPortTypeIsMIDI(type()), "A multi-instance MIDI port must be of a MIDI type",
                      kPortFile, 171);
    // Needs the port to be owned by a shared pointer already, which build ensures before setUp
    // runs.
    auto self = std::static_pointer_cast<PVMIDIPort>(shared_from_this());
    // May be null during setUp; the copies are then registered later, by
    // wasAddedToPavirelController.
    auto controller = controller_.lock();
    for (int i = 1; i <= kInstanceCopies; ++i) {
        std::shared_ptr<PVMIDIPort> copy = makeInstanceCopy();
        // For a prototype named "Keys" the copies are "Keys 1" through "Keys 15".
        copy->setName(name() + " " + std::to_string(i));
        copy->setTitle(title());
        copy->setType(type());
        copy->channel_ = channel_;
        copy->setIsMultiInstanceCopy(true);
        copy->setIsMultiInstancePrototype(false);
        copy->setPrototypePortName(name());
        // A weak link, because the prototype owns its copies through copies_.
        copy->prototype_ = self;
        copies_.push_back(copy);
        if (controller) throughController(*controller, copy, true);
        // The callback holds the copy weakly, so the observation does not keep the copy alive.
        std::weak_ptr<PVMIDIPort> weakCopy = copy;
        observations_.push_back(
            copy->observe("connected", fnd::ObservingOptions::None, [this, weakCopy](const auto&) {
                if (auto c = weakCopy.lock()) connectedDidChange(c);
            }));
    }
    // The prototype also observes itself, so its own connection changes run the same instance
    // blocks.
    observations_.push_back(observe("connected", fnd::ObservingOptions::None, [this](const auto&) {
        connectedDidChange(std::static_pointer_cast<PVMIDIPort>(shared_from_this()));
    }));
}

// Connecting runs only the connected block. Disconnecting runs the disconnected block first, while
// the port's context and receiver block can still be read, and then clears both.
void PVMIDIPort::connectedDidChange(const std::shared_ptr<PVMIDIPort>& port) {
    if (port->connected()) {
        if (instanceConnectedBlock_) instanceConnectedBlock_(port);
        return;
    }
    if (instanceDisconnectedBlock_) instanceDisconnectedBlock_(port);
    port->setContext(nullptr);
    port->setMIDIReceiverBlock(nullptr);
}

// Picks the controller's add or remove method for the port's kind through a member-function
// pointer. A type that is not MIDI fails the assertion, and nothing is called.
void PVMIDIPort::throughController(PVMIDIPortController& controller, const std::shared_ptr<PVMIDIPort>& port,
                                   bool add) {
    using Call = void (PVMIDIPortController::*)(const std::shared_ptr<PVMIDIPort>&);
    Call call = nullptr;
    switch (port->type()) {
        case PVPortTypeMIDISender:
            call =
                add ? &PVMIDIPortController::addMIDISenderPort : &PVMIDIPortController::removeMIDISenderPort;
            break;
        case PVPortTypeMIDIFilter:
            call =
                add ? &PVMIDIPortController::addMIDIFilterPort : &PVMIDIPortController::removeMIDIFilterPort;
            break;
        case PVPortTypeMIDIReceiver:
            call = add ? &PVMIDIPortController::addMIDIReceiverPort
                       : &PVMIDIPortController::removeMIDIReceiverPort;
            break;
        default:
            PVAssertCondition(false, "A MIDI port must be of a MIDI type", kPortFile, 230);
            return;
    }
    (controller.*call)(port);
}

void PVMIDIPort::wasAddedToPavirelController(const std::shared_ptr<PVMIDIPortController>& controller) {
    controller_ = controller;
    // A null controller only clears the link. Otherwise only the copies are registered here.
    if (!controller) return;
    for (const auto& copy : copies_) throughController(*controller, copy, true);
}

void PVMIDIPort::wasRemovedFromPavirelController(const std::shared_ptr<PVMIDIPortController>& controller) {
    // The link is cleared first, whether or not a controller is given, and then each copy is
    // removed from that controller.
    controller_.reset();
    if (!controller) return;
    for (const auto& copy : copies_) throughController(*controller, copy, false);
}

void PVMIDIPort::setConnected(bool v) {
    // The own flag is stored before the base setter runs, so anything it triggers already reads
    // the new value through connected().
    connected_ = v;
    PVPort::setConnected(v);
}

void PVMIDIPort::setGraphNode(const std::shared_ptr<fnd::Object>& node) {
    PVPort::setGraphNode(node);
    // Setting a node connects the port and clearing it disconnects. setConnected runs only when
    // the state actually changes.
    if (bool(node) != connected_) setConnected(bool(node));
}

void PVMIDIPort::setPeer(const std::shared_ptr<PVPortPeer>& peer) {
    PVPort::setPeer(peer);
    // The prototype takes the peer first, then each copy; a plain port has no copies.
    for (const auto& copy : copies_) copy->setPeer(peer);
}

void PVMIDIPort::setIsCoreMIDIPort(bool v) {
    PVPort::setIsCoreMIDIPort(v);
    for (const auto& copy : copies_) copy->setIsCoreMIDIPort(v);
}

void PVMIDIPort::setMIDIChannel(uint8_t channel) {
    // Stored on this port first, then forwarded to each copy, which has no copies of its own.
    setAlways("MIDIChannel", channel_, channel);
    for (const auto& copy : copies_) copy->setMIDIChannel(channel);
}

void PVMIDIPort::setOutPacketListMaxSize(uint64_t size) {
    // Any size up to 16,384 is stored as 16,384, so 100 becomes 16,384, while 16,385 is kept as it
    // is.
    setAlways("outPacketListMaxSize", outPacketListMaxSize_,
              size < kMinimumOutPacketListSize + 1 ? kMinimumOutPacketListSize : size);
}

std::vector<std::shared_ptr<PVPort>> PVMIDIPort::sources() const {
    // A node that does not implement PVMIDIGraphNodePorts gives an empty list, the same as having
    // no node.
    auto node = std::dynamic_pointer_cast<PVMIDIGraphNodePorts>(graphNode());
    return node ? node->sourcePorts() : std::vector<std::shared_ptr<PVPort>>{};
}

std::vector<std::shared_ptr<PVPort>> PVMIDIPort::destinations() const {
    auto node = std::dynamic_pointer_cast<PVMIDIGraphNodePorts>(graphNode());
    return node ? node->destinationPorts() : std::vector<std::shared_ptr<PVPort>>{};
}

std::vector<std::shared_ptr<PVPort>> PVMIDIPort::multiInstanceSiblings() const {
    std::vector<std::shared_ptr<PVPort>> out;
    if (isMultiInstancePrototype()) {
        out.assign(copies_.begin(), copies_.end());
    } else if (isMultiInstanceCopy()) {
        // A copy whose prototype no longer exists has no siblings.
        if (auto prototype = prototype_.lock()) {
            out.push_back(prototype);
            for (const auto& c : prototype->copies_)
                if (c.get() != this) out.push_back(c);
        }
    }
    return out;
}

// --- Filter, sender and receiver ---------------------------------------------------------

std::shared_ptr<PVMIDIFilterPort> PVMIDIFilterPort::make(const std::string& name, const std::string& title,
                                                         PVMIDIReceiverBlock receiver) {
    // Given a receiver block, this makes a single port; the overload below makes a prototype whose
    // copies are filter ports too.
    return build<PVMIDIFilterPort>(name, title, PVPortTypeMIDIFilter, nullptr, nullptr, std::move(receiver));
}

std::shared_ptr<PVMIDIFilterPort> PVMIDIFilterPort::make(const std::string& name, const std::string& title,
                                                         InstanceBlock connected,
                                                         InstanceBlock disconnected) {
    return build<PVMIDIFilterPort>(name, title, PVPortTypeMIDIFilter, std::move(connected),
                                   std::move(disconnected));
}

std::shared_ptr<PVMIDIPort> PVMIDIFilterPort::makeInstanceCopy() const {
    // Keeps copies of a filter prototype as filter ports.
    return std::shared_ptr<PVMIDIPort>(new PVMIDIFilterPort);
}

std::shared_ptr<PVMIDISenderPort> PVMIDISenderPort::make(const std::string& name, const std::string& title) {
    return build<PVMIDISenderPort>(name, title, PVPortTypeMIDISender, nullptr, nullptr);
}

std::shared_ptr<PVMIDISenderPort> PVMIDISenderPort::make(const std::string& name, const std::string& title,
                                                         InstanceBlock connected,
                                                         InstanceBlock disconnected) {
    return build<PVMIDISenderPort>(name, title, PVPortTypeMIDISender, std::move(connected),
                                   std::move(disconnected));
}

std::shared_ptr<PVMIDIPort> PVMIDISenderPort::makeInstanceCopy() const {
    // Keeps copies of a sender prototype as sender ports.
    return std::shared_ptr<PVMIDIPort>(new PVMIDISenderPort);
}

std::shared_ptr<PVMIDIReceiverPort> PVMIDIReceiverPort::make(const std::string& name,
                                                             const std::string& title,
                                                             PVMIDIReceiverBlock receiver) {
    return build<PVMIDIReceiverPort>(name, title, PVPortTypeMIDIReceiver, nullptr, nullptr,
                                     std::move(receiver));
}

std::shared_ptr<PVMIDIReceiverPort> PVMIDIReceiverPort::make(const std::string& name,
                                                             const std::string& title,
                                                             InstanceBlock connected,
                                                             InstanceBlock disconnected) {
    return build<PVMIDIReceiverPort>(name, title, PVPortTypeMIDIReceiver, std::move(connected),
                                     std::move(disconnected));
}

std::shared_ptr<PVMIDIPort> PVMIDIReceiverPort::makeInstanceCopy() const {
    // Keeps copies of a receiver prototype as receiver ports.
    return std::shared_ptr<PVMIDIPort>(new PVMIDIReceiverPort);
}
