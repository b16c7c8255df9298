#include "engine/FastResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/dsp/Simd.h"

namespace {

constexpr double kRate = 44100.0;

std::vector<float> stereoSine(int frames, double hz, float amplitude, bool rightToo = true) {
    std::vector<float> v(size_t(frames) * 2, 0.0f);
    for (int i = 0; i < frames; ++i) {
        const float s = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
        v[2 * i] = s;
        v[2 * i + 1] = rightToo ? s : 0.0f;
    }
    return v;
}

// Frequency of a sine from its rising zero crossings (linear interpolation between the
// samples around each crossing), measured from the first to the last crossing.
double fastResamplerMeasureFrequency(const float* x, int stride, int n, double sampleRate) {
    double first = -1, last = -1;
    int periods = -1;
    for (int i = 1; i < n; ++i) {
        const float a = x[(i - 1) * stride], b = x[i * stride];
        if (a < 0.0f && b >= 0.0f) {
            const double t = (i - 1) + double(a) / double(a - b);
            if (first < 0) first = t;
            last = t;
            ++periods;
        }
    }
    if (periods < 1) return 0.0;
    return periods * sampleRate / (last - first);
}

double fastResamplerRmsOf(const float* x, int stride, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += double(x[i * stride]) * x[i * stride];
    return std::sqrt(sum / n);
}

double cents(double measured, double expected) {
    return 1200.0 * std::log2(measured / expected);
}

class FastResamplerTest : public ::testing::Test {
  protected:
    void SetUp() override { r.init(2); }
    FastResampler r;
};

}  // namespace

TEST_F(FastResamplerTest, TablesMatchTheirDefinition) {
    EXPECT_EQ(r.cutoff(), 1.0f);
    EXPECT_EQ(r.tableBuilds(), 1);
    EXPECT_EQ(r.window()[0], 1.0f);
    EXPECT_NEAR(r.window()[500], 0.0f, 1e-7f);
    EXPECT_EQ(r.table()[500], 1.0f);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_NEAR(r.table()[500 + 100 * k], 0.0f, 1e-7f) << "sinc zero at " << k << " frames";
        EXPECT_EQ(r.table()[500 + 100 * k], r.table()[500 - 100 * k]);
    }
    // Half a frame out: sinc(0.5) x window entry 50.
    const double w50 =
        0.42 + 0.5 * std::cos(std::numbers::pi * 0.1) + 0.08 * std::cos(std::numbers::pi * 0.2);
    EXPECT_NEAR(r.table()[550], float(2.0 / std::numbers::pi * w50), 1e-6f);
    r.init(2);
    EXPECT_EQ(r.tableBuilds(), 1) << "init keeps a table already built for cutoff 1";
    EXPECT_EQ(r.table()[500], 1.0f);
}

TEST_F(FastResamplerTest, StepOneIsTheIdentity) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1, 1);
    const int outFrames = 4096, inFrames = outFrames + 40;
    std::vector<float> in(size_t(inFrames) * 2), out(size_t(outFrames) * 2);
    for (float& v : in) v = d(rng);
    r.process(in.data(), inFrames, out.data(), outFrames, 1.0f, 20.0f);
    for (int i = 0; i < outFrames * 2; ++i) ASSERT_NEAR(out[i], in[40 + i], 1e-6f) << i;
    EXPECT_EQ(r.tableBuilds(), 1);
}

TEST_F(FastResamplerTest, CutoffFollowsTheStepAndTheTableIsReused) {
    const int outFrames = 4096;
    std::vector<float> in(size_t(2 * outFrames + 40) * 2, 0.25f), out(size_t(outFrames) * 2);
    const int inFrames = int(in.size() / 2);
    r.process(in.data(), inFrames, out.data(), outFrames, 0.5f, 20.0f);  // step 2
    EXPECT_EQ(r.cutoff(), 0.5f);
    EXPECT_EQ(r.tableBuilds(), 2);
    r.process(in.data(), inFrames, out.data(), outFrames, 0.5f, 20.0f);
    EXPECT_EQ(r.tableBuilds(), 2) << "a steady ratio must not rebuild";
    r.process(in.data(), inFrames, out.data(), outFrames, 2.0f, 20.0f);  // step 0.5
    EXPECT_EQ(r.cutoff(), 1.0f);
    EXPECT_EQ(r.tableBuilds(), 3);
    r.process(in.data(), inFrames, out.data(), outFrames, 2.0f, 20.0f);
    r.process(in.data(), inFrames, out.data(), outFrames, 1.0f, 20.0f);
    EXPECT_EQ(r.tableBuilds(), 3) << "lowered or unchanged pitch keeps cutoff 1";
}

TEST_F(FastResamplerTest, ChannelsAreNeverMixed) {
    for (float scale : {1.0f, 0.5f, 2.0f, 0.125f}) {
        SCOPED_TRACE(scale);
        const int outFrames = 4096;
        const int inFrames = int(outFrames / scale) + 40;
        auto in = stereoSine(inFrames, 300.0, 0.8f, /*rightToo=*/false);
        std::vector<float> out(size_t(outFrames) * 2, 1.0f);
        r.process(in.data(), inFrames, out.data(), outFrames, scale, 20.0f);
        for (int i = 0; i < outFrames; ++i) ASSERT_EQ(out[2 * i + 1], 0.0f) << i;
        EXPECT_GT(fastResamplerRmsOf(out.data(), 2, outFrames), 0.5);
    }
}

// A 4096-frame window read the way the cache reads it: ratio source frames per output
// frame, so the tone comes out ratio times higher, at the level it went in.
TEST_F(FastResamplerTest, SineComesOutAtTheResampledFrequencyAndLevel) {
    struct Case {
        double ratio, sourceHz;
    } cases[] = {{0.5, 441.0}, {2.0, 441.0}, {8.0, 300.0}, {1.0594630943592953, 440.0}, {7.5509945, 300.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ratio);
        const int outFrames = 4096;
        const int inFrames = int(float(outFrames) * float(c.ratio)) + 40;
        const float amp = 0.5f;
        auto in = stereoSine(inFrames, c.sourceHz, amp);
        std::vector<float> out(size_t(outFrames) * 2);
        r.process(in.data(), inFrames, out.data(), outFrames, float(1.0 / c.ratio), 20.0f);
        const double expected = c.sourceHz * c.ratio;
        const double hz = fastResamplerMeasureFrequency(out.data(), 2, outFrames, kRate);
        const double err = cents(hz, expected);
        const double levelDb =
            20 * std::log10(fastResamplerRmsOf(out.data(), 2, outFrames) / (amp / std::sqrt(2.0)));
        RecordProperty("ratio_" + std::to_string(c.ratio) + "_cents", std::to_string(err));
        RecordProperty("ratio_" + std::to_string(c.ratio) + "_level_db", std::to_string(levelDb));
        std::printf("ratio %.4f: %.2f Hz -> %.4f Hz (expected %.2f), %+.4f cents, level %+.3f dB\n", c.ratio,
                    c.sourceHz, hz, expected, err, levelDb);
        // The read position advances in single precision; its rounding drifts by a small
        // fraction of a cent over a window at non-power-of-two ratios.
        EXPECT_LT(std::abs(err), 0.25);
        EXPECT_LT(std::abs(levelDb), 0.1);
        for (int i = 0; i < outFrames; ++i) ASSERT_EQ(out[2 * i], out[2 * i + 1]);
    }
}

// Reading two frames per output frame, tones above 11,025 Hz would fold back into the
// output band. The lowered cutoff attenuates them; with only 10 taps the transition band is
// wide, so the rejection grows with the distance above the new Nyquist frequency.
TEST_F(FastResamplerTest, RaisedPitchAttenuatesWhatWouldAlias) {
    const int outFrames = 4096, inFrames = 2 * outFrames + 40;
    std::vector<float> out(size_t(outFrames) * 2);
    auto levelAt = [&](double hz) {
        auto in = stereoSine(inFrames, hz, 0.5f);
        r.process(in.data(), inFrames, out.data(), outFrames, 0.5f, 20.0f);
        return fastResamplerRmsOf(out.data(), 2, outFrames);
    };
    const double pass = levelAt(2000.0);
    struct Case {
        double hz, minRejectionDb;
    } cases[] = {{15000.0, 13.0}, {18000.0, 25.0}, {21000.0, 45.0}};
    for (const auto& c : cases) {
        const double rejection = 20 * std::log10(pass / levelAt(c.hz));
        std::printf("ratio 2: %.0f Hz rejected by %.1f dB\n", c.hz, rejection);
        RecordProperty("alias_rejection_db_" + std::to_string(int(c.hz)), std::to_string(rejection));
        EXPECT_GT(rejection, c.minRejectionDb) << c.hz;
    }
}

// Requests that break the caller's bounds read silence for the missing taps instead of
// reading outside the input: the guard frames around the input are NaN and must not leak.
TEST_F(FastResamplerTest, TapsOutsideTheInputReadSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int inFrames = 100;
    std::vector<float> storage(size_t(inFrames + 40) * 2, nan);
    float* in = storage.data() + 40;  // 20 guard frames before, 20 after
    for (int i = 0; i < inFrames * 2; ++i) in[i] = 1.0f;
    struct Case {
        float start, scale;
        int outFrames;
    } cases[] = {
        {0.0f, 1.0f, 10},         // start below 4
        {-50.0f, 1.0f, 80},       // start before the input
        {90.0f, 1.0f, 30},        // runs past the end
        {20.0f, 1.0f / 8, 4096},  // a gather far too short for ratio 8
        {1e12f, 1.0f, 4},         // absurd position
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        std::vector<float> out(size_t(c.outFrames) * 2);
        r.process(in, inFrames, out.data(), c.outFrames, c.scale, c.start);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
    // Inside, away from the edges, a constant input stays constant; beyond the end it is 0.
    std::vector<float> out(200 * 2);
    r.process(in, inFrames, out.data(), 200, 1.0f, 0.0f);
    EXPECT_NEAR(out[2 * 50], 1.0f, 1e-6f);
    EXPECT_NEAR(out[2 * 150], 0.0f, 1e-6f);
    EXPECT_NEAR(out[0], 1.0f, 1e-6f) << "frame 0 itself is inside";
}

TEST_F(FastResamplerTest, InvalidScaleYieldsSilence) {
    std::vector<float> in(200 * 2, 1.0f);
    for (float scale :
         {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(scale);
        std::vector<float> out(16 * 2, 7.0f);
        r.process(in.data(), 200, out.data(), 16, scale, 20.0f);
        EXPECT_EQ(out, std::vector<float>(32, 0.0f));
    }
    EXPECT_EQ(r.cutoff(), 1.0f);
}

TEST_F(FastResamplerTest, EveryPathComputesTheTapFormula) {
    // Each output frame against the definition evaluated in double: ten table positions
    // (1 - f) x 100 + 100 k, linear interpolation, dot product. Stereo takes the vector
    // path at every instruction-set level; one channel takes the scalar loop.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int inFrames = 9000;
    std::vector<float> in(size_t(inFrames) * 2), mono(inFrames);
    for (int i = 0; i < inFrames; ++i) {
        in[2 * i] = u(rng);
        in[2 * i + 1] = u(rng);
        mono[size_t(i)] = in[2 * i + 1];
    }
    FastResampler single;
    single.init(1);
    const dsp::SimdLevel before = dsp::simdLevel();
    for (float step : {0.5f, 0.7937005f, 1.0f, 1.0594631f, 1.4983071f, 2.0f, 3.7f}) {
        const int outFrames = int((inFrames - 30) / step);
        std::vector<float> monoOut(outFrames);
        single.process(mono.data(), inFrames, monoOut.data(), outFrames, 1.0f / step, 20.0f);
        for (dsp::SimdLevel level :
             {dsp::SimdLevel::Portable, dsp::SimdLevel::Sse4, dsp::SimdLevel::Avx2, dsp::SimdLevel::Avx512}) {
            if (dsp::setSimdLevel(level) != level) continue;
            std::vector<float> out(size_t(outFrames) * 2);
            r.process(in.data(), inFrames, out.data(), outFrames, 1.0f / step, 20.0f);
            const float* table = r.table();
            float pos = 20.0f;
            double worst = 0;
            for (int o = 0; o < outFrames; ++o, pos += step) {
                const int i = int(pos);
                const double f = double(pos) - i;
                for (int ch = 0; ch < 2; ++ch) {
                    double want = 0, size = 0;
                    for (int k = 0; k < FastResampler::kTaps; ++k) {
                        const double p = (1.0 - f) * 100.0 + 100.0 * k;
                        const int j = int(p);
                        const double c = table[j] + (p - j) * (double(table[j + 1]) - table[j]);
                        const double x = in[size_t(i - 4 + k) * 2 + ch];
                        want += c * x;
                        size += std::fabs(c * x);
                    }
                    const double err = std::fabs(out[size_t(o) * 2 + ch] - want);
                    ASSERT_LE(err, 1e-6 * std::max(1.0, size))
                        << "step " << step << " level " << dsp::simdLevelName(level) << " frame " << o;
                    worst = std::max(worst, err);
                }
                ASSERT_NEAR(monoOut[size_t(o)], out[size_t(o) * 2 + 1], 2e-6)
                    << "step " << step << " frame " << o;
            }
        }
    }
    dsp::setSimdLevel(before);
}
