// The video pane's frame source on a 1080p H.264 movie (30 fps, a key frame every two
// seconds) while the engine plays its sound through the output in real time: a 1/30 s
// timer on this (the "main") thread asks the player for the picture at the engine's
// position and draws the newest picture into a pane-sized bitmap, as the player screen
// does. Each case runs 6 s of real ticks.
//
// Counters:
//   ticks_per_s     timer ticks served (30 when the main thread never falls behind)
//   on_time_pct     ticks whose drawn picture is the one for the time asked, within half
//                   a frame, or the one before it (a tick's decode may still be running)
//   new_pictures_s  distinct pictures drawn per second
//   worst_main_ms   the longest main-thread tick (ask + fetch + draw)
//   mean_main_ms    its mean
//   max_lag_ms      the largest gap between the time asked and the picture drawn
//
//   BM_VideoFrames/<rate x100>   playing at 0.5x, 1x, 2x, backwards at -1x
//   BM_VideoFramesScrub          a finger jumping around the movie every 5th tick
//   BM_ReaderAlone/<1 or -1>     the reader alone, as fast as it goes, forwards or backwards

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/media/Player.h"
#include "platform/media/VideoFrameReader.h"
#include "platform/media/testing/CounterMovie.h"
#include "platform/ui/BitmapContext.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFps = 30;
constexpr double kSeconds = 20;  // of movie
constexpr double kRun = 6;       // of real time per case

struct Fixture {
    audio::testing::TempDir dir;
    std::string movie;
    bool ok = false;

    Fixture() {
        movie = dir.file("hd.mp4");
        media::MovieSettings s;
        s.width = 1920;
        s.height = 1080;
        s.frameRate = kFps;
        s.keyFrameInterval = 2 * kFps;
        s.quality = 23;
        s.speedPreset = "ultrafast";
        fnd::Status st = media::testing::writeCounterMovie(movie, s, int(kSeconds * kFps));
        if (!st.ok()) {
            std::fprintf(stderr, "cannot make the movie: %s\n", st.error().localizedDescription().c_str());
            return;
        }
        // The engine as the app makes it, playing the movie's sound.
        EngineState& e = EngineState::shared();
        auto vocoder = std::make_shared<StereoLockedVocoder>();
        vocoder->setup(12, 2);
        e.vocoder = vocoder;
        e.sizeBuffers();
        auto cache = std::make_shared<AudioFileCache>();
        cache->setup(44100, 441, 1920, 5.0, dir.path());
        e.cache = cache;
        auto opened = cache->open(movie, 476280000);
        if (!opened.ok()) {
            std::fprintf(stderr, "cannot open the sound: %s\n",
                         opened.error().localizedDescription().c_str());
            return;
        }
        cache->waitUntilDecoded(std::chrono::seconds(60));
        e.loopIn.store(0);
        e.loopOut.store(e.songEnd());
        e.songLoaded.store(true);
        auto output = std::make_shared<AudioOutput>();
        output->setup(44100, 2, 1024, &engineRenderCallback, nullptr);
        e.output = output;
        output->start();
        ok = true;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run(benchmark::State& state, double rate, bool scrub) {
    Fixture& fx = fixture();
    if (!fx.ok) {
        state.SkipWithError("no movie or no engine");
        return;
    }
    EngineState& e = EngineState::shared();
    const double half = 0.5 / kFps;
    int64_t ticks = 0, onTime = 0, pictures = 0;
    double worst = 0, total = 0, maxLag = 0, engineSeconds = 0;
    int64_t keySeeks = 0, decoded = 0, converted = 0, abandoned = 0;
    for (auto _ : state) {
        auto player = media::Player::playerWithPlayerItem(
            media::PlayerItem::playerItemWithAsset(media::Asset::make(fx.movie)));
        // The minimised pane: 320 x 180 points at scale 2.
        player->setFrameSize(640, 360);
        ui::BitmapContext pane({320, 180}, 2);
        e.playPos.store(int64_t((rate < 0 ? kSeconds - 2 : 1.0) * 44100) * 256);
        // Below zero the song plays backwards at that speed (the speed control's range).
        e.speed.store(float(rate));
        e.rate.store(float(rate));
        e.playState.store(PlayState::Play);
        std::mt19937 random(5);
        std::uniform_real_distribution<double> anywhere(0.5, kSeconds - 0.5);
        double lastShown = -1;
        double lastAsked = -1;
        const auto start = Clock::now();
        for (int k = 0;; ++k) {
            auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(double(k) / 30));
            std::this_thread::sleep_until(due);
            if (Clock::now() - start > std::chrono::duration<double>(kRun)) break;
            if (rate < 0 && e.playPos.load() < 2 * 44100 * 256)
                e.playPos.store(int64_t((kSeconds - 2) * 44100) * 256);
            if (rate > 0 && e.playPos.load() > int64_t((kSeconds - 2) * 44100) * 256)
                e.playPos.store(44100 * 256);
            if (scrub && k % 5 == 0) e.playPos.store(int64_t(anywhere(random) * 44100) * 256);

            auto t0 = Clock::now();
            double asked = std::floor(double(e.playPos.load()) / 256.0) / 44100.0;
            if (lastAsked >= 0 && std::abs(asked - lastAsked) < 1.0) engineSeconds += asked - lastAsked;
            lastAsked = asked;
            player->seekToTime(media::Time::fromSeconds(asked, 44100), media::Time::fromSeconds(half, 44100),
                               media::Time::fromSeconds(half, 44100));
            media::VideoFrame f = player->currentFrame();
            if (f.image) pane.drawImage(*f.image, {0, 0, 320, 180});
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

            worst = std::max(worst, ms);
            total += ms;
            ++ticks;
            if (f.image) {
                if (f.time != lastShown) ++pictures, lastShown = f.time;
                double lag = std::abs(asked - f.time);
                bool inSpan = f.time <= asked + half + 1e-6 && asked - half < f.time + f.duration + 1e-6;
                bool previous = std::abs(f.time - (asked - std::abs(rate) / 30.0)) < f.duration + half;
                if (inSpan || previous) ++onTime;
                if (k > 10) maxLag = std::max(maxLag, lag * 1000);
            }
        }
        e.playState.store(PlayState::Stop);
        e.rate.store(0);
        media::Player::Stats st = player->stats();
        keySeeks += st.keyFrameSeeks;
        decoded += st.framesDecoded;
        converted += st.framesShown;
        abandoned += st.abandoned;
    }
    double seconds = kRun * double(state.iterations());
    state.counters["ticks_per_s"] = double(ticks) / seconds;
    state.counters["on_time_pct"] = ticks ? 100.0 * double(onTime) / double(ticks) : 0;
    state.counters["new_pictures_s"] = double(pictures) / seconds;
    state.counters["worst_main_ms"] = worst;
    state.counters["mean_main_ms"] = ticks ? total / double(ticks) : 0;
    state.counters["max_lag_ms"] = maxLag;
    // How fast the engine's position moved (its speed, when it plays in real time).
    state.counters["engine_x"] = engineSeconds / seconds;
    state.counters["key_seeks"] = double(keySeeks);
    state.counters["decoded"] = double(decoded);
    state.counters["converted"] = double(converted);
    state.counters["abandoned"] = double(abandoned);
}

// The reader alone, as fast as it goes: every picture in turn (forwards) or every third
// picture backwards, converted to the minimised pane's size. Pictures per second.
void BM_ReaderAlone(benchmark::State& state) {
    Fixture& fx = fixture();
    const bool backwards = state.range(0) < 0;
    int64_t pictures = 0;
    for (auto _ : state) {
        auto reader = media::VideoFrameReader::open(fx.movie);
        if (!reader.ok()) {
            state.SkipWithError("cannot open");
            return;
        }
        const int n = int(kSeconds * kFps) - 2;
        for (int i = 0; i < n; i += backwards ? 3 : 1) {
            double t = (backwards ? n - i : i) / double(kFps);
            auto f = (*reader)->frameAt(t);
            if (f.ok()) benchmark::DoNotOptimize((*reader)->image(*f, 640, 360));
            ++pictures;
        }
    }
    state.counters["pictures_per_s"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
}

void BM_VideoFrames(benchmark::State& state) {
    run(state, double(state.range(0)) / 100.0, false);
}
void BM_VideoFramesScrub(benchmark::State& state) {
    run(state, 1.0, true);
}

}  // namespace

BENCHMARK(BM_ReaderAlone)->Arg(1)->Arg(-1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_VideoFrames)->Arg(50)->Arg(100)->Arg(200)->Arg(-100)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_VideoFramesScrub)->Iterations(1)->Unit(benchmark::kSecond);
