/*
 * Checks SimpleSynth against measured numbers at 44.1 kHz. The checks cover the table's harmonic
 * weights and RMS, attack and release lengths in frames, pitch in cents, the level glide, that
 * tone is added to the buffer's contents, and the silent path. The helpers read only the left
 * channel: play() renders in blocks of 1024 and records whether the last call reported silence,
 * and framesUntil() renders single frames so that an envelope edge is found to the frame.
 */
#include "engine/SimpleSynth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kSynthRate = 44100.0;
using std::numbers::pi;

// Frequency of the fundamental near `nominal`: the phase of the Hann-windowed
// demodulation at `nominal` is taken over two segments `gap` frames apart; its drift gives
// the offset from the nominal frequency.
double measureFundamental(const std::vector<float>& stereo, int from, int length, int gap, double nominal) {
    // The signal is multiplied by a Hann window and by a complex exponential at the nominal
    // frequency. Any offset from nominal then shows up as the phase of the sum.
    auto demodulate = [&](int start) {
        std::complex<double> z;
        for (int n = 0; n < length; ++n) {
            const double w = 0.5 - 0.5 * std::cos(2 * pi * n / length);
            const int i = start + n;
            z += w * double(stereo[2 * i]) * std::polar(1.0, -2 * pi * nominal * i / kSynthRate);
        }
        return z;
    };
    // The phase turns by 2 pi x offset x gap / rate between the two segments. With gap 30000 the
    // measured offset must stay under 44100 / 60000, about 0.73 Hz, or the wrapped phase misreads
    // it.
    const double drift = std::arg(demodulate(from + gap) / demodulate(from));
    return nominal + drift / (2 * pi * gap / kSynthRate);
}

double rmsOf(const std::vector<float>& stereo, int from, int frames) {
    double s = 0;
    for (int i = from; i < from + frames; ++i) s += double(stereo[2 * i]) * stereo[2 * i];
    return std::sqrt(s / frames);
}

class SimpleSynthTest : public ::testing::Test {
  protected:
    void SetUp() override { synth.setup(float(kSynthRate)); }

    // Renders `frames` frames in blocks of 1024 like the render path; returns them.
    std::vector<float> play(int note, int frames, float level) {
        std::vector<float> out(size_t(frames) * 2, 0.0f);
        for (int f = 0; f < frames; f += 1024)
            lastSilent = synth.render(note, out.data() + 2 * f, std::min(1024, frames - f), level);
        return out;
    }

    SimpleSynth synth;
    bool lastSilent = true;
};

}  // namespace

TEST_F(SimpleSynthTest, WavetableHasEightHarmonicsAtUnitRMS) {
    const float* w = synth.wavetable();
    double sum = 0;
    for (int i = 0; i < 1024; ++i) sum += double(w[i]) * w[i];
    EXPECT_NEAR(std::sqrt(sum / 1024), 1.0, 1e-6);
    EXPECT_EQ(w[1024], w[0]);
    std::complex<double> h[10];
    for (int k = 1; k < 10; ++k)
        for (int i = 0; i < 1024; ++i) h[k] += double(w[i]) * std::polar(1.0, -2 * pi * k * i / 1024);
    // The DFT bins of one period give the harmonic ratios directly. Bin k relative to bin 1 should
    // be (9 - k) / 8, and bin 9 should be empty.
    for (int k = 1; k <= 8; ++k) EXPECT_NEAR(std::abs(h[k]) / std::abs(h[1]), (9.0 - k) / 8.0, 1e-5) << k;
    EXPECT_NEAR(std::abs(h[9]) / std::abs(h[1]), 0.0, 1e-5);
    EXPECT_FLOAT_EQ(synth.levelCoefficient(), float(std::exp(-std::log(2.0) / kSynthRate)));
}

// Frames rendered one at a time until `done` holds; returns how many it took.
static int framesUntil(SimpleSynth& synth, int note, float level, std::vector<float>& out,
                       const std::function<bool()>& done) {
    int n = 0;
    // The 100000-frame cap ends the loop if the condition never becomes true.
    while (!done() && n < 100000) {
        out.resize(2 * size_t(n + 1), 0.0f);
        synth.render(note, out.data() + 2 * n, 1, level);
        ++n;
    }
    return n;
}

TEST_F(SimpleSynthTest, Note69IsA440AndReachesFullLevelAfterAttack) {
    std::vector<float> out;
    const int attack = framesUntil(synth, 69, 0.2f, out, [&] { return synth.envelope() >= 1.0f; });
    RecordProperty("attack_frames", attack);
    std::printf("attack: %d frames (0.15 s = 6615)\n", attack);
    // 0.15 s x 44100 = 6615 frames, plus or minus one for the float rounding of the accumulated
    // step.
    EXPECT_NEAR(attack, 6615, 1) << "full level after 0.15 s";
    EXPECT_EQ(synth.envelopeStep(), 0.0f);
    // The attack is a straight line from silence.
    EXPECT_LT(rmsOf(out, 0, 600), 0.02);
    // Halfway through the attack the envelope is 0.5. At level 0.2 and table RMS 1 that gives an
    // RMS of about 0.1.
    EXPECT_NEAR(rmsOf(out, 3307 - 500, 1000), 0.1, 0.01);
    // Held: steady at the target level (the table has RMS 1), at 440 Hz.
    auto held = play(69, 44100, 0.2f);
    EXPECT_FALSE(lastSilent);
    EXPECT_NEAR(rmsOf(held, 0, 44100), 0.2, 1e-3);
    // Windows of 8820 frames 30000 apart, well inside the one second held.
    const double hz = measureFundamental(held, 0, 8820, 30000, 440.0);
    const double cents = 1200 * std::log2(hz / 440.0);
    RecordProperty("note69_cents", std::to_string(cents));
    std::printf("note 69: %.5f Hz, %+.5f cents\n", hz, cents);
    EXPECT_LT(std::abs(cents), 0.01);
    for (int i = 0; i < 44100; ++i) ASSERT_EQ(held[2 * i], held[2 * i + 1]);
}

TEST_F(SimpleSynthTest, ReleaseFadesOutThenReportsSilence) {
    play(69, 8192, 0.2f);
    ASSERT_EQ(synth.envelope(), 1.0f);
    std::vector<float> out;
    const int release = framesUntil(synth, 0, 0.2f, out, [&] { return synth.envelope() <= 0.0f; });
    RecordProperty("release_frames", release);
    std::printf("release: %d frames (0.3 s = 13230)\n", release);
    // 0.3 s x 44100 = 13230 frames, so the midpoint at 6615 sits at half the held RMS.
    EXPECT_NEAR(release, 13230, 2);
    EXPECT_NEAR(rmsOf(out, 0, 500), 0.2, 0.01);
    EXPECT_NEAR(rmsOf(out, 6615 - 250, 500), 0.1, 0.01);
    // The fade has ended inside a call that still reported sound; the next one is silent
    // and leaves the buffer alone.
    std::vector<float> after(2048, 0.5f);
    EXPECT_TRUE(synth.render(0, after.data(), 1024, 0.2f));
    EXPECT_EQ(after, std::vector<float>(2048, 0.5f));
    EXPECT_EQ(synth.note(), 0);
    EXPECT_EQ(synth.level(), 0.0f);
    EXPECT_EQ(synth.phase(), 0.0f);
}

TEST_F(SimpleSynthTest, FadeEndingInsideABlockStillReportsSound) {
    play(69, 8192, 0.2f);
    std::vector<float> out(2 * 16384, 0.0f);
    EXPECT_FALSE(synth.render(0, out.data(), 16384, 0.2f));
    EXPECT_LE(synth.envelope(), 0.0f);
    // A fade from full level ends near frame 13230, so every frame from 13300 on is untouched.
    for (int i = 13300; i < 16384; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
    EXPECT_TRUE(synth.render(0, out.data(), 1024, 0.2f));
}

TEST_F(SimpleSynthTest, NothingSoundingLeavesTheBufferAlone) {
    for (int note : {0, -1}) {
        std::vector<float> buf(2048, 0.25f);
        EXPECT_TRUE(synth.render(note, buf.data(), 1024, 0.2f));
        EXPECT_EQ(buf, std::vector<float>(2048, 0.25f));
    }
}

TEST_F(SimpleSynthTest, ToneIsAddedToWhatIsInTheBuffer) {
    std::vector<float> a(2048, 0.0f), b(2048, 0.3f);
    SimpleSynth other;
    other.setup(float(kSynthRate));
    synth.render(60, a.data(), 1024, 0.1f);
    other.render(60, b.data(), 1024, 0.1f);
    // Both synths start from the same state and render the same tone. The only difference is b's
    // starting 0.3, which is why b equals a plus 0.3.
    for (int i = 0; i < 2048; ++i) ASSERT_FLOAT_EQ(b[i], a[i] + 0.3f);
}

TEST_F(SimpleSynthTest, NewNoteKeepsTheEnvelopeAndChangesPitchAtOnce) {
    play(60, 16384, 0.2f);
    ASSERT_EQ(synth.envelope(), 1.0f);
    auto out = play(64, 44100, 0.2f);
    EXPECT_EQ(synth.envelope(), 1.0f);
    EXPECT_NEAR(rmsOf(out, 0, 1024), 0.2, 0.01) << "no dip: the level carries over";
    const double expected = 440.0 * std::pow(2.0, (64 - 69) / 12.0);
    const double hz = measureFundamental(out, 0, 8820, 30000, expected);
    RecordProperty("note64_cents", std::to_string(1200 * std::log2(hz / expected)));
    EXPECT_NEAR(1200 * std::log2(hz / expected), 0.0, 0.01);
    // A new note during a release picks up from where the fade is.
    std::vector<float> buf(2 * 4410, 0.0f);
    synth.render(0, buf.data(), 4410, 0.2f);
    const float mid = synth.envelope();
    // After 4410 of the 13230 release frames the envelope is 1 - 1/3, about 0.667.
    EXPECT_NEAR(mid, 1.0f - 4410.0f / 13230.0f, 1e-3f);
    synth.render(67, buf.data(), 1, 0.2f);
    // One frame of the new note adds a single attack step of 1/6615 to the fade's current value.
    EXPECT_NEAR(synth.envelope(), mid + 1.0f / 6615.0f, 1e-6f);
    EXPECT_GT(synth.envelopeStep(), 0.0f);
}

TEST_F(SimpleSynthTest, NegativeNoteKeepsASoundingNote) {
    play(69, 8192, 0.2f);
    std::vector<float> out(2048, 0.0f);
    EXPECT_FALSE(synth.render(-5, out.data(), 1024, 0.2f));
    EXPECT_EQ(synth.note(), 69);
    EXPECT_EQ(synth.envelope(), 1.0f);
    EXPECT_EQ(synth.envelopeStep(), 0.0f);
}

TEST_F(SimpleSynthTest, LevelGlidesHalfwayPerSecond) {
    play(69, 1024, 0.02f);
    EXPECT_NEAR(synth.level(), 0.02f, 1e-6f) << "a note from silence starts at the target";
    std::vector<float> out(2 * 44100, 0.0f);
    synth.render(69, out.data(), 44100, 0.2f);
    // One second towards 0.2 from 0.02 halves the gap of 0.18, leaving the level at 0.02 + 0.09 =
    // 0.11.
    EXPECT_NEAR(synth.level(), 0.11f, 1e-4f);
}

TEST_F(SimpleSynthTest, NotesBeyondTheMidiRangeStayAudibleAndFinite) {
    // 2000000000 sounds as note 127. The test expects finite output and a phase inside the table.
    for (int note : {128, 1000, 2000000000}) {
        SCOPED_TRACE(note);
        SimpleSynth s;
        s.setup(float(kSynthRate));
        std::vector<float> out(2048, 0.0f);
        EXPECT_FALSE(s.render(note, out.data(), 1024, 0.2f));
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
        EXPECT_GE(s.phase(), 0.0f);
        EXPECT_LT(s.phase(), 1024.0f);
    }
}
