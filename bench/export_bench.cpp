// How fast the player exports: a 3-minute song at 75 % speed and +2 semitones, rendered
// by the app's Exporter (the offscreen app, its progress alert and its queues) into a WAVE
// and an AAC file, beside the engine's own render tool, larkspan-render, on the same file
// with the same settings in the same run. The difference is the export's own overhead.
//
//   BM_RenderTool     larkspan-render SONG OUT.wav --speed 75 --pitch 200, a process of
//                     its own: wall time from start to exit (decode included; its stderr
//                     line gives the render's CPU seconds, counter tool_render_cpu_s)
//   BM_PlayerExport   the export button's path on the decoded song: wall time from the
//                     press to the finished file (counters: export_cpu_s, the process's CPU
//                     seconds meanwhile; main_thread_cpu_s, the part of it spent by the
//                     benchmark's main thread, which here waits for the render by polling
//                     the test clock where the app's main loop would sleep); /0 AAC, /1 WAVE
//
// Counters: x_realtime = seconds of output audio per second of wall time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "app/LarkspanAppDelegate.h"
#include "app/player/Exporter.h"
#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "app/settings/SettingsKeys.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Screen.h"
#include "ruzoduve/core/VIROzo.h"

namespace {

namespace fx = audio::testing;
constexpr double kExportSongSeconds = 180.0;
constexpr int kSpeed = 75, kPitch = 200;
// Output seconds: the span at 75 % and the four blocks that flush the vocoder.
const double kOutputSeconds =
    double((int64_t(float(kExportSongSeconds / 0.75) * 44100.0f / 1024.0f) + 4) * 1024) / 44100.0;

struct Fixture {
    fx::TempDir dir;
    std::string song = dir.file("song.wav");
    std::string tool;
    Fixture() {
        auto samples = fx::render(fx::songSignal, 44100, 2, int64_t(kExportSongSeconds * 44100));
        fx::encode(samples, 44100, 2, "-c:a pcm_s16le", song, false);
        // larkspan-render is built beside this program.
        tool = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "larkspan-render").string();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_RenderTool(benchmark::State& state) {
    Fixture& f = fixture();
    if (!std::filesystem::exists(f.tool)) return state.SkipWithError("larkspan-render is not built");
    const std::string out = f.dir.file("tool.wav");
    double renderCpu = 0;
    for (auto _ : state) {
        const double t0 = wallSeconds();
        std::string line = fx::output("(" + fx::shellQuoted(f.tool) + " " + fx::shellQuoted(f.song) + " " +
                                      fx::shellQuoted(out) + " --speed 75 --pitch 200 2>&1)");
        state.SetIterationTime(wallSeconds() - t0);
        double blocksSeconds = 0, cpu = 0;
        int blocks = 0;
        const size_t at = line.find("rendered ");
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "rendered %d blocks (%lf s) in %lf s CPU", &blocks, &blocksSeconds,
                        &cpu) == 3)
            renderCpu = cpu;
        else
            return state.SkipWithError(("unexpected output: " + line).c_str());
    }
    state.counters["tool_render_cpu_s"] = renderCpu;
    state.counters["x_realtime"] =
        benchmark::Counter(kOutputSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlayerExport(benchmark::State& state) {
    Fixture& f = fixture();
    const bool wave = state.range(0) == 1;
    fx::TempDir sandbox;
    fnd::FileManager::setSandboxRoot(sandbox.path());
    fnd::Bundle::setMainResourcePath("");
    audio::ManualDriver::install();
    ui::Screen::main().configure({1024, 768}, 1);
    dispatch::VirtualClock clock;  // animations and timers wait for the benchmark; the render runs for real
    VIROzo::resetApps();  // each launch configures the SDK afresh, as a new process would
    auto delegate = std::make_shared<LarkspanAppDelegate>();
    ui::Application::shared().launch(delegate, {}, false);
    clock.runUntilIdle();
    LarkspanViewController& vc = *delegate->viewController();
    EngineState& engine = EngineState::shared();
    fnd::UserDefaults::standard().setBool(settings::kUseUncompressedExport, wave);

    auto frames = engine.cache->open(f.song, 476280000);
    if (!frames.ok() || !engine.cache->waitUntilDecoded(std::chrono::minutes(5)))
        return state.SkipWithError("the song did not decode");
    engine.loopIn.store(0);
    engine.loopOut.store(engine.songEnd());
    engine.songLoaded.store(true);
    vc.state().title = "Benchmark Song";
    vc.setSpeed(kSpeed);
    vc.setPitchShift(kPitch);

    double cpu = 0, mainCpu = 0;
    for (auto _ : state) {
        const double t0 = wallSeconds(), c0 = processCpuSeconds(), m0 = threadCpuSeconds();
        vc.screen().exportButton->sendActions(ui::TouchUpInside);
        clock.runUntilIdle();  // returns once the render is done and its completion ran
        state.SetIterationTime(wallSeconds() - t0);
        cpu = processCpuSeconds() - c0;
        mainCpu = threadCpuSeconds() - m0;
        if (!vc.exporter().lastExportURL()) return state.SkipWithError("the export did not finish");
        clock.advance(1.0);
        while (vc.presentedViewController()) {
            vc.dismissViewController(false);
            clock.runUntilIdle();
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(kOutputSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["export_cpu_s"] = cpu;
    state.counters["main_thread_cpu_s"] = mainCpu;

    ui::Application::shared().shutdown();
    delegate.reset();
    clock.runUntilIdle();
    if (engine.output) engine.output->stop();
    engine.cache->close();
    engine.resetTransport();
    fnd::FileManager::setSandboxRoot("");
}

}  // namespace

BENCHMARK(BM_RenderTool)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_PlayerExport)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
