// Runs any bytes through the manager's intake of endpoint lists (36) and destination
// messages (32), on a manager with one MIDI sender and one receiver port: nothing may be
// read outside the datagram, every item decoded must be whole, and the decoded items must
// survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pavirel/midi/PVMIDIEndpointManager.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/types/PVMIDIEndpointList.h"
#include "pavirel/types/PVPeer.h"

namespace {

class FuzzController : public PVMIDIEndpointManagerController {
  public:
    std::shared_ptr<PVPeer> selfPeer() const override { return self; }
    std::shared_ptr<PVPeer> controllerPeer() const override { return nullptr; }
    bool connected() const override { return false; }
    std::shared_ptr<PVPeer> self;
};

struct Fixture {
    std::shared_ptr<FuzzController> controller = std::make_shared<FuzzController>();
    std::shared_ptr<PVMIDISenderPort> sender = PVMIDISenderPort::make("Out", "Out");
    std::shared_ptr<PVMIDIReceiverPort> receiver =
        PVMIDIReceiverPort::make("In", "In", [](PVPort*, midi::PacketListRef) {});
    std::shared_ptr<PVMIDIEndpointManager> manager;
    Fixture() {
        controller->self = PVPeer::localStandInPeerWithName("Fuzz", std::nullopt, std::nullopt, "3.0");
        controller->self->setPorts({sender}, PVPortTypeMIDISender);
        controller->self->setPorts({receiver}, PVPortTypeMIDIReceiver);
        manager = PVMIDIEndpointManager::make(controller);
        PVMIDIEndpointManager::setSharedManager(manager);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* f = new Fixture;
    std::vector<uint8_t> bytes(data, data + size);
    const PVBytes message(bytes);

    // A destination message alone (this thread is the main thread: applied at once).
    f->manager->parseAndEvaluateEndpointMessage(message, f->controller->self);

    // The manager's items: whole, within the datagram, and applied one by one.
    const auto items = PVMIDIEndpointListItems(message);
    if (!items.empty() && items.size() * kPVMIDIEndpointListItemLength + 10 > size) std::abort();
    for (const PVMIDIDestinationEndpoint& e : items)
        f->manager->MIDIEndpointRefForOppositeDestinationReceived(e.endpoint, e.peerID, e.portID, nullptr);

    // The strict reader takes a subset of them, and what it takes writes and reads back.
    auto list = PVReadMIDIEndpointList(message);
    if (!list) return 0;
    if (list->endpoints.size() > items.size()) std::abort();
    if (list->endpoints.size() > list->declaredCount) std::abort();
    if (list->endpoints.size() * kPVMIDIEndpointListItemLength + 10 > size) std::abort();
    const auto again = PVReadMIDIEndpointList(PVBytes(PVWriteMIDIEndpointList(list->endpoints)));
    if (!again || again->endpoints != list->endpoints) std::abort();
    return 0;
}
