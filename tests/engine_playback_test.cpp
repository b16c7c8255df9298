// A generated song played by the engine through SDL's disk audio driver: the captured
// output must last as long as the song at the chosen speed and carry the shifted pitch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/AudioEngineEventListener.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "engine/SimpleSynth.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/OutputDriver.h"
#include "platform/audio/Session.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

constexpr int32_t kSongFrames = 441000;  // 10 s
constexpr double kToneHz = 440.0;

void writeToneWave(const std::string& path) {
    std::vector<int16_t> pcm(size_t(kSongFrames) * 2);
    for (int32_t i = 0; i < kSongFrames; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = int16_t(12000 * std::sin(2 * M_PI * kToneHz * i / 44100.0));
    auto writer = audio::AudioFileWriter::create(path, audio::AudioFileType::Wave, 44100, 2);
    ASSERT_TRUE(writer.ok()) << writer.error().localizedDescription();
    ASSERT_TRUE((*writer)->write(pcm.data(), kSongFrames).ok());
    ASSERT_TRUE((*writer)->close().ok());
}

struct StopListener : AudioEngineEventListener {
    int stops = 0;
    void audioEngineEventListener(int32_t id) override { stops += id == 1; }
};

// Frequency of the strongest component by counting rising zero crossings with linear
// interpolation between samples.
double measureFrequency(const std::vector<float>& left, size_t from, size_t to) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (left[i - 1] < 0 && left[i] >= 0) {
            double t = double(i - 1) + double(-left[i - 1]) / double(left[i] - left[i - 1]);
            if (first < 0) first = t;
            else ++crossings;
            last = t;
        }
    }
    return crossings > 0 ? crossings * 44100.0 / (last - first) : 0.0;
}

TEST(EnginePlaybackTest, DiskDriverCapturesSongAtThreeQuarterSpeedTwoHundredCentsUp) {
    auto dir = std::filesystem::temp_directory_path() / ("lk-e2e-engine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string song = (dir / "song.wav").string();
    const std::string capture = (dir / "capture.raw").string();
    writeToneWave(song);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);  // as fast as the engine renders
    audio::setOutputDriverFactory({});
    // Cycles of one block: with the disk driver running faster than real time, each refill
    // happens at the switch, on the device thread, and none can come late.
    ASSERT_TRUE(audio::Session::shared().setPreferredIOBufferDuration(1024.0 / 44100.0));

    EngineState state;
    StopListener listener;
    state.synth = std::make_shared<SimpleSynth>();
    state.synth->setup(44100);
    state.vocoder = std::make_shared<StereoLockedVocoder>();
    state.vocoder->setup(12, 2);
    state.sizeBuffers();
    state.cache = std::make_shared<AudioFileCache>();
    state.cache->setup(44100, 441, 1024, 5.0, dir.string());
    auto opened = state.cache->open(song, 476280000);
    ASSERT_TRUE(opened.ok());
    ASSERT_EQ(opened.value(), kSongFrames);
    ASSERT_TRUE(state.cache->waitUntilDecoded(lktest::allowingForLoad(60)));
    state.songLoaded.store(true);
    state.eventCallback.store(&postAudioEngineEvent);
    state.eventContext.store(listener.eventContext());

    // Play at 75 %, 200 cents up, from the start, as the transport sets it.
    state.speed.store(0.75f);
    state.pitchShiftCents.store(200.0f);
    state.playState.store(PlayState::Play);
    state.rate.store(0.75f);

    state.output = std::make_shared<AudioOutput>();
    state.output->setup(44100, 2, 1024, &engineRenderCallback, &state);
    state.output->start();
    ASSERT_TRUE(state.output->isRunning());
    auto deadline = std::chrono::steady_clock::now() + lktest::allowingForLoad(120);
    while (state.playState.load() != PlayState::Stop && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(state.playState.load(), PlayState::Stop) << "the song never reached its end";
    // Let the vocoder's tail and a little silence through, then stop.
    const uint64_t cycles = state.output->unit()->cyclesRendered();
    while (state.output->unit()->cyclesRendered() < cycles + 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.output->stop();
    audio::Session::shared().reset();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_EQ(state.output->underruns(), 0u);
    EXPECT_EQ(deliverAudioEngineEvents(), 1);
    EXPECT_EQ(listener.stops, 1);
    EXPECT_EQ(state.playPos.load(), int64_t(kSongFrames) * 256);

    std::ifstream in(capture, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(in);
    const size_t bytes = size_t(in.tellg());
    std::vector<float> interleaved(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(interleaved.data()), std::streamsize(interleaved.size() * sizeof(float)));
    std::vector<float> left(interleaved.size() / 2);
    for (size_t i = 0; i < left.size(); ++i) left[i] = interleaved[2 * i];

    // Where the sound is: first and last frames above -40 dBFS.
    size_t first = left.size(), last = 0;
    for (size_t i = 0; i < left.size(); ++i)
        if (std::fabs(left[i]) > 0.01f) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, last);
    const double expectedFrames = kSongFrames / 0.75;  // 588,000 frames, 13.33 s
    EXPECT_NEAR(double(last - first), expectedFrames, expectedFrames * 0.01);

    const double expectedHz = kToneHz * std::pow(2.0, 200.0 / 1200.0);  // 493.88 Hz
    const size_t mid = first + (last - first) / 2;
    const double measured = measureFrequency(left, mid - 44100, mid + 44100);
    EXPECT_NEAR(1200.0 * std::log2(measured / expectedHz), 0.0, 5.0) << measured << " Hz";

    std::filesystem::remove_all(dir);
}

}  // namespace
