/*
 * Tests audio::Converter by pulling output from it while a Source feeds float input through
 * Source::proc, its pull procedure. The `convert` helper runs one fill per entry of `pulls` and
 * keeps only the frames each fill reports made. The tests check four things: pulls of odd sizes
 * equal one whole pull, the pitch survives resampling, the channel and sample-type rules hold, and
 * a short supply or a status ends a fill.
 */
#include "platform/audio/Converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// An input that hands out a float mono (or stereo interleaved) signal in pieces of at
// most `piece` frames, then ends.
struct Source {
    // Interleaved frames; a frame is `channels` consecutive floats.
    std::vector<float> samples;  // interleaved
    uint32_t channels = 1;
    size_t next = 0;             // frames handed out
    uint32_t piece = 1u << 30;
    // A status is reported once only: proc resets failFrame to SIZE_MAX when it fires, so the next
    // call hands out frames again.
    audio::Status failAt = 0;    // status to report once `next` reaches failFrame
    size_t failFrame = SIZE_MAX;

    // Points the converter straight into `samples` rather than a copy. Each call gives the fewest
    // of the frames asked, `piece` and the frames left. When none are left it supplies 0, which
    // ends the input.
    static audio::Status proc(audio::Converter*, uint32_t* ioPackets, audio::BufferList* ioData, void* user) {
        auto* s = static_cast<Source*>(user);
        const size_t frames = s->samples.size() / s->channels;
        if (s->next >= s->failFrame) {
            s->failFrame = SIZE_MAX;
            *ioPackets = 0;
            return s->failAt;
        }
        const uint32_t n = uint32_t(std::min<size_t>({*ioPackets, s->piece, frames - s->next}));
        ioData->count = 1;
        // Byte size is 4 bytes per float times the channel count per frame.
        ioData->buffers[0] = {s->channels, n * 4 * s->channels, s->samples.data() + s->next * s->channels};
        s->next += n;
        *ioPackets = n;
        return 0;
    }
};

std::vector<float> sine(double freq, double rate, size_t frames) {
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i) v[i] = float(0.5 * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
    return v;
}

std::vector<float> convert(audio::Converter& c, Source& src, const std::vector<uint32_t>& pulls) {
    std::vector<float> out;
    for (uint32_t want : pulls) {
        // Room for `want` frames of the output's channel count; only the first n frames made are
        // appended, and fill's status is not checked.
        std::vector<float> buf(want * c.outputFormat().channelsPerFrame);
        audio::BufferList list;
        list.count = 1;
        list.buffers[0] = {c.outputFormat().channelsPerFrame, uint32_t(buf.size() * 4), buf.data()};
        uint32_t n = want;
        c.fill(Source::proc, &src, &n, &list);
        out.insert(out.end(), buf.begin(), buf.begin() + n * c.outputFormat().channelsPerFrame);
    }
    return out;
}

TEST(AudioConverter, OddSizedChunkedPullsEqualOnePull) {
    const auto in = audio::StreamFormat::floatInterleaved(44100, 1);
    const auto out = audio::StreamFormat::floatInterleaved(48000, 1);
    std::unique_ptr<audio::Converter> a, b;
    ASSERT_EQ(audio::Converter::create(in, out, &a), 0);
    ASSERT_EQ(audio::Converter::create(in, out, &b), 0);
    // The output of 20000 input frames is about 21769 frames at 48 kHz. The single 30000-frame
    // pull therefore ends with the input, and the pulls in `parts` add up to 35451, enough to
    // drain it too.
    Source s1{sine(440, 44100, 20000)}, s2{sine(440, 44100, 20000)};
    s2.piece = 77;  // the input also comes in odd pieces
    const auto whole = convert(*a, s1, {30000});
    const auto parts = convert(*b, s2, {1, 7, 333, 1000, 4097, 13, 30000});
    ASSERT_EQ(whole.size(), parts.size());
    // Exact float equality, not nearness: it holds only if filter state and buffered input carry
    // across fills unchanged.
    EXPECT_EQ(whole, parts);
    // Every input frame reaches the output once the input ends (the end is padded).
    EXPECT_NEAR(double(whole.size()), 20000 * 48000.0 / 44100, 2);
}

TEST(AudioConverter, ResamplingKeepsThePitch) {
    const auto in = audio::StreamFormat::floatInterleaved(44100, 1);
    const auto out = audio::StreamFormat::floatInterleaved(48000, 1);
    std::unique_ptr<audio::Converter> c;
    ASSERT_EQ(audio::Converter::create(in, out, &c), 0);
    Source src{sine(1000, 44100, 44100)};
    const auto y = convert(*c, src, {48000});
    ASSERT_EQ(y.size(), 48000u);
    // Compare with the ideal 1 kHz sine at 48 kHz over the settled middle.
    double err = 0, ref = 0;
    // Skips 1000 frames at each end so only settled output is scored.
    for (size_t i = 1000; i < 47000; ++i) {
        const double want = 0.5 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000);
        err += (y[i] - want) * (y[i] - want);
        ref += want * want;
    }
    // Error energy must be over 60 dB below the reference energy.
    EXPECT_LT(10 * std::log10(err / ref), -60.0);
}

TEST(AudioConverter, ChannelRuleAndSampleTypes) {
    // mono -> stereo int16 interleaved: both channels carry the sample.
    auto mono = audio::StreamFormat::floatInterleaved(48000, 1);
    auto stereo16 = audio::StreamFormat::int16Interleaved(48000, 2);
    std::unique_ptr<audio::Converter> c;
    ASSERT_EQ(audio::Converter::create(mono, stereo16, &c), 0);
    Source src{{0.5f, -1.0f, 2.0f}};
    std::vector<int16_t> pcm(6);
    audio::BufferList list;
    list.count = 1;
    list.buffers[0] = {2, 12, pcm.data()};
    uint32_t n = 3;
    EXPECT_EQ(c->fill(Source::proc, &src, &n, &list), 0);
    EXPECT_EQ(n, 3u);
    // 0.5 scales to 0.5 x 32768 = 16384, -1.0 to -32768, and 2.0 to 65536, which clamps to 32767;
    // mono gives both channels each value.
    EXPECT_EQ(pcm, (std::vector<int16_t>{16384, 16384, -32768, -32768, 32767, 32767}));

    // stereo -> mono is the mean.
    auto stereo = audio::StreamFormat::floatInterleaved(48000, 2);
    ASSERT_EQ(audio::Converter::create(stereo, mono, &c), 0);
    Source st{{1.0f, 0.0f, 0.5f, -0.5f}, 2};
    std::vector<float> m(2);
    list.buffers[0] = {1, 8, m.data()};
    n = 2;
    c->fill(Source::proc, &st, &n, &list);
    // (1.0 + 0.0) / 2 = 0.5 and (0.5 - 0.5) / 2 = 0.
    EXPECT_EQ(m, (std::vector<float>{0.5f, 0.0f}));

    // Unsupported pairs and formats are refused.
    EXPECT_EQ(audio::Converter::create(audio::StreamFormat::floatInterleaved(48000, 3), stereo, &c),
              audio::status::formatNotSupported);
    auto big = stereo16;
    big.formatFlags |= audio::StreamFormat::flagIsBigEndian;
    EXPECT_EQ(audio::Converter::create(big, stereo, &c), audio::status::formatNotSupported);
    auto int24 = stereo16;
    int24.bitsPerChannel = 24;
    EXPECT_EQ(audio::Converter::create(int24, stereo, &c), audio::status::formatNotSupported);
}

TEST(AudioConverter, FewerPacketsAndAStatusEndTheFill) {
    auto f = audio::StreamFormat::floatInterleaved(48000, 1);
    std::unique_ptr<audio::Converter> c;
    ASSERT_EQ(audio::Converter::create(f, f, &c), 0);
    Source src{std::vector<float>(100, 0.25f)};
    src.piece = 30;
    src.failAt = -2222;
    src.failFrame = 60;
    std::vector<float> out(100);
    audio::BufferList list;
    list.count = 1;
    list.buffers[0] = {1, 400, out.data()};
    uint32_t n = 100;
    // With pieces of 30 and the status due at frame 60, the fill gets 30 and 30, then the status
    // with 0 packets; it returns -2222 with 60 frames made.
    EXPECT_EQ(c->fill(Source::proc, &src, &n, &list), -2222);
    EXPECT_EQ(n, 60u);  // two pieces of 30, then the status
    n = 100;
    // The status has fired once and is gone, so this fill gets 30 and 10, then 0 packets end the
    // input.
    EXPECT_EQ(c->fill(Source::proc, &src, &n, &list), 0);
    EXPECT_EQ(n, 40u);  // the rest, then the end of input
}

}  // namespace
