// The controller's messaging work: rebuilding the registration metadata of an app with 6
// ports and 20 triggers, dispatching one datagram on the delivering thread, and applying a
// hub graph of 16 apps with 6 ports each (two graphs alternate, so every apply is a full
// update).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pavirel/controller/PVGraphApplier.h"
#include "pavirel/controller/PVMessageDispatch.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/PVRegistrationMetadata.h"
#include "pavirel/controller/testing/OfflineController.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/testing/GraphMessageBuilder.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"

namespace {

// One offline controller shared by every benchmark here, with a virtual clock that the dispatch
// benchmark runs until idle after each message.
struct App {
    dispatch::VirtualClock clock;
    std::shared_ptr<PVPavirelController> controller;

    App() { controller = pvtest::makeOfflineController("controller-bench", true); }
    ~App() {
        // The controller is invalidated when the static App is destroyed at exit.
        if (controller) controller->invalidate();
    }
};

// Built on first use and kept, so ports and triggers added by one benchmark stay in place for
// those run after it.
App& app() {
    static App a;
    return a;
}

void BM_MetadataRebuild(benchmark::State& state) {
    auto& c = *app().controller;
    // The benchmark function can be entered more than once, and without this flag each entry would
    // add another 6 ports and 20 triggers to the shared controller.
    static bool populated = false;
    if (!populated) {
        for (int i = 0; i < 6; ++i)
            c.addAudioSenderPort(PVAudioSenderPort::create(
                "Out " + std::to_string(i), "Out",
                {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")}));
        for (int i = 0; i < 20; ++i)
            c.addTrigger(PVButtonTrigger::buttonTriggerWithTitle("T" + std::to_string(i), {}, nullptr));
        populated = true;
    }
    // The writer is made once; each iteration rebuilds the metadata from the controller's current
    // ports and triggers.
    PVRegistrationMetadata writer(app().controller);
    for (auto _ : state) benchmark::DoNotOptimize(writer.registrationMetadata());
}
BENCHMARK(BM_MetadataRebuild);

void BM_DispatchOneDatagram(benchmark::State& state) {
    auto& c = *app().controller;
    auto peer = PVPeer::localStandInPeerWithName("Synth", "Synth.pavirel://", std::nullopt, "3.0.12");
    const auto press = PVWriteTriggerPress(12345);
    for (auto _ : state) {
        c.messageDispatch()->handleMessage(press.data(), press.size(), peer);
        // Running the clock until idle makes work queued while handling the press finish inside
        // the same iteration.
        app().clock.runUntilIdle();
    }
}
BENCHMARK(BM_DispatchOneDatagram);

void BM_ApplyGraph16x6(benchmark::State& state) {
    auto& c = *app().controller;
    std::shared_ptr<PVConnectionGraph> graphs[2];
    for (int g = 0; g < 2; ++g) {
        pvtest::GraphMessageBuilder b;
        const uint8_t hub = b.peer("Pavirel", "hub");
        for (int p = 0; p < 16; ++p) {
            const uint8_t n = b.peer("App " + std::to_string(p), "dev");
            // The target port is p * 6 + port + g, so the two graphs differ on every edge: for p =
            // 1 and port 1 it is 7 in graph 0 and 8 in graph 1.
            for (uint32_t port = 1; port <= 6; ++port) b.edge(n, port, hub, uint32_t(p * 6 + port + g));
        }
        graphs[g] = PVConnectionGraph::dataRepresentation(b.message(), *c.peerRegistry());
    }
    int i = 0;
    // i++ & 1 gives 0, 1, 0, 1, so each apply meets the graph the previous one replaced.
    for (auto _ : state) c.graph().applyConnectionGraph(graphs[i++ & 1], nullptr);
}
BENCHMARK(BM_ApplyGraph16x6);

}  // namespace

BENCHMARK_MAIN();
