#include "engine/EngineState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/AudioEngineEventListener.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/ExportRender.h"
#include "engine/SimpleSynth.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/ManualDriver.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

constexpr int64_t kUnitsPerFrame = 256;

// A 16-bit stereo WAVE file: left = 440 Hz, right = 660 Hz, at -6 dB.
void writeToneSong(const std::string& path, int32_t frames) {
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        pcm[2 * i] = int16_t(16000 * std::sin(2 * M_PI * 440.0 * i / 44100.0));
        pcm[2 * i + 1] = int16_t(16000 * std::sin(2 * M_PI * 660.0 * i / 44100.0));
    }
    auto writer = audio::AudioFileWriter::create(path, audio::AudioFileType::Wave, 44100, 2);
    ASSERT_TRUE(writer.ok()) << writer.error().localizedDescription();
    ASSERT_TRUE((*writer)->write(pcm.data(), frames).ok());
    ASSERT_TRUE((*writer)->close().ok());
}

// A 16-bit stereo WAVE file whose left channel tells the frame it was read from: frame f
// holds f - 32768 (for f below 65,536; silence after), the right channel the same negated.
constexpr int32_t kEngineStateRampMiddle = 32768;
void engineStateWriteRampSong(const std::string& path) {
    const int32_t frames = 441000;
    std::vector<int16_t> pcm(size_t(frames) * 2, 0);
    for (int32_t i = 0; i < 65536; ++i) {
        pcm[2 * size_t(i)] = int16_t(i - kEngineStateRampMiddle);
        pcm[2 * size_t(i) + 1] = int16_t(std::clamp(kEngineStateRampMiddle - i, -32768, 32767));
    }
    auto writer = audio::AudioFileWriter::create(path, audio::AudioFileType::Wave, 44100, 2);
    ASSERT_TRUE(writer.ok()) << writer.error().localizedDescription();
    ASSERT_TRUE((*writer)->write(pcm.data(), frames).ok());
    ASSERT_TRUE((*writer)->close().ok());
}
// The source frame a ramp sample was read from.
double engineStateRampFrame(float sample) { return double(sample) * 32767.0 + kEngineStateRampMiddle; }

struct EventRecorder : AudioEngineEventListener {
    std::vector<int32_t> events;
    void audioEngineEventListener(int32_t id) override { events.push_back(id); }
};

// The engine as the player builds it, on the manual output driver; one pull of 1024
// frames renders exactly one block.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("lk-engine-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        audio::ManualDriver::install();
        state.synth = std::make_shared<SimpleSynth>();
        state.synth->setup(44100);
        state.vocoder = std::make_shared<StereoLockedVocoder>();
        state.vocoder->setup(12, 2);
        state.sizeBuffers();
        state.cache = std::make_shared<AudioFileCache>();
        state.cache->setup(44100, 441, 1024, 5.0, dir.string());
        state.output = std::make_shared<AudioOutput>();
        state.output->setup(44100, 2, 1024, &engineRenderCallback, &state);
        state.eventCallback.store(&postAudioEngineEvent);
        state.eventContext.store(recorder.eventContext());
        state.output->start();
        driver = audio::ManualDriver::of(*state.output->unit());
        driver->pull(1024);  // plays the block start() made; from now on one pull = one block
    }
    void TearDown() override {
        state.output->stop();
        state.cache->close();
        audio::setOutputDriverFactory({});
        std::filesystem::remove_all(dir);
    }
    void loadSong(int32_t frames = 441000, bool ramp = false) {
        std::string path = (dir / "song.wav").string();
        if (ramp)
            engineStateWriteRampSong(path);
        else
            writeToneSong(path, frames);
        auto opened = state.cache->open(path, 476280000);
        ASSERT_TRUE(opened.ok()) << opened.error().description();
        ASSERT_TRUE(state.cache->waitUntilDecoded(lktest::allowingForLoad(60)));
        state.songLoaded.store(true);
    }
    std::vector<float> block() { return driver->pull(1024); }
    // Blocks until `done`, at most `limit`; returns how many were rendered.
    template <typename F>
    int blocksUntil(F done, int limit = 1000) {
        for (int i = 1; i <= limit; ++i) {
            block();
            if (done()) return i;
        }
        return -1;
    }

    std::filesystem::path dir;
    EngineState state;
    EventRecorder recorder;
    audio::ManualDriver* driver = nullptr;
};

TEST_F(EngineTest, WithoutSongOrNoteEveryBlockIsSilentAndIdle) {
    state.idleBlocks.store(0);
    for (int i = 0; i < 10; ++i) {
        auto out = block();
        for (float v : out) ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(state.idleBlocks.load(), 10);
    EXPECT_EQ(state.playPos.load(), 0);
    EXPECT_FALSE(state.blockRendered.load());
}

// The loader opens a song, restores its position and only then marks it loaded; blocks
// rendered in between (the output keeps running while a song loads) keep that position.
TEST_F(EngineTest, APositionRestoredBeforeTheSongIsPublishedSurvivesTheBlocks) {
    loadSong();
    state.songLoaded.store(false);
    const int64_t restored = 123457 * kUnitsPerFrame + 77;
    state.playPos.store(restored);
    for (int i = 0; i < 5; ++i) block();
    EXPECT_EQ(state.playPos.load(), restored);
    state.songLoaded.store(true);
    for (int i = 0; i < 5; ++i) block();
    EXPECT_EQ(state.playPos.load(), restored) << "stopped: the position stays";
}

TEST_F(EngineTest, RampsFromStopToFullSpeedAndBack) {
    loadSong();
    state.playState.store(PlayState::Play);
    state.speed.store(1.0f);
    state.rate.store(0.0f);
    EXPECT_EQ(blocksUntil([&] { return state.rate.load() == 1.0f; }), 15);

    state.playState.store(PlayState::Stop);
    EXPECT_EQ(blocksUntil([&] { return state.rate.load() == 0.0f; }), 44);
}

TEST_F(EngineTest, RewindAndFastForwardRampToTwelveAndHalveTheLevel) {
    loadSong(30 * 44100);  // long enough to ramp without reaching either end
    state.playPos.store(1300000 * kUnitsPerFrame);
    state.playState.store(PlayState::Rewind);
    state.rate.store(-2.5f);
    EXPECT_EQ(blocksUntil([&] { return state.rate.load() == -12.0f; }), 82);
    EXPECT_EQ(state.playState.load(), PlayState::Rewind);

    state.playPos.store(10000 * kUnitsPerFrame);
    state.playState.store(PlayState::FastForward);
    state.rate.store(2.5f);
    EXPECT_EQ(blocksUntil([&] { return state.rate.load() == 12.0f; }), 82);

    // The same window read forwards in play and in fast forward: half the level.
    const int64_t at = 200000 * kUnitsPerFrame;
    state.playState.store(PlayState::Play);
    state.speed.store(1.0f);
    state.rate.store(1.0f);
    state.playPos.store(at);
    block();
    std::vector<float> played = state.workBuffer;
    state.playState.store(PlayState::FastForward);
    state.rate.store(2.5f);
    state.playPos.store(at);
    block();
    for (size_t i = 0; i < played.size(); i += 97) ASSERT_FLOAT_EQ(state.workBuffer[i], played[i] * 0.5f);
}

TEST_F(EngineTest, AutoBypassEngagesOnThe44thQualifyingBlock) {
    loadSong();
    state.playState.store(PlayState::Play);
    state.speed.store(1.0f);
    state.rate.store(1.0f);
    for (int i = 1; i <= 43; ++i) {
        block();
        ASSERT_FALSE(state.bypassEngaged.load()) << "block " << i;
        ASSERT_FALSE(state.vocoder->bypass());
    }
    block();
    EXPECT_TRUE(state.bypassEngaged.load());
    EXPECT_TRUE(state.vocoder->bypass());
    state.pitchShiftCents.store(100.0f);
    block();
    EXPECT_FALSE(state.bypassEngaged.load());
    EXPECT_EQ(state.bypassBlocks.load(), 0);
    state.pitchShiftCents.store(0.0f);
    state.useAutoBypass.store(false);
    for (int i = 0; i < 50; ++i) block();
    EXPECT_FALSE(state.bypassEngaged.load());
}

// Any change of the rate or the pitch drops bypass at once and the count starts again;
// playing backwards at -1 is as plain as forwards and keeps it.
TEST_F(EngineTest, AnyRateOrPitchChangeDropsBypassAtOnce) {
    loadSong(30 * 44100);
    struct Case {
        const char* what;
        std::function<void(EngineState&)> change;
        bool keeps;
    } cases[] = {
        {"pitch +1 cent", [](EngineState& s) { s.pitchShiftCents.store(1.0f); }, false},
        {"speed 0.9: the rate's first ramp step", [](EngineState& s) { s.speed.store(0.9f); }, false},
        {"speed 1.5 set at once", [](EngineState& s) {
             s.speed.store(1.5f);
             s.rate.store(1.5f);
         }, false},
        {"fast forward", [](EngineState& s) { s.playState.store(PlayState::FastForward); }, false},
        {"backwards at -1", [](EngineState& s) {
             s.speed.store(-1.0f);
             s.rate.store(-1.0f);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.playPos.store(441000 * kUnitsPerFrame);
        state.pitchShiftCents.store(0.0f);
        state.playState.store(PlayState::Play);
        state.speed.store(1.0f);
        state.rate.store(1.0f);
        state.bypassEngaged.store(false);
        state.bypassBlocks.store(0);
        for (int i = 0; i < 44; ++i) block();
        ASSERT_TRUE(state.bypassEngaged.load());
        c.change(state);
        block();
        EXPECT_EQ(state.bypassEngaged.load(), c.keeps);
        EXPECT_EQ(state.vocoder->bypass(), c.keeps);
        if (!c.keeps) EXPECT_EQ(state.bypassBlocks.load(), 0);
    }
}

// The window a block reads is centred on the position and spans 4096 x 2^(cents / 1200)
// source frames: 8192 at +1200 cents, 2048 at -1200, 4096 unshifted (read off a song
// whose samples tell their frame).
TEST_F(EngineTest, AnOctaveUpReads8192SourceFramesAndAnOctaveDown2048) {
    loadSong(0, true);
    const int32_t position = kEngineStateRampMiddle;
    struct Case {
        float cents;
        double span;
    } cases[] = {{1200.0f, 8192}, {-1200.0f, 2048}, {0.0f, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cents);
        state.pitchShiftCents.store(c.cents);
        state.playState.store(PlayState::Play);
        state.speed.store(1.0f);
        state.rate.store(1.0f);
        state.playPos.store(int64_t(position) * kUnitsPerFrame);
        block();
        const double step = c.span / 4096.0;  // source frames per output frame
        const double first = position - c.span / 2;
        for (int32_t k : {0, 1, 2048, 4094, 4095}) {
            const double expected = first + k * step;
            EXPECT_NEAR(engineStateRampFrame(state.workBuffer[size_t(2 * k)]), expected, 1.0) << "output frame " << k;
            EXPECT_NEAR(kEngineStateRampMiddle - double(state.workBuffer[size_t(2 * k + 1)]) * 32767.0, expected, 1.0);
        }
        // So the source frames read run from `first` to first + span - step: the span.
        const double read = engineStateRampFrame(state.workBuffer[2 * 4095]) - engineStateRampFrame(state.workBuffer[0]) + step;
        EXPECT_NEAR(read, c.span, 2.0);
    }
}

// A scrub, followed block by block through the render: the position covers about 20.7 %
// of the way to the target each block, each block reads the window centred on where the
// position was, and it renders while the transport is stopped; when the scrub ends, the
// rate falls back to 0 and the blocks turn to silence.
TEST_F(EngineTest, AScrubIsFollowedThroughTheRender) {
    loadSong(0, true);
    const int64_t from = 20000 * kUnitsPerFrame;
    const int64_t target = 45000 * kUnitsPerFrame;
    state.playState.store(PlayState::Stop);
    state.rate.store(0.0f);
    state.playPos.store(from);
    state.scrubTarget.store(target);
    state.scrubbing.store(true);
    const double k = double(std::exp(-1024.0f / 4410.0f));
    double expected = double(from);
    for (int b = 1; b <= 50; ++b) {
        const int64_t before = state.playPos.load();
        block();
        EXPECT_TRUE(state.blockRendered.load());
        EXPECT_EQ(state.idleBlocks.load(), 0);
        EXPECT_NEAR(engineStateRampFrame(state.workBuffer[0]), double(before) / 256 - 2048, 1.0) << "block " << b;
        expected = std::trunc(k * expected + (1 - k) * double(target));
        ASSERT_NEAR(double(state.playPos.load()), expected, 256.0 * b) << "block " << b;
        if (b <= 30) EXPECT_GT(state.playPos.load(), before) << "block " << b;
        EXPECT_LE(state.playPos.load(), target);
    }
    EXPECT_NEAR(double(state.playPos.load()), double(target), 256.0 * 2) << "arrived within two frames";
    EXPECT_EQ(state.playState.load(), PlayState::Stop) << "a scrub leaves the transport alone";

    state.scrubbing.store(false);
    const int toRest = blocksUntil([&] { return state.rate.load() == 0.0f; }, 50);
    EXPECT_GT(toRest, 0);
    block();
    EXPECT_FALSE(state.blockRendered.load());
    EXPECT_GT(state.idleBlocks.load(), 0);
}

TEST_F(EngineTest, LoopWrapsForwardsAndBackwards) {
    loadSong();
    const int64_t in = 100000 * kUnitsPerFrame;
    const int64_t out = 150000 * kUnitsPerFrame;
    state.loopIn.store(in);
    state.loopOut.store(out);
    state.loopEnabled.store(true);
    state.playState.store(PlayState::Play);

    // Forwards at speed 0.5 while the rate is still 1: the ramp's first step, then the wrap.
    state.speed.store(0.5f);
    state.rate.store(1.0f);
    state.playPos.store(out - 1000);
    block();
    const float stepped = std::max(0.5f, 1.0f - float(3072.0 / 44100.0));
    const int64_t crossed = int64_t(std::trunc(double(out - 1000) + double(stepped) * 262144.0));
    EXPECT_EQ(state.playPos.load(), in + (crossed - out) % (out - in));
    EXPECT_EQ(state.rate.load(), 0.5f) << "the rate jumps to the speed";

    // Backwards.
    state.speed.store(-1.0f);
    state.rate.store(-1.0f);
    state.playPos.store(in + 5000);
    block();
    const int64_t under = in + 5000 - 262144;
    EXPECT_EQ(state.playPos.load(), out - (in - under) % (out - in));
    EXPECT_EQ(state.rate.load(), -1.0f);

    // A loop of no length holds the position at its point.
    state.loopOut.store(in);
    state.speed.store(1.0f);
    state.rate.store(1.0f);
    state.playPos.store(in - 100);
    block();
    EXPECT_EQ(state.playPos.load(), in);

    // A position already beyond the loop (after a seek) is left alone.
    state.loopOut.store(out);
    state.playPos.store(out + 1000000);
    block();
    EXPECT_EQ(state.playPos.load(), out + 1000000 + 262144);
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(EngineTest, SongEndsStopWithAnEventAtBothEnds) {
    loadSong();
    const int64_t end = state.songEnd();
    EXPECT_EQ(end, 441000 * kUnitsPerFrame);

    state.playState.store(PlayState::Play);
    state.speed.store(1.0f);
    state.rate.store(1.0f);
    state.playPos.store(end - 100000);
    block();
    EXPECT_EQ(state.playPos.load(), end);
    EXPECT_EQ(state.playState.load(), PlayState::Stop);
    EXPECT_EQ(state.rate.load(), 0.0f);
    EXPECT_EQ(deliverAudioEngineEvents(), 1);
    EXPECT_EQ(recorder.events, std::vector<int32_t>{1});

    state.playState.store(PlayState::Play);
    state.speed.store(-1.0f);
    state.rate.store(-1.0f);
    state.playPos.store(100000);
    block();
    EXPECT_EQ(state.playPos.load(), 0);
    EXPECT_EQ(state.playState.load(), PlayState::Stop);
    deliverAudioEngineEvents();
    EXPECT_EQ(recorder.events, (std::vector<int32_t>{1, 1}));

    // Rewinding into the start and fast-forwarding into the end hold there.
    state.playState.store(PlayState::Rewind);
    state.rate.store(-12.0f);
    state.playPos.store(100000);
    block();
    EXPECT_EQ(state.playPos.load(), 0);
    EXPECT_EQ(state.playState.load(), PlayState::Rewind);
    state.playState.store(PlayState::FastForward);
    state.rate.store(12.0f);
    state.playPos.store(end - 100000);
    block();
    EXPECT_EQ(state.playPos.load(), end);
    EXPECT_EQ(state.playState.load(), PlayState::FastForward);
    deliverAudioEngineEvents();
    EXPECT_EQ(recorder.events.size(), 2u);
}

TEST_F(EngineTest, EventsForADestroyedListenerAreDropped) {
    auto gone = std::make_unique<EventRecorder>();
    postAudioEngineEvent(gone->eventContext(), 1);
    gone.reset();
    postAudioEngineEvent(recorder.eventContext(), 2);
    deliverAudioEngineEvents();
    EXPECT_EQ(recorder.events, std::vector<int32_t>{2});
}

// 256 events wait for the main thread; the ones past that are dropped, the loss is
// logged at the next delivery, and the ring takes events again once drained.
TEST_F(EngineTest, EventsPastTheRingsCapacityAreCountedAndTold) {
    deliverAudioEngineEvents();  // whatever the blocks of set-up left
    recorder.events.clear();
    fnd::LogCapture log;
    for (int i = 0; i < 300; ++i) postAudioEngineEvent(recorder.eventContext(), 1 + i % 4);
    EXPECT_EQ(deliverAudioEngineEvents(), 256);
    ASSERT_EQ(recorder.events.size(), 256u);
    for (size_t i = 0; i < recorder.events.size(); ++i) ASSERT_EQ(recorder.events[i], int32_t(1 + i % 4)) << i;
    EXPECT_TRUE(log.contains("44 engine events were dropped")) << ::testing::PrintToString(log.lines());
    postAudioEngineEvent(recorder.eventContext(), 3);
    EXPECT_EQ(deliverAudioEngineEvents(), 1);
    EXPECT_EQ(recorder.events.back(), 3);
    EXPECT_EQ(log.count("were dropped"), 1u);
}

TEST_F(EngineTest, LiveOutputIsSilentWhileAnExportRuns) {
    loadSong();
    state.playState.store(PlayState::Play);
    state.rate.store(1.0f);
    state.playPos.store(50000 * kUnitsPerFrame);
    block();
    block();
    state.loopIn.store(0);
    state.loopOut.store(44100 * kUnitsPerFrame);
    int exported = 0;
    bool liveSilent = true;
    int64_t exportPositionSeen = -1;
    // The views keep the live spectrum: the export's windows are not published.
    const int bins = state.vocoder->bins();
    const size_t binCount = static_cast<size_t>(bins);
    std::vector<float> liveMags(binCount), liveRates(binCount), mags(binCount), rates(binCount);
    state.vocoder->copyMagsPhaseRates(liveMags.data(), liveRates.data(), bins);
    ASSERT_GT(*std::max_element(liveMags.begin(), liveMags.end()), 1.0f) << "the live blocks published the tones";
    bool spectrumKept = true;
    auto result = ExportRender::run(state, [&](const float*, int32_t frames) {
        EXPECT_EQ(frames, 1024);
        state.vocoder->copyMagsPhaseRates(mags.data(), rates.data(), bins);
        if (mags != liveMags || rates != liveRates) spectrumKept = false;
        // The device keeps pulling meanwhile: silence, and the position is the export's.
        int64_t before = state.playPos.load();
        for (float v : block())
            if (v != 0.0f) liveSilent = false;
        if (state.playPos.load() != before) liveSilent = false;
        exportPositionSeen = before;
        ++exported;
        return true;
    });
    EXPECT_TRUE(liveSilent);
    EXPECT_TRUE(spectrumKept);
    EXPECT_TRUE(state.vocoder->spectrumPublished()) << "the live path publishes again";
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.blocks, int(1.0f * 44100 / 1024) + 4);
    EXPECT_EQ(exported, result.blocks);
    EXPECT_GT(exportPositionSeen, 0);
    EXPECT_FALSE(state.exportRunning.load());
    EXPECT_EQ(state.playPos.load(), 50000 * kUnitsPerFrame + 2 * 262144) << "position restored";
    EXPECT_EQ(state.rate.load(), 0.0f);
}

TEST_F(EngineTest, ExportWaitsForUndecodedBlocksAndFailsWhenTheSongCloses) {
    // The decoder holds before block 2 until it is told to stop: the render must neither
    // write silence for the blocks it lacks nor wait for ever once the song goes.
    std::string path = (dir / "song.wav").string();
    writeToneSong(path, 441000);
    std::atomic<bool> holding{false};
    state.cache->setDecodeHook([&](int32_t b, const std::stop_token& stop) {
        if (b < 2) return;
        holding.store(true);
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(state.cache->open(path, 476280000).ok());
    state.songLoaded.store(true);
    state.loopIn.store(0);
    state.loopOut.store(5 * 44100 * kUnitsPerFrame);
    EXPECT_EQ(state.cache->blocksNeededForRead(0, 4096, 1.0f), 2) << "4096 frames and the resampler's lead";
    EXPECT_EQ(state.cache->blocksNeededForRead(-5000, 100, 1.0f), 0);

    std::atomic<int> blocks{0};
    std::thread closer([&] {
        while (!holding.load() || blocks.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.cache->close();
    });
    bool silentBlock = false;
    auto result = ExportRender::run(state, [&](const float* b, int32_t frames) {
        double sum = 0;
        for (int32_t i = 0; i < frames * 2; ++i) sum += double(b[i]) * b[i];
        if (blocks.load() >= 4 && sum == 0) silentBlock = true;  // past the vocoder's start-up
        ++blocks;
        return true;
    });
    closer.join();
    EXPECT_TRUE(result.cancelled);
    ASSERT_TRUE(result.songError.has_value());
    EXPECT_FALSE(silentBlock);
    EXPECT_LT(result.blocks, 8) << "it stopped where the decoded song ended";
    EXPECT_FALSE(state.exportRunning.load());
}

TEST_F(EngineTest, HeldNoteSoundsTheReferenceToneWithoutASong) {
    state.maskNote.store(69);
    std::vector<float> left;
    for (int i = 0; i < 20; ++i) {
        auto out = block();
        for (size_t f = 0; f < out.size(); f += 2) left.push_back(out[f]);
        EXPECT_EQ(state.idleBlocks.load(), 0);
    }
    // After the attack, count rising zero crossings over one second's worth of frames.
    int crossings = 0;
    const size_t from = 8192;
    for (size_t i = from + 1; i < left.size(); ++i)
        if (left[i - 1] < 0 && left[i] >= 0) ++crossings;
    const double seconds = double(left.size() - from - 1) / 44100.0;
    EXPECT_NEAR(crossings / seconds, 440.0, 3.0);
    EXPECT_EQ(state.playPos.load(), 0);

    // The release lasts 0.3 s = 13,230 frames: the tone ends inside the 13th block after
    // the note is let go, and the 14th is the first in which nothing sounds (it counts as
    // idle, and it is silent).
    state.maskNote.store(0);
    std::vector<std::vector<float>> released;
    while (released.size() < 40 && state.idleBlocks.load() == 0) released.push_back(block());
    ASSERT_EQ(released.size(), 14u);
    auto peak = [](const std::vector<float>& b, size_t from, size_t to) {
        float m = 0;
        for (size_t i = from; i < to; ++i) m = std::max(m, std::abs(b[i]));
        return m;
    };
    EXPECT_GT(peak(released[12], 0, 2 * 100), 0.0f) << "the 13th still sounds at its start";
    EXPECT_EQ(peak(released[12], 2 * 950, 2048), 0.0f) << "and has ended by its end";
    EXPECT_EQ(peak(released[13], 0, 2048), 0.0f);
}

TEST(ApplyAudioModeTest, RewritesChannels) {
    struct Case {
        AudioMode mode;
        float left, right;
    } cases[] = {
        {AudioMode::Stereo, 0.5f, -0.25f},        {AudioMode::MonoLeft, 0.5f, 0.5f},
        {AudioMode::MonoRight, -0.25f, -0.25f},   {AudioMode::LeftMinusRight, 0.75f, 0.75f},
        {AudioMode::Mono, 0.125f, 0.125f},        {AudioMode(9), 0.5f, -0.25f},
    };
    for (const auto& c : cases) {
        std::vector<float> buf(8192);
        for (size_t i = 0; i < buf.size(); i += 2) {
            buf[i] = 0.5f;
            buf[i + 1] = -0.25f;
        }
        applyAudioMode(buf.data(), c.mode);
        EXPECT_EQ(buf[0], c.left) << int(c.mode);
        EXPECT_EQ(buf[1], c.right) << int(c.mode);
        EXPECT_EQ(buf[8190], c.left);
        EXPECT_EQ(buf[8191], c.right);
    }
}

TEST(EngineRateTest, ScrubFollowsTheTargetAndNaNIsZero) {
    EngineState s;
    s.songLoaded.store(false);
    s.scrubbing.store(true);
    s.playPos.store(0);
    s.scrubTarget.store(40 * 262144);
    float r = s.updateEngineRate();
    const double k = std::exp(-1024.0f / 4410.0f);
    EXPECT_NEAR(r, (1.0 - k) * 40.0, 1e-4);
    s.scrubTarget.store(1000 * 262144);
    EXPECT_EQ(s.updateEngineRate(), 18.0f) << "clamped";
    s.scrubbing.store(false);
    s.rate.store(std::nanf(""));
    s.playState.store(PlayState::Play);
    s.speed.store(1.0f);
    EXPECT_FLOAT_EQ(s.updateEngineRate(), float(3072.0 / 44100.0));
    s.rate.store(40.0f);
    s.playState.store(PlayState::FastForward);
    EXPECT_EQ(s.updateEngineRate(), 18.0f);
}

}  // namespace
