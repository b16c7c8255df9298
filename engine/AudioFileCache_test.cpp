#include "engine/AudioFileCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/FastResampler.h"
#include "platform/audio/AudioFileError.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/dsp/Simd.h"
#include "platform/foundation/Log.h"

namespace {

namespace fx = audio::testing;
using audio::AudioFileErrorCode;
using State = AudioFileCache::DecodeState;

constexpr auto kDecodeWait = std::chrono::seconds(120);
constexpr int32_t kOverviewPoints = 1000;

// Holds the decoder before one chosen block until released (or until the song closes).
class Gate {
public:
    explicit Gate(int32_t holdAt) : holdAt_(holdAt) {}
    AudioFileCache::DecodeHook hook() {
        return [this](int32_t block, const std::stop_token& stop) {
            if (block != holdAt_) return;
            std::unique_lock lock(mutex_);
            reached_ = true;
            changed_.notify_all();
            changed_.wait(lock, stop, [&] { return open_; });
        };
    }
    bool waitReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDecodeWait, [&] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    int32_t holdAt_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool reached_ = false;
    bool open_ = false;
};

void setUp(AudioFileCache& cache, const fx::TempDir& dir) {
    std::filesystem::create_directories(dir.file("Caches"));
    cache.setup(44100, 441, kOverviewPoints, 5.0, dir.file("Caches"));
}

// The whole block file, read through the cache's descriptor.
std::vector<int16_t> blockFile(const AudioFileCache& cache) {
    int fd = cache.blockFileDescriptor();
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    std::vector<int16_t> data(size_t(st.st_size) / 2);
    size_t done = 0;
    while (done < size_t(st.st_size)) {
        ssize_t n = ::pread(fd, reinterpret_cast<char*>(data.data()) + done, size_t(st.st_size) - done, off_t(done));
        if (n <= 0) break;
        done += size_t(n);
    }
    return data;
}

std::vector<float> toFloat(const std::vector<int16_t>& pcm, size_t count) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = float(pcm[i]) / 32767.0f;
    return out;
}

// What read() must return: the gathered window resampled by a resampler of our own.
std::vector<float> referenceRead(const std::vector<int16_t>& blocks, int64_t readableFrames, int32_t start,
                                 int32_t outFrames, bool reverse, float ratio) {
    const int32_t inFrames = int32_t(std::floor(float(outFrames) * ratio)) + 40;
    std::vector<float> gather(size_t(inFrames) * 2, 0.0f);
    for (int32_t k = 0; k < inFrames; ++k) {
        int64_t f = int64_t(start) - 20 + k;
        if (f < 0 || f >= readableFrames) continue;
        for (int c = 0; c < 2; ++c) gather[size_t(2 * k + c)] = float(blocks[size_t(2 * f + c)]) * (1.0f / 32767.0f);
    }
    FastResampler resampler;
    resampler.init(2);
    std::vector<float> out(size_t(outFrames) * 2);
    resampler.process(gather.data(), inFrames, out.data(), outFrames, 1.0f / ratio, 20.0f);
    if (reverse)
        for (int32_t i = 0, j = outFrames - 1; i < j; ++i, --j) {
            std::swap(out[size_t(2 * i)], out[size_t(2 * j)]);
            std::swap(out[size_t(2 * i + 1)], out[size_t(2 * j + 1)]);
        }
    return out;
}

double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, double(std::abs(a[i] - b[i])));
    return d;
}

// A WAVE file of 16-bit stereo whose every sample is `value`.
std::string constantSong(const fx::TempDir& dir, const std::string& name, int16_t value, int64_t frames) {
    std::string path = dir.file(name);
    auto w = audio::AudioFileWriter::create(path, audio::AudioFileType::Wave, 44100, 2);
    if (!w.ok()) return {};
    std::vector<int16_t> chunk(44100 * 2, value);
    for (int64_t done = 0; done < frames; done += 44100)
        if (!(*w)->write(chunk.data(), std::min<int64_t>(44100, frames - done)).ok()) return {};
    return (*w)->close().ok() ? path : std::string();
}

std::string lowSignalSong(const fx::TempDir& dir, int64_t frames) {
    std::string path = dir.file("low.wav");
    return fx::encode(fx::render(fx::lowSignal, 44100, 2, frames), 44100, 2, "-c:a pcm_s16le", path) ? path : "";
}

struct CacheFormat {
    const char* name;
    const char* extension;
    const char* args;
    int rate;
    int channels;
    bool video;
    double minCorrelation;
};

class CacheFormats : public ::testing::TestWithParam<CacheFormat> {};

// Each format decodes into the block layout: exactly the song's frames (at 44.1 kHz
// stereo) in 4096-frame blocks, the last one zero-padded, and the envelopes are the
// min/max of the block file's frames.
TEST_P(CacheFormats, DecodesIntoTheBlockFileWithItsEnvelopes) {
    const CacheFormat& c = GetParam();
    fx::TempDir dir;
    const int64_t sourceFrames = int64_t(c.rate) * 11 + 13;
    std::string path = dir.file(std::string("song.") + c.extension);
    ASSERT_TRUE(fx::encode(fx::render(fx::songSignal, c.rate, c.channels, sourceFrames), c.rate, c.channels, c.args,
                           path, c.video));
    AudioFileCache cache;
    setUp(cache, dir);
    auto opened = cache.open(path, 476280000);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    const int32_t songFrames = *opened;
    EXPECT_EQ(songFrames, int32_t(sourceFrames * 44100 / c.rate));
    EXPECT_EQ(cache.songFrames(), songFrames);
    const int32_t blocks = (songFrames + 4095) / 4096;
    EXPECT_EQ(cache.blockCount(), blocks);
    ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
    EXPECT_EQ(cache.decodeState(), State::Decoded);
    EXPECT_FALSE(cache.decodeError().has_value());
    EXPECT_EQ(cache.decodedBlocks(), blocks);

    std::vector<int16_t> file = blockFile(cache);
    ASSERT_EQ(file.size(), size_t(blocks) * 4096 * 2) << "block b at b x 16,384 bytes, nothing else";
    for (size_t i = size_t(songFrames) * 2; i < file.size(); ++i) ASSERT_EQ(file[i], 0) << "padding at " << i / 2;
    std::vector<float> decoded = toFloat(file, size_t(songFrames) * 2);
    auto reference = fx::render(fx::songSignal, 44100, 2, songFrames);
    if (c.channels == 1)
        for (int32_t i = 0; i < songFrames; ++i) reference[size_t(2 * i + 1)] = reference[size_t(2 * i)];
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_GE(fx::correlation(reference.data(), decoded.data(), 2, ch, songFrames), c.minCorrelation);
        EXPECT_EQ(fx::bestLag(reference.data(), decoded.data(), 2, ch, songFrames, 32), 0);
    }

    // Both envelopes against the min/max of the block file's frames.
    struct {
        const Envelope& env;
        int64_t spanFrames, spanPoints, points;
    } envelopes[] = {
        {cache.waveformEnvelope(), 44100, 100, songFrames / 441},
        {cache.overviewEnvelope(), songFrames, kOverviewPoints, kOverviewPoints},
    };
    for (const auto& e : envelopes) {
        ASSERT_EQ(e.env.points(), e.points);
        EXPECT_EQ(e.env.nextPoint(), e.points);
        for (int64_t i = 0; i < e.points; ++i) {
            int64_t a = i * e.spanFrames / e.spanPoints, b = (i + 1) * e.spanFrames / e.spanPoints;
            int16_t hi = file[size_t(2 * a)], lo = hi;
            for (int64_t k = 2 * a; k < 2 * b; ++k) {
                hi = std::max(hi, file[size_t(k)]);
                lo = std::min(lo, file[size_t(k)]);
            }
            ASSERT_EQ(e.env.maxValue(int32_t(i)), hi) << "point " << i;
            ASSERT_EQ(e.env.minValue(int32_t(i)), lo) << "point " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CacheFormats,
    ::testing::Values(CacheFormat{"wave_48k_mono", "wav", "-c:a pcm_s16le", 48000, 1, false, 0.999},
                      CacheFormat{"mp3_44k_stereo", "mp3", "-c:a libmp3lame -b:a 192k", 44100, 2, false, 0.98},
                      CacheFormat{"m4a_48k_stereo", "m4a", "-c:a aac -b:a 160k", 48000, 2, false, 0.98},
                      CacheFormat{"flac_44k_mono", "flac", "-c:a flac", 44100, 1, false, 0.9999},
                      CacheFormat{"vorbis_48k_stereo", "ogg", "-c:a libvorbis -q:a 6", 48000, 2, false, 0.98},
                      CacheFormat{"mp4_video_44k_stereo", "mp4", "-c:a aac -b:a 160k", 44100, 2, true, 0.98}),
    [](const ::testing::TestParamInfo<CacheFormat>& info) { return std::string(info.param.name); });

// A 3-second song is 10 seconds long, silent after its end; a budget below the song cuts
// it (but never below 10 s), and the cut's last partial block is decoded, not dropped.
TEST(AudioFileCache, ShortSongsArePaddedAndBudgetsCut) {
    fx::TempDir dir;
    std::string shortSong = dir.file("short.wav");
    ASSERT_TRUE(fx::encode(fx::render(fx::songSignal, 44100, 2, 44100 * 3), 44100, 2, "-c:a pcm_s16le", shortSong));
    std::string longSong = lowSignalSong(dir, 44100 * 11);
    AudioFileCache cache;
    setUp(cache, dir);

    for (int32_t budget : {476280000, 300000}) {
        auto opened = cache.open(shortSong, budget);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(*opened, 441000);
        EXPECT_EQ(cache.waveformEnvelope().points(), 1000);
        ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
        EXPECT_FALSE(cache.decodeError().has_value());
        std::vector<int16_t> file = blockFile(cache);
        ASSERT_EQ(file.size(), size_t(108) * 8192);
        bool heard = false;
        for (size_t i = 0; i < size_t(44100 * 3) * 2; ++i) heard |= file[i] != 0;
        EXPECT_TRUE(heard);
        for (size_t i = size_t(44100 * 3) * 2; i < file.size(); ++i) ASSERT_EQ(file[i], 0);
        EXPECT_EQ(cache.waveformEnvelope().maxValue(400), 0);  // after the song: silence
        EXPECT_GT(cache.waveformEnvelope().maxValue(100), 0);
    }

    auto cut = cache.open(longSong, 450000);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(*cut, 450000);
    EXPECT_EQ(cache.blockCount(), 110);  // 109 full blocks and 3,584 frames
    ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
    std::vector<int16_t> file = blockFile(cache);
    ASSERT_EQ(file.size(), size_t(110) * 8192);
    auto reference = fx::render(fx::lowSignal, 44100, 2, 450000);
    for (int64_t f = 449000; f < 450000; ++f)
        ASSERT_NEAR(file[size_t(2 * f)] / 32767.0, reference[size_t(2 * f)], 1.0 / 16000) << f;
    for (size_t i = 450000 * 2; i < file.size(); ++i) ASSERT_EQ(file[i], 0);
}

// The envelopes of a song shorter than its 10 seconds end where the song ends: every point
// the song fills holds the song's extremes (a constant song: its value, never the zero of
// the padding), the point the song leaves half-filled and every later one stay 0. The same
// holds for a file that ends early (it claims more frames than it has).
TEST(AudioFileCache, EnvelopesOfAShortSongEndWhereTheSongEnds) {
    const int64_t frames = 44100 * 3 + 200;  // the last waveform point gets 200 of its 441 frames
    for (bool endsEarly : {false, true}) {
        SCOPED_TRACE(endsEarly ? "a 12-second file cut after 3 seconds" : "a 3-second song");
        fx::TempDir dir;
        std::string path = constantSong(dir, "short.wav", 5000, endsEarly ? 44100 * 12 : frames);
        ASSERT_FALSE(path.empty());
        AudioFileCache cache;
        setUp(cache, dir);
        Gate gate(0);  // the file is cut once it is open, before its first block is read
        if (endsEarly) cache.setDecodeHook(gate.hook());
        auto opened = cache.open(path, 476280000);
        ASSERT_TRUE(opened.ok());
        const int32_t songFrames = *opened;
        ASSERT_EQ(songFrames, endsEarly ? 44100 * 12 : 441000);
        if (endsEarly) {
            ASSERT_TRUE(gate.waitReached());
            std::filesystem::resize_file(path, 44 + uint64_t(frames) * 4);
            gate.release();
        }
        ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));

        const Envelope& waveform = cache.waveformEnvelope();
        ASSERT_EQ(waveform.points(), songFrames / 441);
        const int32_t full = int32_t(frames / 441);  // 300 points lie wholly inside the sound
        for (int32_t i = 0; i < waveform.points(); ++i) {
            const int16_t expected = i < full ? 5000 : 0;
            ASSERT_EQ(waveform.maxValue(i), expected) << "waveform point " << i;
            ASSERT_EQ(waveform.minValue(i), expected) << "waveform point " << i;
        }
        EXPECT_EQ(waveform.nextPoint(), full) << "the half-filled point never completes";

        const Envelope& overview = cache.overviewEnvelope();
        int32_t drawn = 0;
        for (int32_t i = 0; i < overview.points(); ++i) {
            const bool inside = overview.pointStart(i + 1) <= frames;
            drawn += inside;
            ASSERT_EQ(overview.maxValue(i), inside ? 5000 : 0) << "overview point " << i;
            ASSERT_EQ(overview.minValue(i), inside ? 5000 : 0) << "overview point " << i;
        }
        EXPECT_EQ(drawn, int32_t(frames * kOverviewPoints / songFrames));
    }
}

// Windows at pitch ratios from 1/8 to 8, forwards and reversed, are the block file's
// frames resampled around the position; they follow the signal itself, and start 0
// begins with the song's first frame.
TEST(AudioFileCache, ReadsResampleAtAnyRatioForwardsAndBackwards) {
    fx::TempDir dir;
    const int64_t frames = 44100 * 11;
    std::string path = lowSignalSong(dir, frames);
    AudioFileCache cache;
    setUp(cache, dir);
    ASSERT_TRUE(cache.open(path, 476280000).ok());
    ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
    const std::vector<int16_t> file = blockFile(cache);
    const int64_t readable = int64_t(cache.decodedBlocks()) * 4096;

    std::vector<float> out(4096 * 2), reversed(4096 * 2);
    for (float ratio : {0.125f, 0.5f, 0.840896f, 1.0f, 1.189207f, 2.0f, 4.0f, 8.0f}) {
        for (int32_t start : {0, 100000, 460000}) {
            SCOPED_TRACE(::testing::Message() << "ratio " << ratio << " start " << start);
            cache.read(out.data(), start, 4096, false, ratio);
            cache.read(reversed.data(), start, 4096, true, ratio);
            EXPECT_LT(maxDifference(out, referenceRead(file, readable, start, 4096, false, ratio)), 1e-6);
            EXPECT_LT(maxDifference(reversed, referenceRead(file, readable, start, 4096, true, ratio)), 1e-6);
            for (int32_t k = 0; k < 4096; ++k) {
                ASSERT_EQ(reversed[size_t(2 * k)], out[size_t(2 * (4095 - k))]);
                ASSERT_EQ(reversed[size_t(2 * k + 1)], out[size_t(2 * (4095 - k) + 1)]);
            }
            // Output frame k is the song at start + k x ratio (inside the song).
            double worst = 0;
            for (int32_t k = 0; k < 4096; ++k) {
                double t = (start + k * double(ratio)) / 44100.0;
                if (t * 44100 < 6 || t * 44100 > frames - 6) continue;
                for (int c = 0; c < 2; ++c)
                    worst = std::max(worst, std::abs(out[size_t(2 * k + c)] - fx::lowSignal(c, t)));
            }
            EXPECT_LT(worst, 0.01);
        }
    }
    // At ratio 1 frame k is song frame start + k exactly, from the first frame on.
    cache.read(out.data(), 0, 4096, false, 1.0f);
    for (int32_t i = 0; i < 4096 * 2; ++i) ASSERT_NEAR(out[size_t(i)], file[size_t(i)] / 32767.0f, 1e-6);
    // Beyond the song: silence.
    cache.read(out.data(), int32_t(readable) + 100, 4096, false, 2.0f);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

// While the decoder is held before block 6, blocks 0-5 read as audio and everything
// from block 6 on as silence; once it has passed, the same read returns the audio.
TEST(AudioFileCache, ReadsGiveSilenceUntilTheDecoderReachesThem) {
    fx::TempDir dir;
    std::string path = lowSignalSong(dir, 44100 * 11);
    AudioFileCache cache;
    setUp(cache, dir);
    Gate gate(6);
    cache.setDecodeHook(gate.hook());
    ASSERT_TRUE(cache.open(path, 476280000).ok());
    ASSERT_TRUE(gate.waitReached());
    EXPECT_EQ(cache.decodedBlocks(), 6);
    EXPECT_EQ(cache.decodeState(), State::Decoding);

    std::vector<float> out(4096 * 2);
    cache.read(out.data(), 2 * 4096 + 100, 4096, false, 1.0f);
    EXPECT_GT(fx::rms(out.data(), 2, 0, 4096), 0.2);
    cache.read(out.data(), 20 * 4096, 4096, false, 1.0f);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    // Straddling the decoded end: audio up to frame 24,576, silence after it.
    cache.read(out.data(), 6 * 4096 - 2048, 4096, false, 1.0f);
    EXPECT_GT(fx::rms(out.data(), 2, 0, 2000), 0.2);
    for (int32_t k = 2048 + 6; k < 4096; ++k) ASSERT_EQ(out[size_t(2 * k)], 0.0f) << k;

    gate.release();
    ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
    cache.read(out.data(), 20 * 4096, 4096, false, 1.0f);
    std::vector<int16_t> file = blockFile(cache);
    EXPECT_LT(maxDifference(out, referenceRead(file, int64_t(file.size() / 2), 20 * 4096, 4096, false, 1.0f)), 1e-6);
    EXPECT_GT(fx::rms(out.data(), 2, 0, 4096), 0.2);
}

// The ring holds 5 s (54 blocks); block b + 54 takes block b's slot, and block b is
// fetched again when it is next needed.
TEST(AudioFileCache, RingSlotsRepeatEveryRingLength) {
    fx::TempDir dir;
    std::string path = lowSignalSong(dir, 44100 * 11);
    AudioFileCache cache;
    setUp(cache, dir);
    EXPECT_EQ(cache.ringSlots(), 54);
    ASSERT_TRUE(cache.open(path, 476280000).ok());
    ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
    std::vector<int16_t> file = blockFile(cache);
    EXPECT_EQ(cache.fetchBlock(3), 3);
    EXPECT_EQ(cache.fetchBlock(57), 3);
    EXPECT_EQ(cache.fetchBlock(200), -1) << "not a block of this song";
    std::vector<float> out(4096 * 2);
    for (int32_t block : {3, 57, 3}) {
        cache.read(out.data(), block * 4096 + 30, 4000, false, 1.0f);
        for (int32_t k = 0; k < 4000; ++k)
            ASSERT_NEAR(out[size_t(2 * k)], file[size_t(2 * (block * 4096 + 30 + k))] / 32767.0f, 1e-6);
    }
}

TEST(AudioFileCache, GatheredFramesAreTheBlockFileScaledAtEveryInstructionSetLevel) {
    fx::TempDir dir;
    // A ramp through every 16-bit value, so that each lane of a wide conversion meets both
    // signs and both ends of the range.
    std::vector<int16_t> pcm(size_t(44100 * 11) * 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(int32_t(i * 7 % 65536) - 32768);
    const std::string path = dir.file("ramp.wav");
    {
        auto writer = audio::AudioFileWriter::create(path, audio::AudioFileType::Wave, 44100, 2);
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE((*writer)->write(pcm.data(), int64_t(pcm.size() / 2)).ok());
        ASSERT_TRUE((*writer)->close().ok());
    }
    AudioFileCache cache;
    setUp(cache, dir);
    const dsp::SimdLevel before = dsp::simdLevel();
    for (dsp::SimdLevel level :
         {dsp::SimdLevel::Portable, dsp::SimdLevel::Sse4, dsp::SimdLevel::Avx2, dsp::SimdLevel::Avx512}) {
        if (dsp::setSimdLevel(level) != level) continue;
        SCOPED_TRACE(dsp::simdLevelName(level));
        // Opened again for each level: the ring then holds nothing converted by another.
        auto opened = cache.open(path, 476280000);
        ASSERT_TRUE(opened.ok());
        ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
        const int32_t frames = *opened;
        std::vector<float> out(size_t(frames) * 2);
        cache.gather(out.data(), 0, frames);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], float(pcm[i]) * (1.0f / 32767.0f)) << "sample " << i;
        // Runs that start and end inside blocks, across block edges.
        for (int64_t first : {int64_t(7), int64_t(4096 * 3 - 5), int64_t(4096 * 50 + 4093)}) {
            const int32_t count = 4096 * 2 + 13;
            std::vector<float> run(size_t(count) * 2);
            cache.gather(run.data(), first, count);
            for (size_t i = 0; i < run.size(); ++i)
                ASSERT_EQ(run[i], float(pcm[size_t(first) * 2 + i]) * (1.0f / 32767.0f))
                    << "frame " << first << " + " << i / 2;
        }
    }
    dsp::setSimdLevel(before);
}

// gather() reads the blocks after a missed one with it: never a block the decoder has not
// written yet (gathered again once it has, it is the song, not the silence of before), never
// past the ring's last slot, and the blocks it replaces come back when needed again.
TEST(AudioFileCache, GatherReadsAheadOnlyDecodedBlocksAndKeepsTheRingTrue) {
    fx::TempDir dir;
    std::string path = lowSignalSong(dir, 44100 * 11);
    AudioFileCache cache;
    setUp(cache, dir);
    ASSERT_EQ(cache.ringSlots(), 54);
    Gate gate(3);
    cache.setDecodeHook(gate.hook());
    ASSERT_TRUE(cache.open(path, 476280000).ok());
    ASSERT_TRUE(gate.waitReached());
    ASSERT_EQ(cache.decodedBlocks(), 3);
    const int32_t count = 4096 * 6;
    std::vector<float> run(size_t(count) * 2);
    cache.gather(run.data(), 0, count);
    for (int32_t k = 3 * 4096; k < count; ++k) ASSERT_EQ(run[size_t(2 * k)], 0.0f) << "frame " << k;
    gate.release();
    ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
    const std::vector<int16_t> file = blockFile(cache);
    // Forwards from the start (blocks 0-2 held, 3 on read ahead), across the ring's wrap
    // (slots 48-53, then 0-3), backwards over blocks replaced meanwhile, and again.
    for (int64_t first : {int64_t(0), int64_t(4096 * 48 + 17), int64_t(4096 * 2 + 5), int64_t(4096 * 60 - 3),
                          int64_t(4096 * 4), int64_t(0)}) {
        cache.gather(run.data(), first, count);
        for (size_t i = 0; i < run.size(); ++i)
            ASSERT_EQ(run[i], float(file[size_t(first) * 2 + i]) * (1.0f / 32767.0f))
                << "frame " << first << " + " << i / 2;
    }
}

// Songs A (all +8192) and B (all -8192) are opened in turn while the previous one is
// still decoding, some times with its decoder parked inside a block, while another thread
// reads all the time. No read that starts after an open returned sees the other song,
// and no block of the new block file holds the old song.
TEST(AudioFileCache, ReopeningWhileDecodingNeverMixesSongs) {
    fx::TempDir dir;
    const int64_t frames = 44100 * 30;
    std::string songs[2] = {constantSong(dir, "a.wav", 8192, frames), constantSong(dir, "b.wav", -8192, frames)};
    ASSERT_FALSE(songs[0].empty());
    ASSERT_FALSE(songs[1].empty());
    std::vector<std::unique_ptr<Gate>> gates;  // outlive every decoder that uses them
    AudioFileCache cache;
    setUp(cache, dir);

    // Even while no open is in progress; open i (from 1) makes it 2i.
    std::atomic<uint32_t> sequence{0};
    std::atomic<bool> done{false};
    // Set while the main thread retries a read that met the reader thread's read.
    std::atomic<bool> readerStepsAside{false};
    std::atomic<int64_t> checkedReads{0}, mixed{0};
    // Stops and joins the reader however the test leaves (a failed assertion returns early).
    struct ReaderStop {
        std::atomic<bool>& done;
        std::thread& reader;
        ~ReaderStop() {
            done = true;
            if (reader.joinable()) reader.join();
        }
    };
    std::thread reader;
    ReaderStop readerStop{done, reader};
    reader = std::thread([&] {
        std::vector<float> out(4096 * 2);
        uint32_t x = 1;
        while (!done.load()) {
            if (readerStepsAside.load()) {
                std::this_thread::yield();
                continue;
            }
            const uint32_t before = sequence.load(std::memory_order_acquire);
            x = x * 1664525u + 1013904223u;
            int32_t start = int32_t((x >> 8) % (40 * 4096));
            cache.read(out.data(), start, 4096, (x & 1) != 0, (x & 2) ? 1.0f : 1.5f);
            const uint32_t after = sequence.load(std::memory_order_acquire);
            if (before != after || before % 2 == 1 || before == 0) continue;
            // Open number before / 2 (from 1) opened song (before / 2 - 1) % 2.
            const float sign = ((before / 2 - 1) % 2 == 0) ? 1.0f : -1.0f;
            ++checkedReads;
            // The other song reads as -0.25 x sign; a resampler's ringing at the edge of
            // the decoded part stays far smaller.
            for (float v : out)
                if (v * sign < -0.1f) {
                    ++mixed;
                    break;
                }
        }
    });

    for (int i = 0; i < 24; ++i) {
        // Every third song is held inside its decoder until the next open cancels it, before
        // block 1, 2 or 3 in turn: held before block 1, the read below meets the decoded
        // part's end inside its window, as a read right after open() does when the decoder
        // has just written its first block.
        gates.push_back(std::make_unique<Gate>(1 + (i / 3) % 3));
        Gate& gate = *gates.back();
        cache.setDecodeHook(i % 3 == 0 ? gate.hook() : AudioFileCache::DecodeHook{});
        sequence.fetch_add(1, std::memory_order_acq_rel);
        auto opened = cache.open(songs[i % 2], 476280000);
        sequence.fetch_add(1, std::memory_order_acq_rel);
        ASSERT_TRUE(opened.ok());
        const int16_t expected = i % 2 == 0 ? 8192 : -8192;
        if (i % 3 == 0) {
            ASSERT_TRUE(gate.waitReached());
        }
        // Whatever is decoded so far belongs to this song. On a busy machine the song may
        // already be decoded whole, so the zeros that pad its last block are not looked at.
        std::vector<int16_t> file = blockFile(cache);
        const size_t written = std::min(size_t(cache.decodedBlocks()) * 8192, size_t(frames) * 2);
        for (size_t k = 0; k < std::min(written, file.size()); ++k)
            ASSERT_EQ(file[k], expected) << "song " << i << ", sample " << k;
        std::vector<float> out(4096 * 2);
        cache.read(out.data(), 4096, 4096, false, 1.0f);
        if (i % 3 == 0) {
            // A held song has its first block decoded, so this read has audio to check once
            // it does not meet the reader thread's read in progress (which yields silence):
            // the reader thread steps aside and its read in progress ends.
            auto silent = [&] {
                return std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; });
            };
            if (silent()) {
                readerStepsAside = true;
                const auto deadline = std::chrono::steady_clock::now() + kDecodeWait;
                while (silent() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                    cache.read(out.data(), 4096, 4096, false, 1.0f);
                }
                readerStepsAside = false;
            }
            ASSERT_FALSE(silent()) << "song " << i;
        }
        // The other song reads as -0.25 x sign. Frames past the decoded end are silence
        // plus the resampler's taps on the decoded frames beside them, which weigh about
        // 1e-17 at a ratio of 1 (the sinc is not exactly zero at whole frames) and so may
        // carry either sign.
        const float sign = expected > 0 ? 1.0f : -1.0f;
        for (size_t k = 0; k < out.size(); ++k)
            ASSERT_GT(out[k] * sign, -1e-6f) << "song " << i << ", sample " << k << ": " << out[k];
    }
    ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
    done = true;
    reader.join();
    std::vector<int16_t> file = blockFile(cache);
    ASSERT_EQ(file.size(), size_t((frames + 4095) / 4096) * 8192);
    for (size_t k = 0; k < size_t(frames) * 2; ++k) ASSERT_EQ(file[k], -8192);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(checkedReads.load(), 0);
}

// Files that cannot be decoded are refused at open: no song, no thread, nothing silent
// pretending to be the song. The song that was open before is closed.
// A reader spanning many gathers names the song it began with: once another song is
// opened, or the song closed, what it gathers is silence, never the other song's frames,
// while a gather for the current song reads it (the ring then holds the new song's blocks
// in the slots the earlier song's used).
TEST(AudioFileCache, AGatherForAnEarlierSongIsSilence) {
    fx::TempDir dir;
    const int64_t frames = 44100 * 10;
    const std::string a = constantSong(dir, "a.wav", 8192, frames);
    const std::string b = constantSong(dir, "b.wav", -8192, frames);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    AudioFileCache cache;
    setUp(cache, dir);
    const float level = 8192.0f / 32767.0f;
    const int32_t count = 4096 * 3 + 7;
    std::vector<float> out(size_t(count) * 2);
    auto all = [&](float v) { return std::all_of(out.begin(), out.end(), [&](float x) { return x == v; }); };

    for (bool reopen : {true, false}) {
        SCOPED_TRACE(reopen ? "another song opened" : "song closed");
        ASSERT_TRUE(cache.open(a, 476280000).ok());
        ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
        const uint32_t first = cache.generation();
        cache.gather(out.data(), 100, count, first);
        EXPECT_TRUE(all(level));
        if (reopen) {
            ASSERT_TRUE(cache.open(b, 476280000).ok());
            ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
        } else {
            cache.close();
        }
        std::fill(out.begin(), out.end(), 1.0f);
        cache.gather(out.data(), 100, count, first);
        EXPECT_TRUE(all(0.0f));
        cache.gather(out.data(), 100, count, cache.generation());
        EXPECT_TRUE(all(reopen ? -level : 0.0f));
        // Gathered again for the earlier song once the ring holds the new one's blocks.
        cache.gather(out.data(), 100, count, first);
        EXPECT_TRUE(all(0.0f));
    }
}

TEST(AudioFileCache, RefusesFilesItCannotDecode) {
    fx::TempDir dir;
    std::string good = lowSignalSong(dir, 44100 * 2);
    std::string text = dir.file("notes.mp3");
    std::string lyrics(20000, 'x');
    fx::writeBytes(text, lyrics.data(), lyrics.size());
    std::string empty = dir.file("empty.wav");
    fx::writeBytes(empty, "", 0);
    AudioFileCache cache;
    setUp(cache, dir);
    for (const std::string& bad : {text, empty, dir.file("gone.flac")}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(cache.open(good, 476280000).ok());
        auto opened = cache.open(bad, 476280000);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().domain(), audio::kAudioFileErrorDomain);
        EXPECT_EQ(cache.songFrames(), 0);
        EXPECT_EQ(cache.blockCount(), 0);
        EXPECT_EQ(cache.decodeState(), State::Closed);
        EXPECT_EQ(cache.blockFileDescriptor(), -1);
        std::vector<float> out(1024 * 2, 1.0f);
        cache.read(out.data(), 0, 1024, false, 1.0f);
        for (float v : out) ASSERT_EQ(v, 0.0f);
    }
    EXPECT_TRUE(cache.open(good, 476280000).ok()) << "and a good song opens again";
}

// A song cut short on disk decodes what is there, marks the song, and is silent after.
TEST(AudioFileCache, ATruncatedSongIsMarkedAndEndsInSilence) {
    fx::TempDir dir;
    std::string path = dir.file("cut.flac");
    ASSERT_TRUE(fx::encode(fx::render(fx::songSignal, 44100, 2, 44100 * 12), 44100, 2, "-c:a flac", path));
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    AudioFileCache cache;
    setUp(cache, dir);
    auto opened = cache.open(path, 476280000);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    EXPECT_EQ(*opened, 44100 * 12);
    ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
    EXPECT_EQ(cache.decodeState(), State::Decoded);
    ASSERT_TRUE(cache.decodeError().has_value());
    EXPECT_EQ(cache.decodeError()->code(), int64_t(AudioFileErrorCode::Truncated));
    EXPECT_EQ(cache.decodedBlocks(), cache.blockCount());
    std::vector<int16_t> file = blockFile(cache);
    for (size_t i = size_t(44100 * 9) * 2; i < file.size(); ++i) ASSERT_EQ(file[i], 0);
}

// The song file disappears while the decoder is at block 10: removed, decoding goes on
// from the open file to the end; cut short, decoding ends at the cut with the song
// marked, and nothing hangs.
TEST(AudioFileCache, ASongFileThatVanishesDuringDecoding) {
    for (bool truncate : {false, true}) {
        SCOPED_TRACE(truncate ? "truncated" : "removed");
        fx::TempDir dir;
        std::string path = lowSignalSong(dir, 44100 * 12);
        AudioFileCache cache;
        setUp(cache, dir);
        Gate gate(10);
        cache.setDecodeHook(gate.hook());
        ASSERT_TRUE(cache.open(path, 476280000).ok());
        ASSERT_TRUE(gate.waitReached());
        if (truncate)
            std::filesystem::resize_file(path, 44 + 15 * 4096 * 4);
        else
            std::filesystem::remove(path);
        gate.release();
        ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
        EXPECT_EQ(cache.decodeState(), State::Decoded);
        EXPECT_EQ(cache.decodedBlocks(), cache.blockCount());
        std::vector<int16_t> file = blockFile(cache);
        auto reference = fx::render(fx::lowSignal, 44100, 2, 44100 * 12);
        const int64_t present = truncate ? 15 * 4096 : 44100 * 12;
        for (int64_t f = 0; f < present; f += 97)
            ASSERT_NEAR(file[size_t(2 * f)] / 32767.0, reference[size_t(2 * f)], 1.0 / 16000) << f;
        if (truncate) {
            ASSERT_TRUE(cache.decodeError().has_value());
            EXPECT_EQ(cache.decodeError()->code(), int64_t(AudioFileErrorCode::Truncated));
            for (size_t i = size_t(present) * 2; i < file.size(); ++i) ASSERT_EQ(file[i], 0);
        } else {
            EXPECT_FALSE(cache.decodeError().has_value());
        }
    }
}

// The disk fills up after 20 blocks: decoding stops there, the song is marked failed,
// the 20 blocks stay readable and the rest reads as silence.
TEST(AudioFileCache, AFullDiskStopsDecodingAndMarksTheSong) {
    fx::TempDir dir;
    std::string path = lowSignalSong(dir, 44100 * 12);
    int status = fx::runWithFileSizeLimit(20 * 16384, [&] {
        AudioFileCache cache;
        setUp(cache, dir);
        if (!cache.open(path, 476280000).ok()) return 10;
        if (!cache.waitUntilDecoded(kDecodeWait)) return 11;
        if (cache.decodeState() != State::Failed) return 12;
        if (cache.decodedBlocks() != 20) return 13;
        auto error = cache.decodeError();
        if (!error || error->code() != int64_t(AudioFileErrorCode::WriteFailed)) return 14;
        std::vector<float> out(4096 * 2);
        cache.read(out.data(), 25 * 4096, 4096, false, 1.0f);
        for (float v : out)
            if (v != 0.0f) return 15;
        cache.read(out.data(), 5 * 4096, 4096, false, 1.0f);
        if (fx::rms(out.data(), 2, 0, 4096) < 0.2) return 16;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(AudioFileCache, OversizedOrInvalidReadsAreSilence) {
    fx::TempDir dir;
    std::string path = lowSignalSong(dir, 44100 * 11);
    AudioFileCache cache;
    setUp(cache, dir);
    ASSERT_TRUE(cache.open(path, 476280000).ok());
    ASSERT_TRUE(cache.waitUntilDecoded(kDecodeWait));
    std::vector<float> out(4096 * 2);
    // 4096 frames at ratio 8 need 32,808 source frames: fine. At 10.01 they would need
    // 41,040, more than the window holds.
    cache.read(out.data(), 100000, 4096, false, 8.0f);
    EXPECT_GT(fx::rms(out.data(), 2, 0, 4096), 0.2);
    for (float ratio : {10.01f, 0.0f, -1.0f, std::nanf(""), INFINITY}) {
        std::fill(out.begin(), out.end(), 1.0f);
        cache.read(out.data(), 100000, 4096, false, ratio);
        for (float v : out) ASSERT_EQ(v, 0.0f) << ratio;
    }
}

// Destroying the cache (or closing it) while its decoder is parked inside a block stops
// the decoder and waits for it: the decoder has said it is done before close() or the
// destructor returns, and wrote nothing past the block it was held at.
TEST(AudioFileCache, ClosingStopsAParkedDecoder) {
    fx::TempDir dir;
    std::string path = lowSignalSong(dir, 44100 * 11);
    Gate gate(2);
    fnd::LogCapture log;
    {
        AudioFileCache cache;
        setUp(cache, dir);
        cache.setDecodeHook(gate.hook());
        ASSERT_TRUE(cache.open(path, 476280000).ok());
        ASSERT_TRUE(gate.waitReached());
        EXPECT_EQ(cache.decodedBlocks(), 2);
        cache.close();
        EXPECT_EQ(cache.decodeState(), State::Closed);
        EXPECT_EQ(cache.decodedBlocks(), 0);
        EXPECT_EQ(log.count("*** DECODE DONE"), 1u) << "the stopped decoder has left";
        EXPECT_EQ(log.count("Elapsed: "), 1u);
        ASSERT_TRUE(cache.open(path, 476280000).ok());  // parks at block 2 again
        EXPECT_EQ(cache.decodeState(), State::Decoding);
    }
    EXPECT_EQ(log.count("*** DECODE START"), 2u);
    EXPECT_EQ(log.count("*** DECODE DONE"), 2u) << "the destructor stopped the second decoder too";
}

}  // namespace
