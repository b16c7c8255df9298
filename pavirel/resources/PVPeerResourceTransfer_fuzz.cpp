// libFuzzer target: arbitrary datagrams to the resource host (as requests from a peer) and
// to a running resource loader (as segments), through their readers and everything after
// them: senders starting and moving, re-requests, completions, time-outs. The input is a
// list of records [u8 target][u16 length][bytes]; target 0 the host, 1 the loader, 2 time
// passes (bytes[0] x 0.05 s). No input may crash or hang.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "pavirel/resources/PVPeerResourceHost.h"
#include "pavirel/resources/PVPeerResourceLoader.h"
#include "pavirel/resources/testing/TestBytes.h"
#include "pavirel/resources/testing/WiredEndpoints.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        fnd::setStderrLevel(fnd::LogLevel::Fault);
        const auto root =
            std::filesystem::temp_directory_path() / ("pv-resource-fuzz-" + std::to_string(getpid()));
        fnd::FileManager::setSandboxRoot(root.string());
        return true;
    }();
    (void)once;
    dispatch::VirtualClock clock;
    auto wire = pvtest::WiredPair::make(1492);
    wire.a->setDrop([](const std::vector<uint8_t>&) { return true; });  // the host's answers go nowhere
    auto host = PVPeerResourceHost::make(wire.a);
    std::vector<uint8_t> resource(5000);
    for (size_t i = 0; i < resource.size(); ++i) resource[i] = uint8_t(i * 31);
    const uint32_t served = host->addImageResource(std::make_shared<const std::vector<uint8_t>>(resource));
    (void)served;
    auto loader = PVPeerResourceLoader::make(wire.aOnB, 1000, wire.b);
    loader->setDataBlock([](const std::vector<uint8_t>&) {});
    loader->setCompletionBlock([](const std::optional<fnd::Error>&) {});
    loader->start();
    pvtest::forEachFuzzRecord(data, size, [&](uint8_t kind, const uint8_t* bytes, size_t n) {
        const uint8_t target = kind % 3;
        if (target == 0)
            wire.a->deliverToDelegates(bytes, n, wire.bOnA);
        else if (target == 1)
            wire.b->deliverToDelegates(bytes, n, wire.aOnB);
        else
            clock.advance(0.05 * (n ? bytes[0] : 1));
        clock.runUntilIdle();
    });
    loader->cancel();
    host.reset();
    return 0;
}
