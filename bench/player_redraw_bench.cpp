// How long a frame of the player screen takes at 1920 × 1080 with a 5-minute song
// playing through a loop, markers set and the keyboard shown: the screen timer's tick
// (position, loop and spectrum handed to the views) and the redraw of what it dirtied,
// composited offscreen. The goal is under 4 ms a frame.
//
//   BM_PlayerFrame        one timer tick and the redraw that follows it
//   BM_PlayerFullRedraw   every view of the screen drawn again (after a rotation or a
//                         new song)

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/LarkspanAppDelegate.h"
#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "engine/AudioFileCache.h"
#include "engine/EngineState.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace {

constexpr double kSongSeconds = 300.0;

// The player screen with a song loaded, made once for the process.
struct PlayerScene {
    audio::testing::TempDir dir;
    dispatch::VirtualClock clock;
    std::shared_ptr<LarkspanAppDelegate> delegate;
    bool ok = false;

    PlayerScene() {
        fnd::FileManager::setSandboxRoot(dir.file("home"));
        audio::ManualDriver::install();
        ui::Screen::main().configure({1920, 1080}, 1);
        std::string song = dir.file("song.wav");
        auto samples = audio::testing::render(audio::testing::songSignal, 44100, 2, int64_t(kSongSeconds * 44100));
        if (!audio::testing::encode(samples, 44100, 2, "-c:a pcm_s16le", song)) return;
        delegate = std::make_shared<LarkspanAppDelegate>();
        ui::Application::shared().launch(delegate, {}, false);
        clock.runUntilIdle();
        LarkspanViewController& vc = *delegate->viewController();
        vc.loadAudioFile(fnd::URL::fileURL(song));
        EngineState& engine = EngineState::shared();
        if (!engine.songLoaded.load() || !engine.cache) return;
        // Let the decoder fill the envelopes (bounded), so the views draw a whole song.
        for (int i = 0; i < 3000 && engine.cache->decodedBlocks() < engine.cache->blockCount(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        vc.hideZerocase();
        vc.showKeyboard(true);
        engine.loopIn.store(int64_t(60 * 44100) * 256);
        engine.loopOut.store(int64_t(75 * 44100) * 256);
        vc.setLoopState(true);
        for (double s : {58.0, 63.5, 66.0, 70.25, 74.0}) vc.markers()->push_back(int64_t(s * 44100) * 256);
        engine.playPos.store(int64_t(62 * 44100) * 256);
        vc.view()->layoutIfNeeded();
        ok = true;
    }
};

PlayerScene& scene() {
    static PlayerScene* s = new PlayerScene();  // kept to the end of the process
    return *s;
}

void runFrames(benchmark::State& state, bool everything) {
    PlayerScene& s = scene();
    if (!s.ok) {
        state.SkipWithError("the song could not be made or loaded");
        return;
    }
    LarkspanViewController& vc = *s.delegate->viewController();
    EngineState& engine = EngineState::shared();
    cairo_surface_t* screen = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1920, 1080);
    std::vector<ui::Window*> windows = ui::Application::shared().windows();
    ui::Renderer::renderScreen(screen, 1, windows);
    const int64_t loopIn = engine.loopIn.load(), loopOut = engine.loopOut.load();
    int64_t pos = engine.playPos.load();
    std::vector<ui::View*> all;
    std::vector<ui::View*> pending{vc.view().get()};
    while (!pending.empty()) {
        ui::View* v = pending.back();
        pending.pop_back();
        all.push_back(v);
        for (const auto& sub : v->subviews()) pending.push_back(sub.get());
    }
    for (auto _ : state) {
        // One 1/30 s of playing, wrapping in the loop as the engine does.
        pos += 44100 * 256 / 30;
        if (pos > loopOut) pos = loopIn + (pos - loopOut);
        engine.playPos.store(pos);
        vc.onTimer();
        if (everything)
            for (ui::View* v : all) v->setNeedsDisplay();
        ui::Renderer::renderScreen(screen, 1, windows);
        benchmark::ClobberMemory();
    }
    state.counters["views"] = double(all.size());
    cairo_surface_destroy(screen);
}

void BM_PlayerFrame(benchmark::State& state) { runFrames(state, false); }
BENCHMARK(BM_PlayerFrame)->Unit(benchmark::kMillisecond);

void BM_PlayerFullRedraw(benchmark::State& state) { runFrames(state, true); }
BENCHMARK(BM_PlayerFullRedraw)->Unit(benchmark::kMillisecond);

}  // namespace
