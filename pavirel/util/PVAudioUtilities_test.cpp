/*
 * Exercises gain ramps on float and int16 clients, status-code log lines, the rate limiter under a
 * virtual clock, digit scanning, the float converter's rebuild count and buffer-size restoring,
 * host-time conversions and buffer-list layouts. Tests that read time create a
 * dispatch::VirtualClock and advance it by hand. Limiter tests reset the shared window first,
 * because its state outlives each test.
 */
#include "pavirel/util/PVAudioUtilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVFloatConverter.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Log.h"

namespace {

// Wraps two vectors as a non-interleaved stereo float list. Every sample starts at value, so after
// a ramp at value 1 each sample equals the gain applied to it.
struct StereoFloat {
    std::vector<float> l, r;
    audio::BufferList list;
    explicit StereoFloat(uint32_t frames, float value = 1.0f) : l(frames, value), r(frames, value) {
        list.count = 2;
        list.buffers[0] = {1, frames * 4, l.data()};
        list.buffers[1] = {1, frames * 4, r.data()};
    }
};

// endCurrent is the gain left in current after one call.
struct GainCase {
    const char* name;
    uint32_t rampLength;
    float current, target;
    uint32_t frames;
    float endCurrent;
    // sample checks: frame -> expected gain
    std::vector<std::pair<uint32_t, float>> samples;
};

TEST(PVGainRamp, Table) {
    // At frame 255 of "fade out", gain 1 − 255/256 is the last ramp step, and frame 256 starts the
    // cleared tail. "fade in" ramps longer than the slice, so current ends at 512/22050. "steady
    // half" is settled at a gain other than 0 or 1, so it still converts and scales.
    const std::vector<GainCase> cases = {
        {"silence stays silence", 256, 0, 0, 512, 0, {{0, 0}, {511, 0}}},
        {"unity untouched", 256, 1, 1, 512, 1, {{0, 1}, {511, 1}}},
        {"fade out over 256", 256, 1, 0, 512, 0, {{0, 1}, {255, 1 - 255.0f / 256}, {256, 0}, {511, 0}}},
        {"fade in over 22050", 22050, 0, 1, 512, 512.0f / 22050, {{0, 0}, {511, 511.0f / 22050}}},
        {"steady half", 4096, 0.5f, 0.5f, 64, 0.5f, {{0, 0.5f}, {63, 0.5f}}},
    };
    PVFloatConverter converter(PVAudioStreamFormatStereoFloat(44100));
    // One work list sized for the longest slice serves every case, none of which exceeds 512
    // frames.
    audio::BufferList* work = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 4096);
    for (const auto& c : cases) {
        StereoFloat audio(c.frames);
        float current = c.current;
        PVGainRampApplyUniform(&converter, work, &audio.list, c.frames, c.rampLength, &current, c.target);
        EXPECT_NEAR(current, c.endCurrent, 1e-6) << c.name;
        for (auto [frame, gain] : c.samples) {
            EXPECT_NEAR(audio.l[frame], gain, 1e-5) << c.name << " frame " << frame;
            EXPECT_NEAR(audio.r[frame], gain, 1e-5) << c.name << " frame " << frame;
        }
    }
    PVAudioBufferListRelease(work);
}

TEST(PVGainRamp, TwoGainsGovernTheirOwnChannels) {
    PVFloatConverter converter(PVAudioStreamFormatStereoFloat(44100));
    audio::BufferList* work = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 4096);
    StereoFloat audio(128);
    // Both gains are settled, so nothing ramps. The tail step scales the left channel by gain 0
    // and leaves the right channel at unity.
    float current[2] = {0.5f, 1.0f};
    const float target[2] = {0.5f, 1.0f};
    PVGainRampApply(&converter, work, &audio.list, 128, 4096, current, target, 2);
    EXPECT_FLOAT_EQ(audio.l[100], 0.5f);
    EXPECT_FLOAT_EQ(audio.r[100], 1.0f);
    PVAudioBufferListRelease(work);
}

TEST(PVGainRamp, InterleavedInt16ClientGetsOneRampOnBothChannels) {
    const auto client = audio::StreamFormat::int16Interleaved(48000, 2);
    PVFloatConverter converter(client);
    // Two float channels and one gain take the joint ramp path for the interleaved int16 client.
    converter.setFloatFormatChannelsPerFrame(2);
    audio::BufferList* work = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(48000), 4096);
    std::vector<int16_t> samples(512 * 2, 16384);
    audio::BufferList list;
    list.count = 1;
    list.buffers[0] = {2, uint32_t(samples.size() * 2), samples.data()};
    float current = 1.0f;
    // A fade from 1 to 0 over 256 frames has gain 0.5 at frame 128, turning 16384 into 8192, and
    // frame 300 lies in the cleared tail. The byteSize check restores 512 frames × 2 channels × 2
    // bytes.
    PVGainRampApplyUniform(&converter, work, &list, 512, 256, &current, 0.0f);
    EXPECT_EQ(samples[0], 16384);
    EXPECT_EQ(samples[2 * 128], samples[2 * 128 + 1]);
    EXPECT_EQ(samples[2 * 128], 8192);
    EXPECT_EQ(samples[2 * 300], 0);
    EXPECT_EQ(list.buffers[0].byteSize, 512u * 4);
    PVAudioBufferListRelease(work);
}

TEST(PVLogOSStatus, Lines) {
    PVLogRateLimitReset();
    dispatch::VirtualClock clock;
    struct Case {
        int32_t status;
        const char* line;
    };
    // Covers a negative status, a code of printable bytes, leading zero bytes giving an empty
    // code, and high-bit bytes forcing decimal.
    const Case cases[] = {
        {-50, "F:7: op: -50"},
        {int32_t(0x666d743f), "F:7: op: 'fmt?' (1718449215)"},
        {1, "F:7: op: '' (1)"},
        {0x00808080, "F:7: op: 8421504"},
    };
    for (const auto& c : cases) {
        // Each case captures separately. Four lines stay under the limiter's nine, so no reset is
        // needed between cases.
        fnd::LogCapture capture;
        PVLogOSStatus(c.status, "op", "F", 7);
        ASSERT_EQ(capture.lines().size(), 1u) << c.line;
        EXPECT_NE(capture.lines()[0].find(c.line), std::string::npos) << capture.lines()[0];
    }
}

TEST(PVLogRateLimit, NinePerWindowThenOneNotice) {
    dispatch::VirtualClock clock;
    PVLogRateLimitReset();
    fnd::LogCapture capture;
    int allowed = 0;
    // Twelve requests 0.05 s apart fall within one window: 9 pass, the tenth prints the notice,
    // and the last two are refused silently.
    for (int i = 0; i < 12; ++i) {
        allowed += PVLogRateLimitAllows();
        clock.advance(0.05);
    }
    EXPECT_EQ(allowed, 9);
    EXPECT_EQ(capture.count("Lantiro: Suppressing some messages"), 1u);
    clock.advance(0.4);  // 1.0 s after the first: still the same window
    EXPECT_FALSE(PVLogRateLimitAllows());
    clock.advance(0.01);  // now more than a second after the window began
    EXPECT_TRUE(PVLogRateLimitAllows());
}

TEST(PVDigits, FirstIntegerAndContainsDigit) {
    EXPECT_EQ(PVFirstIntegerInString("Out 12ab34"), 12);
    EXPECT_EQ(PVFirstIntegerInString("Main"), 0);
    EXPECT_EQ(PVFirstIntegerInString("x007"), 7);
    EXPECT_EQ(PVFirstIntegerInString("-5"), 5);
    EXPECT_EQ(PVFirstIntegerInString("99999999999999999999999"), INT64_MAX);
    EXPECT_TRUE(PVStringContainsDigit("a1"));
    EXPECT_FALSE(PVStringContainsDigit("abc"));
}

TEST(PVFloatConverter, SameLayoutCopiesWithoutAConverter) {
    PVFloatConverter c(PVAudioStreamFormatStereoFloat(44100));
    c.setFloatFormatChannelsPerFrame(2);
    // Identical float layouts on both sides need no platform converter. Setting the same source
    // format again builds none either.
    const int builds = c.buildCount();
    EXPECT_EQ(builds, 0);
    StereoFloat in(16, 0.25f);
    std::vector<float> a(16), b(16);
    float* ch[2] = {a.data(), b.data()};
    EXPECT_TRUE(PVFloatConverterToFloat(&c, &in.list, ch, 16));
    EXPECT_EQ(a[15], 0.25f);
    c.setSourceFormat(PVAudioStreamFormatStereoFloat(44100));
    EXPECT_EQ(c.buildCount(), 0);
}

TEST(PVFloatConverter, Int16At48kConvertsAndRestoresEachBufferSize) {
    const auto client = audio::StreamFormat::int16Interleaved(48000, 2);
    PVFloatConverter c(client);
    c.setFloatFormatChannelsPerFrame(2);
    const auto f = c.floatingPointAudioDescription();
    EXPECT_EQ(f.sampleRate, 48000);
    EXPECT_EQ(f.channelsPerFrame, 2u);
    EXPECT_EQ(f.bytesPerFrame, 4u);
    EXPECT_EQ(f.formatFlags, 0x29u);
    const int builds = c.buildCount();
    // An unchanged source format keeps the converter, while setting the channel count rebuilds
    // even when the count is the same.
    c.setSourceFormat(client);
    EXPECT_EQ(c.buildCount(), builds);
    c.setFloatFormatChannelsPerFrame(2);
    EXPECT_EQ(c.buildCount(), builds + 1);

    std::vector<int16_t> pcm(256 * 2);
    for (int i = 0; i < 256; ++i) pcm[2 * i] = int16_t(i * 100), pcm[2 * i + 1] = int16_t(-i * 100);
    audio::BufferList list;
    list.count = 1;
    list.buffers[0] = {2, 4096, pcm.data()};  // larger than 256 frames: its own size comes back
    std::vector<float> l(256), r(256);
    float* ch[2] = {l.data(), r.data()};
    ASSERT_TRUE(PVFloatConverterToFloat(&c, &list, ch, 256));
    EXPECT_EQ(list.buffers[0].byteSize, 4096u);
    // Frame 255 holds 255 × 100 = 25500, scaled by 1/32768.
    EXPECT_FLOAT_EQ(l[255], 25500 / 32768.0f);
    EXPECT_FLOAT_EQ(r[255], -25500 / 32768.0f);
    std::fill(pcm.begin(), pcm.end(), 0);
    ASSERT_TRUE(PVFloatConverterFromFloat(&c, ch, &list, 256));
    EXPECT_EQ(pcm[2 * 255], 25500);
    EXPECT_EQ(pcm[2 * 255 + 1], -25500);
    // A zero-frame conversion still succeeds.
    EXPECT_TRUE(PVFloatConverterToFloat(&c, &list, ch, 0));

    // Non-interleaved client buffers of different sizes each keep their own.
    const auto planar16 = [] {
        auto f = audio::StreamFormat::int16Interleaved(48000, 2);
        f.formatFlags |= audio::StreamFormat::flagIsNonInterleaved;
        f.bytesPerFrame = f.bytesPerPacket = 2;
        return f;
    }();
    PVFloatConverter p(planar16);
    std::vector<int16_t> a(64, 1000), b(128, 2000);
    audio::BufferList two;
    two.count = 2;
    two.buffers[0] = {1, 128, a.data()};
    two.buffers[1] = {1, 256, b.data()};
    // 32 frames use 64 bytes, which fit in both the 128-byte and the 256-byte buffers.
    ASSERT_TRUE(PVFloatConverterToFloat(&p, &two, ch, 32));
    EXPECT_EQ(two.buffers[0].byteSize, 128u);
    EXPECT_EQ(two.buffers[1].byteSize, 256u);
}

TEST(PVHostTime, TicksAndSeconds) {
    dispatch::VirtualClock clock(10.0);
    EXPECT_EQ(PVCurrentTimeInHostTicks(), 10'000'000'000ull);
    EXPECT_DOUBLE_EQ(PVCurrentTimeInSeconds(), 10.0);
    EXPECT_EQ(PVHostTicksFromSeconds(1.0), uint64_t(PVHostTicksPerSecond()));
    // At 1e9 ticks per second (10 s read as 1e10 ticks), 1.5e-9 s gives 2 ticks.
    EXPECT_EQ(PVHostTicksFromSeconds(1.5e-9), 2u);
    EXPECT_DOUBLE_EQ(PVSecondsFromHostTicks(500'000'000), 0.5);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the clock's threads are running
    // Negative seconds fail the precondition and abort with its message.
    EXPECT_DEATH(PVHostTicksFromSeconds(-1), "seconds >= 0");
}

TEST(PVAudioBufferList, CreateLayouts) {
    // Zero frames still give two buffers, with no data and zero size.
    audio::BufferList* zero = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->count, 2u);
    EXPECT_EQ(zero->buffers[0].data, nullptr);
    EXPECT_EQ(zero->buffers[0].byteSize, 0u);
    PVAudioBufferListRelease(zero);
    // An interleaved list has one buffer of 2 channels: 10 frames × 8 bytes = 80.
    audio::BufferList* inter = PVAudioBufferListCreate(audio::StreamFormat::floatInterleaved(44100, 2), 10);
    ASSERT_NE(inter, nullptr);
    EXPECT_EQ(inter->count, 1u);
    EXPECT_EQ(inter->buffers[0].channels, 2u);
    EXPECT_EQ(inter->buffers[0].byteSize, 80u);
    // Frames 1 and 2 at 8 bytes per frame zero bytes 8 to 24, inside the 80.
    PVAudioBufferListSilenceWithFormat(inter, audio::StreamFormat::floatInterleaved(44100, 2), 1, 2);
    PVAudioBufferListRelease(inter);
}

}  // namespace

namespace {

// Render threads of several units report failures at once: the limiter's window is shared
// without a lock, and ThreadSanitizer sees no race.
TEST(PVLogRateLimit, ManyThreadsAtOnce) {
    // Four threads make 200 requests each. The bounds leave room for relaxed updates that one
    // thread's window restart can overwrite.
    PVLogRateLimitReset();
    fnd::LogCapture capture;
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) allowed += PVLogRateLimitAllows();
        });
    for (auto& t : threads) t.join();
    EXPECT_GE(allowed.load(), 9);
    EXPECT_LE(capture.count("Lantiro: Suppressing some messages"), 4u);
}

}  // namespace
