#pragma once
// BusBenchPlayer — a whole bus controller for the bus benchmarks, in real time: its sockets
// on loopback, its discovery registry on an in-memory discovery network, and a transport on
// that network that announces made-up apps. Made and ended on the main thread; its sandbox
// is removed at the end.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/testing/OfflineController.h"
#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBRegistryIP.h"
#include "pavirel/databus/testing/LoopbackDiscovery.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/net/Discovery.h"

// Runs the main run loop for `seconds` of real time.
inline void busBenchRunFor(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) dispatch::RunLoop::main().runOnce(0.002);
}

struct BusBenchPlayer {
    std::shared_ptr<net::InMemoryDiscoveryNetwork> network = net::InMemoryDiscoveryNetwork::make();
    std::shared_ptr<net::InMemoryDiscoveryNetwork::Transport> hostile;
    std::shared_ptr<DBLocalEndpointIP> endpoint;
    std::shared_ptr<PVPavirelController> controller;
    const std::string tag;

    // `name` names the sandbox and the app; `tag` is the text of the made-up announcements;
    // `receiver`, when given, sees every datagram the endpoint hands on.
    BusBenchPlayer(const std::string& name, std::string announcementTag,
                   std::shared_ptr<DBLocalEndpointReceiveDelegate> receiver = nullptr)
        : tag(std::move(announcementTag)) {
        const auto home = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        fnd::FileManager::setSandboxRoot(home.string());
        pvtest::useLoopbackInterfaces();
        hostile = network->makeTransport(net::SocketAddress::loopbackV4());
        hostile->start(dispatch::RunLoop::main(), [](std::span<const uint8_t>, const net::SocketAddress&) {});
        pvtest::makeOfflineController(name, true)->invalidate();  // writes the bundle
        PVPavirelController::Environment e;
        e.systemVersion = "16.0";
        e.makeEndpoint = [this, receiver](const std::string& endpointName) -> std::shared_ptr<DBLocalEndpoint> {
            endpoint = DBLocalEndpointIP::make(endpointName);
            if (receiver) endpoint->addReceiveDelegate(receiver);
            return endpoint;
        };
        e.makeRegistry = [this](const std::shared_ptr<DBLocalEndpoint>& ep) -> std::shared_ptr<DBRegistry> {
            auto r = DBRegistryIP::make("pavirel", ep);
            r->setDiscovery(pvtest::loopbackDiscovery(*network));
            return r;
        };
        controller = PVPavirelController::make(std::move(e));
        controller->startNetworkCommunications();
        busBenchRunFor(2);
    }
    ~BusBenchPlayer() {
        controller->invalidate();
        busBenchRunFor(0.2);
        hostile->stop();
        std::filesystem::remove_all(fnd::FileManager::sandboxRoot());
        fnd::FileManager::setSandboxRoot("");
        net::InterfaceTable::setCurrent(nullptr);
    }
    BusBenchPlayer(const BusBenchPlayer&) = delete;
    BusBenchPlayer& operator=(const BusBenchPlayer&) = delete;

    void announce(const std::string& name, uint16_t port, uint64_t instance, uint32_t ttl = 10) {
        hostile->send(pvtest::busAnnouncement(name, port, instance, ttl, tag).encode());
    }
};
