// The connection panel's layout with 30 connected apps, every one open on 8 trigger
// buttons: the first layout (every button, inset and icon made and rendered) and a layout
// when nothing changed (what every connection or attribute change costs afterwards).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "pavirel/controller/PVButton.h"
#include "pavirel/controller/PVConnectionPanel.h"
#include "pavirel/controller/PVConnectionPanelController.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVPeerImageResources.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "pavirel/types/testing/PeerRecords.h"
#include "pavirel/util/PVBuiltInImages.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"

namespace {

// Every resource ID maps to one of the six built-in images by id % 6, so any trigger record finds
// an image; for example, ID 9 gives names[3], "Rewind.png".
struct BenchImages : PVPeerImageResources {
    ui::ImagePtr imageResourceWithID(uint32_t id, const std::shared_ptr<PVPeer>&) override {
        static const char* names[] = {"Play.png",   "Pause.png", "Record.png",
                                      "Rewind.png", "Skip.png",  "Bypass-On.png"};
        return PVBuiltInImageNamed(names[id % 6]);
    }
};

// The panel is fed 30 present peers, each with its own 120 by 120 solid icon and 8 button
// triggers, and every query is answered from these fixed lists built once in the constructor.
struct BenchController : PVConnectionPanelController {
    BenchController() {
        auto images = std::make_shared<BenchImages>();
        for (int i = 0; i < 30; ++i) {
            auto db = DBPeer::make(nullptr);
            db->setName("App" + std::to_string(i));
            db->setUniqueID("app-" + std::to_string(i));
            db->setType(0);
            db->setPresent(true);
            auto peer = PVPeer::peerWithDBPeer(db);
            // The shared pointer in buses keeps each DBPeer alive as long as the controller,
            // alongside the PVPeer made from it.
            buses.push_back(db);
            peers.push_back(peer);
            ui::BitmapContext c({120, 120}, 1.0);
            // The red and green channels vary with i so the icons differ; for i = 3 they are
            // 111/255 and (273 % 255)/255 = 18/255, with blue fixed at 0.5.
            c.setFillColor(ui::Color((i * 37 % 255) / 255.0, (i * 91 % 255) / 255.0, 0.5));
            c.fillRect({0, 0, 120, 120});
            icons.push_back(c.makeImage());
            std::vector<std::shared_ptr<PVPeerTrigger>> list;
            for (uint32_t k = 0; k < 8; ++k) {
                // Byte 8 of each copied record is set to k, so the 8 records of one peer differ
                // there as well as in the first argument, 100 to 107.
                fnd::Data r = pvtest::buttonRecord(100 + k, uint8_t(k % 3)).data();
                r[8] = uint8_t(k);
                list.push_back(PVPeerTrigger::remoteTriggerWithPeer(peer, r, images));
            }
            triggers.push_back(std::move(list));
        }
    }
    const void* notificationSender() const override { return this; }
    bool pavirelConnected() const override { return true; }
    bool hideConnectionPanel() const override { return false; }
    fnd::ObservationToken observeHideConnectionPanel(std::function<void()>) override { return nullptr; }
    bool launchPeersOverPavirel() const override { return true; }
    std::vector<std::shared_ptr<PVPeer>> connectedPeers() const override { return peers; }
    std::vector<std::shared_ptr<PVPort>> connectedPorts() const override { return {}; }
    // peers holds 30 entries after construction, so front() is never called on an empty list.
    std::shared_ptr<PVPeer> controllerPeer() const override { return peers.front(); }
    std::shared_ptr<PVPeer> selfPeer() const override { return nullptr; }
    // Peers are matched by pointer identity in a linear search over the 30; a peer not made here
    // gets an empty trigger list.
    std::vector<std::shared_ptr<PVPeerTrigger>> pavirelTriggersForPeer(
        const std::shared_ptr<PVPeer>& peer) const override {
        for (size_t i = 0; i < peers.size(); ++i)
            if (peers[i] == peer) return triggers[i];
        return {};
    }
    // The same pointer search as the trigger lookup, giving nullptr for a peer not made here.
    ui::ImagePtr iconOfPeer(const std::shared_ptr<PVPeer>& peer) const override {
        for (size_t i = 0; i < peers.size(); ++i)
            if (peers[i] == peer) return icons[i];
        return nullptr;
    }
    // Both activations do nothing, so toggling a peer's button only opens it in the panel.
    void activatePeer(const std::shared_ptr<PVPeer>&) override {}
    void activatePeerThroughPavirel(const std::shared_ptr<PVPeer>&) override {}

    std::vector<std::shared_ptr<DBPeer>> buses;
    std::vector<std::shared_ptr<PVPeer>> peers;
    std::vector<ui::ImagePtr> icons;
    std::vector<std::vector<std::shared_ptr<PVPeerTrigger>>> triggers;
};

// A panel with every app open.
std::shared_ptr<PVConnectionPanel> openPanel(const std::shared_ptr<BenchController>& controller) {
    auto panel = PVConnectionPanel::make(controller);
    // The first layout makes the peer buttons; without it peerButtons() would have nothing to
    // toggle.
    panel->layout();
    // Toggling each button once opens every one of the 30 apps on its triggers.
    for (const auto& [key, button] : panel->peerButtons()) panel->togglePeer(*button);
    return panel;
}

// Setup outside the timing builds and opens a fresh panel and empties its icon cache, so the timed
// layout makes and renders every button, inset and icon; invalidating and dropping the panel is
// also kept out of the timing.
void connectionPanelFirstLayout(benchmark::State& state) {
    // The main screen is set to 1024 by 768 at scale 2.0 before any panel is made, and both
    // benchmarks use the same figures.
    ui::Screen::main().configure({1024, 768}, 2.0);
    auto controller = std::make_shared<BenchController>();
    for (auto _ : state) {
        state.PauseTiming();
        auto panel = openPanel(controller);
        panel->iconCache().clear();
        state.ResumeTiming();
        panel->layout();
        state.PauseTiming();
        panel->invalidate();
        panel.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(connectionPanelFirstLayout)->Unit(benchmark::kMillisecond);

void connectionPanelUnchangedLayout(benchmark::State& state) {
    ui::Screen::main().configure({1024, 768}, 2.0);
    auto controller = std::make_shared<BenchController>();
    auto panel = openPanel(controller);
    // One more layout after opening settles the panel, so the loop times only layouts in which
    // nothing changed.
    panel->layout();
    for (auto _ : state) panel->layout();
    // The panel is invalidated once after the loop, outside the measured iterations.
    panel->invalidate();
}
BENCHMARK(connectionPanelUnchangedLayout)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
