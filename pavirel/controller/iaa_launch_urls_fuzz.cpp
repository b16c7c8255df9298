// Reads any bytes as another app's published launch-URL table ("iaaPeerURLs" slices) and
// looks URLs up in it; nothing a peer publishes may crash the lookup or the withdrawal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pavirel/controller/PVIAALaunchURLManager.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVPeer.h"

namespace {
// Stub environment for the manager: it has a fixed self peer, no controller peer and no registry
// peers, and metadata updates do nothing.
struct Controller : PVIAALaunchURLController {
    std::shared_ptr<PVPeer> selfPeer() const override { return self; }
    std::shared_ptr<PVPeer> controllerPeer() const override { return nullptr; }
    std::vector<std::shared_ptr<PVPeer>> registryPeers() const override { return {}; }
    void updateRegistrationMetadata() override {}
    std::shared_ptr<PVPeer> self =
        PVPeer::localStandInPeerWithName("Self", "Self.pavirel://", std::nullopt, "3.0.12");
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto controller = std::make_shared<Controller>();
    // Static, so one manager persists across inputs; each input's peer is withdrawn again through
    // peerDidDisappear so tables do not pile up between runs.
    static auto manager = PVIAALaunchURLManager::make(controller);
    auto bus = DBPeer::make(nullptr);
    bus->setName("Fuzzed");
    fnd::Dictionary metadata{{"version", fnd::Value(fnd::Data{'3'})}};
    // The fuzz bytes go into the metadata under the manager's key through splitData, as a
    // publishing peer would store its table.
    DBPeer::splitData(fnd::Data(data, data + size), metadata, PVIAALaunchURLManager::kMetadataKey);
    bus->setMetadata(metadata);
    bus->setPresent(true);
    auto peer = PVPeer::peerWithDBPeer(bus);
    manager->peerDidAppear(peer);
    const fnd::Value* table = manager->tableForName("Fuzzed");
    // Any input must still produce a dictionary table for the peer's name; otherwise the abort
    // makes the fuzzer report it.
    if (!table || !table->isDictionary()) std::abort();
    for (const auto& [name, url] : table->dictionary()) {
        if (!url.isString()) std::abort();  // only strings are kept
        auto named = PVPeer::localStandInPeerWithName(name, std::nullopt, std::nullopt, "3.0.12");
        (void)manager->iaaLaunchURLForPeer(named);
        // Clearing each name's URL exercises withdrawal of entries that came from the fuzzed
        // table.
        manager->setIAALaunchURL(std::nullopt, named);
    }
    manager->peerDidDisappear(peer);
    return 0;
}
