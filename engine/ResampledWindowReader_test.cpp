#include "engine/ResampledWindowReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/AudioFileCache.h"
#include "engine/FastResampler.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/testing/AudioFixtures.h"

namespace {

namespace fx = audio::testing;

constexpr auto kResampledWindowReaderDecodeWait = std::chrono::seconds(120);
constexpr int32_t kResampledWindowReaderWindow = 4096;

// A song of low partials (any ratio up to 8 keeps them) of `seconds`, decoded by a real
// cache.
class ResampledWindowReaderTest : public ::testing::Test {
protected:
    void open(const std::vector<float>& samples, const std::string& name) {
        std::string path = dir.file(name);
        auto w = audio::AudioFileWriter::create(path, audio::AudioFileType::Wave, 44100, 2);
        ASSERT_TRUE(w.ok());
        std::vector<int16_t> pcm(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) pcm[i] = int16_t(std::lrint(samples[i] * 32767.0f));
        ASSERT_TRUE((*w)->write(pcm.data(), int64_t(pcm.size() / 2)).ok());
        ASSERT_TRUE((*w)->close().ok());
        ASSERT_TRUE(cache.open(path, 476280000).ok());
        ASSERT_TRUE(cache.waitUntilDecoded(kResampledWindowReaderDecodeWait));
        song = pcm;
    }
    void SetUp() override {
        std::filesystem::create_directories(dir.file("Caches"));
        cache.setup(44100, 441, 1000, 5.0, dir.file("Caches"));
    }

    // The song resampled from input position `start`: windowFrames frames at `ratio`, each
    // by a resampler of our own from its own exact position over the song's samples.
    std::vector<float> reference(double start, float ratio) const {
        const int64_t first = int64_t(std::floor(start)) - 20;
        const int32_t inFrames = int32_t(std::floor(float(kResampledWindowReaderWindow) * ratio)) + 40;
        std::vector<float> gather(size_t(inFrames) * 2, 0.0f);
        for (int32_t k = 0; k < inFrames; ++k) {
            const int64_t f = first + k;
            if (f < 0 || size_t(2 * f + 1) >= song.size()) continue;
            for (int c = 0; c < 2; ++c) gather[size_t(2 * k + c)] = float(song[size_t(2 * f + c)]) / 32767.0f;
        }
        FastResampler resampler;
        resampler.init(2);
        std::vector<float> out(size_t(kResampledWindowReaderWindow) * 2);
        for (int32_t k = 0; k < kResampledWindowReaderWindow; ++k)
            resampler.process(gather.data(), inFrames, out.data() + 2 * k, 1, 1.0f / ratio,
                              float(start + k * double(ratio) - double(first)));
        return out;
    }

    fx::TempDir dir;
    AudioFileCache cache;
    std::vector<int16_t> song;
};

double maxDifferenceFrom(const float* a, const std::vector<float>& b) {
    double d = 0;
    for (size_t i = 0; i < b.size(); ++i) d = std::max(d, double(std::abs(a[i] - b[i])));
    return d;
}

// Windows read forwards, backwards and after a jump, at the pitch ratios of the export:
// each starts within ratio / (2 kPhases) source frames of the asked start, is the song resampled from
// there (against a resampler of our own and against the signal itself), and the overlaps
// are not resampled again.
TEST_F(ResampledWindowReaderTest, WindowsAreTheSongResampledFromTheNearestGridPoint) {
    const int64_t frames = 44100 * 12;
    open(fx::render(fx::lowSignal, 44100, 2, frames), "low.wav");
    struct Walk {
        float ratio;
        int32_t from;
        int32_t advance;
    };
    for (Walk walk : {Walk{1.122462f, 0, 768}, Walk{1.122462f, 300000, -768}, Walk{0.749154f, 1000, 1280},
                      Walk{1.498307f, 400000, -512}, Walk{1.0f, 5000, 1024}, Walk{2.0f, 20000, 3000},
                      Walk{0.5f, 100000, 5000}}) {
        ResampledWindowReader reader(cache);
        reader.reset(kResampledWindowReaderWindow, walk.ratio);
        int32_t start = walk.from;
        const int kWindows = 40;
        for (int i = 0; i < kWindows; ++i, start += walk.advance) {
            if (i == kWindows / 2) start += 50000 * (walk.advance > 0 ? 1 : -1);  // a jump: nothing overlaps
            SCOPED_TRACE(::testing::Message() << "ratio " << walk.ratio << " start " << start);
            const float* window = reader.window(start);
            const double at = reader.windowStart(start);
            ASSERT_LE(std::abs(at - double(start)),
                      double(walk.ratio) / (2 * ResampledWindowReader::kPhases) + 1e-6);
            EXPECT_LT(maxDifferenceFrom(window, reference(at, walk.ratio)), 1e-4);
            double worst = 0;
            for (int32_t k = 0; k < kResampledWindowReaderWindow; ++k) {
                const double t = (at + k * double(walk.ratio)) / 44100.0;
                if (t * 44100 < 6 || t * 44100 > double(frames) - 6) continue;
                for (int c = 0; c < 2; ++c)
                    worst = std::max(worst, std::abs(window[size_t(2 * k + c)] - fx::lowSignal(c, t)));
            }
            EXPECT_LT(worst, 0.01);
        }
        // Each grid adds only the frames its windows moved by: a window after a step of
        // `moved` frames takes at most kPhases x moved new frames from the grid it lies on
        // (the last window on that grid was at most kPhases steps before), and a jump a
        // whole window on each grid.
        const double moved = std::abs(double(walk.advance)) / double(walk.ratio) + 1;
        const int phases = ResampledWindowReader::kPhases;
        EXPECT_LE(reader.framesResampled(),
                  int64_t(2 * phases * kResampledWindowReaderWindow + (kWindows - 2) * moved * phases));
        if (moved * phases < kResampledWindowReaderWindow / 2)
            EXPECT_LT(reader.framesResampled(), int64_t(kWindows) * kResampledWindowReaderWindow * 3 / 4)
                << "far less than reading every window whole, at ratio " << walk.ratio;
    }
}

// At ratio 1 the grid is the song's own frames: a window is the song from its start.
TEST_F(ResampledWindowReaderTest, AtRatioOneAWindowIsTheSongItself) {
    open(fx::render(fx::lowSignal, 44100, 2, 44100 * 11), "low.wav");
    ResampledWindowReader reader(cache);
    reader.reset(kResampledWindowReaderWindow, 1.0f);
    for (int32_t start : {0, 777, 1554, 100000}) {
        const float* window = reader.window(start);
        EXPECT_EQ(reader.windowStart(start), double(start));
        for (int32_t i = 0; i < kResampledWindowReaderWindow * 2; ++i)
            ASSERT_NEAR(window[i], song[size_t(2 * start + i)] / 32767.0f, 1e-6) << start << " " << i;
    }
}

// Another song opened under a reader: its windows are the new song's, never frames the
// reader held of the old one; before the song and past its end is silence, as is every
// window at a ratio the cache cannot read.
TEST_F(ResampledWindowReaderTest, ANewSongIsReadAfreshAndEdgesAreSilence) {
    open(std::vector<float>(size_t(44100 * 10) * 2, 0.5f), "half.wav");
    ResampledWindowReader reader(cache);
    reader.reset(kResampledWindowReaderWindow, 1.122462f);
    const float* window = reader.window(50000);
    for (int32_t i = 0; i < kResampledWindowReaderWindow * 2; ++i) ASSERT_NEAR(window[i], 0.5f, 1e-3) << i;

    open(std::vector<float>(size_t(44100 * 10) * 2, -0.25f), "quarter.wav");
    window = reader.window(50768);
    for (int32_t i = 0; i < kResampledWindowReaderWindow * 2; ++i) ASSERT_NEAR(window[i], -0.25f, 1e-3) << i;

    window = reader.window(-20000);
    for (int32_t i = 0; i < kResampledWindowReaderWindow * 2; ++i) ASSERT_EQ(window[i], 0.0f) << i;
    window = reader.window(44100 * 11);
    for (int32_t i = 0; i < kResampledWindowReaderWindow * 2; ++i) ASSERT_EQ(window[i], 0.0f) << i;

    for (float ratio : {0.0f, -1.0f, NAN, INFINITY, 12.0f}) {
        reader.reset(kResampledWindowReaderWindow, ratio);
        window = reader.window(50000);
        for (int32_t i = 0; i < kResampledWindowReaderWindow * 2; ++i) ASSERT_EQ(window[i], 0.0f) << ratio;
    }
}

// A window that reuses frames of one song and gathers the rest while the next song opens
// holds the first song and silence, never the end of one song beside the start of the next:
// the reader is held as it begins to gather, and the other song is opened meanwhile.
TEST_F(ResampledWindowReaderTest, AWindowBuiltWhileASongOpensHoldsOneSong) {
    open(std::vector<float>(size_t(44100 * 10) * 2, -0.25f), "quarter.wav");
    const std::string quarter = dir.file("quarter.wav");
    open(std::vector<float>(size_t(44100 * 10) * 2, 0.5f), "half.wav");
    ResampledWindowReader windowReader(cache);
    windowReader.reset(kResampledWindowReaderWindow, 1.122462f);
    const float* window = windowReader.window(50000);
    for (int32_t i = 0; i < kResampledWindowReaderWindow * 2; ++i) ASSERT_NEAR(window[i], 0.5f, 1e-3) << i;

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    cache.setGatherHook([&] {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    std::thread reader([&] { window = windowReader.window(50768); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    const bool reopened =
        cache.open(quarter, 476280000).ok() && cache.waitUntilDecoded(kResampledWindowReaderDecodeWait);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    reader.join();
    cache.setGatherHook({});
    ASSERT_TRUE(reopened);
    // The frames the grid held of the first song, then silence where the window went on.
    EXPECT_NEAR(window[0], 0.5f, 1e-3);
    for (int32_t i = 0; i < kResampledWindowReaderWindow * 2; ++i)
        ASSERT_GT(window[i], -0.1f) << "frame " << i / 2 << " is of the song opened meanwhile";
    // The next window is of the new song.
    window = windowReader.window(51536);
    for (int32_t i = 0; i < kResampledWindowReaderWindow * 2; ++i) ASSERT_NEAR(window[i], -0.25f, 1e-3) << i;
}

}  // namespace
