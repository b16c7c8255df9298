// Hands any bytes to the controller's message dispatcher as a datagram from the hub (the
// controller peer) and from an app that is not, then runs the main queue: no datagram may
// crash the dispatcher, read past its end or leave work that touches it later.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "pavirel/controller/PVMessageDispatch.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/testing/OfflineController.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"

namespace {

struct World {
    dispatch::VirtualClock clock;
    std::shared_ptr<PVPavirelController> controller;
    std::shared_ptr<PVPeer> hub, app;

    World() {
        controller = pvtest::makeOfflineController("dispatch-fuzz", false);
        if (!controller) std::abort();
        hub = peer("Pavirel", 1);
        app = peer("Synth", 2);
        controller->setControllerPeer(hub);
    }
    ~World() { controller->invalidate(); }
    std::shared_ptr<PVPeer> peer(const std::string& name, uint8_t host) {
        auto bus = DBPeer::make(controller->localEndpoint());
        bus->setName(name);
        bus->setAddress(DBAddress{16, 2, 0x1f, host, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
        fnd::Dictionary metadata{{"version", fnd::Value(fnd::Data{'3'})}};
        bus->setMetadata(metadata);
        bus->setPresent(true);
        auto p = PVPeer::peerWithDBPeer(bus);
        controller->peerRegistry()->addPeer(p);
        return p;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    auto* dispatcher = world.controller->messageDispatch();
    // A copy of exactly `size` bytes, so a read past the datagram is caught.
    std::vector<uint8_t> datagram(data, data + size);
    dispatcher->handleMessage(datagram.data(), datagram.size(), world.hub);
    dispatcher->handleMessage(datagram.data(), datagram.size(), world.app);
    datagram.clear();
    datagram.shrink_to_fit();
    world.clock.runUntilIdle();
    return 0;
}
