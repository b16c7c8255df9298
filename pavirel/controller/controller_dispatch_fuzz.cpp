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
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"

namespace {

struct SilentEndpoint : DBLocalEndpoint {
    static std::shared_ptr<SilentEndpoint> make(const std::string& name) {
        auto e = std::shared_ptr<SilentEndpoint>(new SilentEndpoint);
        e->initWithName(name);
        return e;
    }
    int32_t sendSocketMessage(const uint8_t*, uint64_t, const DBAddress&) override { return 0; }
};

struct World {
    dispatch::VirtualClock clock;
    std::shared_ptr<PVPavirelController> controller;
    std::shared_ptr<PVPeer> hub, app;

    World() {
        const auto dir =
            std::filesystem::temp_directory_path() / ("dispatch-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleName</key><string>Larkspan</string><key>CFBundleExecutable</key>"
               "<string>Larkspan</string><key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes"
               "</key><array><string>Larkspan-1.0.pavirel</string></array></dict></array></dict></plist>\n";
        fnd::Bundle::setMainResourcePath(dir.string());
        PVPavirelController::Environment e;
        e.systemVersion = "16.0";
        e.makeEndpoint = [](const std::string& name) -> std::shared_ptr<DBLocalEndpoint> {
            return SilentEndpoint::make(name);
        };
        e.makeRegistry = [](const std::shared_ptr<DBLocalEndpoint>& ep) {
            return DBRegistry::make("pavirel", ep);
        };
        controller = PVPavirelController::make(std::move(e));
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
