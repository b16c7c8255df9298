// The bus user interface's pictures: one compound thumbnail of several apps (what the
// controller makes when a port's upstream apps change), and rendering the trigger buttons
// of 30 apps with 8 triggers each through the button renderer, with an empty icon cache
// (the first layout, or after a memory warning) and with a warm one (every later layout).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/triggers/PVTriggerButtonRenderer.h"
#include "pavirel/util/PVBuiltInImages.h"
#include "pavirel/util/PVThumbnailGenerator.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/Screen.h"

namespace {

ui::ImagePtr appIcon(int i) {
    ui::BitmapContext c({120, 120}, 1.0);
    c.setFillColor(ui::Color((i * 37 % 255) / 255.0, (i * 91 % 255) / 255.0, 0.5));
    c.fill(ui::Path::roundedRect({0, 0, 120, 120}, 24));
    return c.makeImage();
}

void thumbnail(benchmark::State& state) {
    std::vector<ui::ImagePtr> icons;
    std::vector<PVThumbnailApp> apps;
    for (int i = 0; i < state.range(0); ++i) icons.push_back(appIcon(i));
    for (const auto& icon : icons) apps.push_back({icon.get(), icon});
    const std::vector<PVThumbnailPort> ports = {
        {PVPortTypeAudioSender}, {PVPortTypeAudioFilter}, {PVPortTypeAudioFilter}};
    for (auto _ : state)
        benchmark::DoNotOptimize(PVThumbnailGenerator::thumbnailForPeers(
            apps, ports, 1, ui::Color::white(0.3, 0.8), false, false, false));
}
BENCHMARK(thumbnail)->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMicrosecond);

struct Panel {
    std::vector<std::shared_ptr<PVButtonTrigger>> triggers;
    std::vector<std::unique_ptr<ui::Button>> buttons;
    Panel() {
        ui::Screen::main().configure({1024, 768}, 2.0);
        const char* names[] = {"Play.png",   "Pause.png", "Record.png",
                               "Rewind.png", "Skip.png",  "Bypass-On.png"};
        for (int app = 0; app < 30; ++app)
            for (int k = 0; k < 8; ++k) {
                auto t = PVButtonTrigger::buttonTriggerWithTitle("Trigger", PVBuiltInImageNamed(names[k % 6]),
                                                                 nullptr);
                t->setColor(ui::Color((app % 5) / 5.0, 0.3, 0.6));  // five tints across the apps
                triggers.push_back(t);
                buttons.push_back(std::make_unique<ui::Button>());
            }
    }
    void render(PVIconCache& cache) {
        for (size_t i = 0; i < triggers.size(); ++i)
            PVTriggerButtonRenderer::configureTriggerButton(*buttons[i], *triggers[i], cache);
    }
};

void triggerButtonsColdCache(benchmark::State& state) {
    Panel panel;
    for (auto _ : state) {
        PVIconCache cache;
        panel.render(cache);
        benchmark::DoNotOptimize(cache.size());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(panel.triggers.size()));
}
BENCHMARK(triggerButtonsColdCache)->Unit(benchmark::kMillisecond);

void triggerButtonsWarmCache(benchmark::State& state) {
    Panel panel;
    PVIconCache cache;
    panel.render(cache);
    for (auto _ : state) panel.render(cache);
    state.SetItemsProcessed(state.iterations() * int64_t(panel.triggers.size()));
}
BENCHMARK(triggerButtonsWarmCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
