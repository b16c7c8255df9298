// How soon a song plays and its waveform is complete, through the player's own loading
// path (the app offscreen, the manual audio driver, the virtual clock for the screen's
// timers and real threads for the conversion and the decoder):
//   - ThreeHourSongToFirstAudibleBlock: from opening a 3-hour song (AAC, generated) and
//     pressing play to the first block with sound. Decoding goes on in the background, so
//     this should stay under a second however long the song is.
//   - FiveMinuteMP3ToCompleteWaveform: from opening a 5-minute MP3 to the decoder having
//     filled the whole waveform.
// The songs are made once per run in a temporary directory (the 3-hour one takes a
// minute or two to encode); with LARKSPAN_BENCH_SONGS=<dir> they are kept in that
// directory and made only when missing, so runs after the first start at once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/LarkspanAppDelegate.h"
#include "app/player/LarkspanViewController.h"
#include "app/player/SongLoader.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/Session.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/ExportSession.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "ruzoduve/core/VIROzo.h"

namespace {

namespace fx = audio::testing;
using Clock = std::chrono::steady_clock;

struct Songs {
    fx::TempDir dir;
    std::string threeHours, fiveMinutes;
};

Songs& songs() {
    static Songs* s = [] {
        auto* made = new Songs;
        const char* keep = std::getenv("LARKSPAN_BENCH_SONGS");
        std::string dir = keep && *keep ? std::string(keep) : made->dir.path();
        std::filesystem::create_directories(dir);
        made->threeHours = dir + "/three hours.m4a";
        made->fiveMinutes = dir + "/five minutes.mp3";
        // Two tones, one on each side, with a slow tremolo: every block has sound.
        auto make = [](const std::string& seconds, const std::string& codec, const std::string& out) {
            if (std::filesystem::exists(out)) return;
            std::string part = out + ".part";
            fx::run("ffmpeg -nostdin -y -f lavfi -i sine=f=220:sample_rate=44100:d=" + seconds +
                    " -f lavfi -i sine=f=331:sample_rate=44100:d=" + seconds +
                    " -filter_complex \"[0:a][1:a]amerge=inputs=2,tremolo=f=0.5:d=0.3\" " + codec + " -f " +
                    (out.ends_with(".mp3") ? "mp3 " : "mp4 ") + fx::shellQuoted(part));
            std::filesystem::rename(part, out);
        };
        make("10800", "-c:a aac -b:a 96k", made->threeHours);
        make("300", "-c:a libmp3lame -b:a 192k", made->fiveMinutes);
        return made;
    }();
    return *s;
}

// The app launched offscreen in a sandbox of its own.
class OffscreenApp {
public:
    OffscreenApp() {
        fnd::FileManager::setSandboxRoot(sandbox_.path());
        fnd::Bundle::setMainResourcePath("");
        audio::ManualDriver::install();
        audio::Session::shared().reset();
        ui::Screen::main().configure({1024, 768}, 1);
        VIROzo::resetApps();  // each launch configures the SDK afresh, as a new process would
        delegate_ = std::make_shared<LarkspanAppDelegate>();
        ui::Application::shared().launch(delegate_, {}, false);
        clock_.runUntilIdle();
    }
    ~OffscreenApp() {
        ui::Application::shared().shutdown();
        delegate_.reset();
        clock_.runUntilIdle();
        EngineState& engine = EngineState::shared();
        if (engine.output) engine.output->stop();
        if (engine.cache) engine.cache->close();
        engine.resetTransport();
        fnd::UserDefaults::standard().synchronize();
        fnd::FileManager::setSandboxRoot("");
    }
    LarkspanViewController& controller() { return *delegate_->viewController(); }

    // Opens the song and runs the main queue until it is loaded; false on failure.
    bool open(const std::string& path) {
        if (!controller().loadExternalSong(fnd::URL::fileURL(path), true, std::nullopt, false)) return false;
        auto deadline = Clock::now() + std::chrono::minutes(5);
        while (!EngineState::shared().songLoaded.load()) {
            clock_.runUntilIdle();
            auto session = controller().songLoader().exportSession();
            if (!session || session->status() == media::ExportStatus::Failed) return false;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

private:
    fx::TempDir sandbox_;
    dispatch::VirtualClock clock_;
    std::shared_ptr<LarkspanAppDelegate> delegate_;
};

void ThreeHourSongToFirstAudibleBlock(benchmark::State& state) {
    const std::string& path = songs().threeHours;
    for (auto _ : state) {
        OffscreenApp app;
        auto start = Clock::now();
        if (!app.open(path)) {
            state.SkipWithError("the song did not load");
            return;
        }
        app.controller().onPlay();
        audio::ManualDriver* driver = audio::ManualDriver::of(*EngineState::shared().output->unit());
        bool audible = false;
        for (int block = 0; block < 200 && !audible; ++block) {
            std::vector<float> out = driver->pull(1024);
            for (float x : out) audible = audible || std::abs(x) > 0.01f;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!audible) {
            state.SkipWithError("no sound");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["song_hours"] = EngineState::shared().cache->songFrames() / 44100.0 / 3600.0;
    }
}
BENCHMARK(ThreeHourSongToFirstAudibleBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void FiveMinuteMP3ToCompleteWaveform(benchmark::State& state) {
    const std::string& path = songs().fiveMinutes;
    for (auto _ : state) {
        OffscreenApp app;
        auto start = Clock::now();
        if (!app.open(path)) {
            state.SkipWithError("the song did not load");
            return;
        }
        AudioFileCache& cache = *EngineState::shared().cache;
        if (!cache.waitUntilDecoded(std::chrono::minutes(2))) {
            state.SkipWithError("decoding did not finish");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const Envelope& waveform = cache.waveformEnvelope();
        state.counters["waveform_points"] = waveform.nextPoint();
    }
}
BENCHMARK(FiveMinuteMP3ToCompleteWaveform)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
