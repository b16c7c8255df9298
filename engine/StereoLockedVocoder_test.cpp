#include "engine/StereoLockedVocoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dsp/RealFFT.h"

namespace {

constexpr double kVocoderRate = 44100.0;
constexpr int kN = 4096;
constexpr int kHop = 1024;
using std::numbers::pi;

// A source the tests read windows from, the way the render path does: any frame index,
// two channels.
using Source = std::function<void(long frame, float& left, float& right)>;

Source sine(double hz, double amplitude, double phase = 0.0) {
    return [=](long i, float& l, float& r) {
        l = r = float(amplitude * std::sin(2.0 * pi * hz * double(i) / kVocoderRate + phase));
    };
}

void readWindow(const Source& src, long start, std::vector<float>& window) {
    window.resize(size_t(kN) * 2);
    for (int i = 0; i < kN; ++i) src(start + i, window[2 * i], window[2 * i + 1]);
}

// Runs the vocoder like the render path: each block reads a window centred on the
// position, then the position moves rate x 1024 frames. Returns all output frames.
std::vector<float> stretch(StereoLockedVocoder& v, const Source& src, double rate, int blocks,
                           double startPos = 100000.0) {
    std::vector<float> window, out(size_t(blocks) * kHop * 2);
    double pos = startPos;
    for (int b = 0; b < blocks; ++b) {
        readWindow(src, long(std::trunc(pos)) - kN / 2, window);
        v.process(window.data(), out.data() + size_t(b) * kHop * 2);
        pos += rate * kHop;
    }
    return out;
}

double measureFrequency(const float* x, int stride, int n) {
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
    return periods < 1 ? 0.0 : periods * kVocoderRate / (last - first);
}

double strideRms(const float* x, int stride, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += double(x[i * stride]) * x[i * stride];
    return std::sqrt(s / n);
}

double wrapPi(double x) {
    return std::remainder(x, 2.0 * pi);
}

class VocoderTest : public ::testing::Test {
  protected:
    void SetUp() override { v.setup(12, 2); }
    StereoLockedVocoder v;
};

}  // namespace

TEST_F(VocoderTest, SetupSizesAndScalesTheWindow) {
    EXPECT_EQ(v.frameSize(), 4096);
    EXPECT_EQ(v.hop(), 1024);
    EXPECT_EQ(v.bins(), 2048);
    EXPECT_TRUE(v.phaseLocking());
    EXPECT_FALSE(v.slowMode());
    EXPECT_FALSE(v.bypass());
    EXPECT_TRUE(v.firstFrame());
    const float* w = v.window();
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_NEAR(w[2048], 0.8164966f, 1e-7f);
    // Applied twice, four windows a hop apart sum to exactly 1 everywhere.
    for (int i = 0; i < kHop; ++i) {
        double sum = 0;
        for (int k = 0; k < 4; ++k) sum += double(w[i + k * kHop]) * w[i + k * kHop];
        ASSERT_NEAR(sum, 1.0, 1e-6) << i;
    }
}

TEST_F(VocoderTest, FirstWindowPassesThroughThenTheNextIsResynthesised) {
    std::vector<float> window, out(kHop * 2);
    readWindow(sine(1000.0, 0.5), 0, window);
    v.process(window.data(), out.data());
    EXPECT_FALSE(v.firstFrame());
    const float* w = v.window();
    for (int i = 0; i < kHop; ++i) {
        ASSERT_EQ(out[2 * i], window[2 * i] * w[i] * w[i]) << i;
        ASSERT_EQ(out[2 * i + 1], window[2 * i + 1] * w[i] * w[i]) << i;
    }
    // The next window goes through the transforms: its first hop is no longer the plain
    // twice-windowed input on top of the previous tail.
    std::vector<float> expectedPass(kHop * 2);
    std::vector<float> next;
    readWindow(sine(1000.0, 0.5), kHop, next);
    v.process(next.data(), out.data());
    double diff = 0;
    for (int i = 0; i < kHop; ++i) {
        const float pass = window[2 * (i + kHop)] * w[i + kHop] * w[i + kHop] + next[2 * i] * w[i] * w[i];
        diff = std::max(diff, double(std::abs(out[2 * i] - pass)));
    }
    EXPECT_GT(diff, 0.0);
    EXPECT_LT(diff, 1e-3) << "a steady tone at rate 1 resynthesises to nearly the same signal";
}

TEST_F(VocoderTest, ResynthesisIsEachChannelsMagnitudeAtTheLockedPhase) {
    // The resynthesised hop against the polar form, evaluated in double from the arrays the
    // vocoder leaves behind: per channel, magnitude |X_ch| at phase
    // synthPhases + (arg X_ch - analysisPhases), entry 0 cleared, inverse transform,
    // 0.5 / N, window; on top of the first window's pass-through tail.
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 0.1f);
    auto noisyChord = [&](long i, float& l, float& r) {
        const double t = double(i) / kVocoderRate;
        l = float(0.3 * std::sin(2 * pi * 440.0 * t) + 0.2 * std::sin(2 * pi * 1234.5 * t)) + g(rng);
        r = float(0.25 * std::sin(2 * pi * 440.0 * t + 1.0) + 0.1 * std::sin(2 * pi * 3000.0 * t)) + g(rng);
    };
    v.setTransientLock(true);
    std::vector<float> first, second, out(kHop * 2);
    readWindow(noisyChord, 0, first);
    v.process(first.data(), out.data());
    readWindow(noisyChord, 1500, second);  // any analysis hop
    v.process(second.data(), out.data());
    ASSERT_FALSE(v.firstFrame());

    const float* w = v.window();
    const float* synth = v.synthPhases();
    const float* analysis = v.analysisPhases();
    dsp::RealFFT fft;
    fft.setup(12);
    std::vector<float> frame(kN), re(kN / 2), im(kN / 2), yr(kN / 2), yi(kN / 2), y(kN);
    double worst = 0, peak = 0;
    for (int ch = 0; ch < 2; ++ch) {
        for (int i = 0; i < kN; ++i) frame[size_t(i)] = second[size_t(i) * 2 + ch] * w[i];
        fft.forward(frame.data(), {re.data(), im.data()}, 12);
        for (int k = 0; k < kN / 2; ++k) {
            const double mag = k == 0 ? 0.0 : std::hypot(double(re[k]), double(im[k]));
            const double phase = double(synth[k]) + (std::atan2(double(im[k]), double(re[k])) - analysis[k]);
            yr[size_t(k)] = float(mag * std::cos(phase));
            yi[size_t(k)] = float(mag * std::sin(phase));
        }
        fft.inverse({yr.data(), yi.data()}, y.data(), 12);
        for (int i = 0; i < kHop; ++i) {
            const double pass = double(first[size_t(i + kHop) * 2 + ch]) * w[i + kHop] * w[i + kHop];
            const double want = pass + double(y[size_t(i)]) * (0.5 / kN) * w[i];
            worst = std::max(worst, std::fabs(double(out[size_t(i) * 2 + ch]) - want));
            peak = std::max(peak, std::fabs(want));
        }
    }
    EXPECT_GT(peak, 0.1);
    EXPECT_LT(worst, 1e-5 * peak) << "worst difference " << worst;
}

TEST_F(VocoderTest, BypassReproducesTheInputDelayed) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> signal(size_t(40 * kHop + kN) * 2);
    for (float& s : signal) s = d(rng);
    v.setBypass(true);
    std::vector<float> out(kHop * 2);
    for (int t = 0; t < 40; ++t) {
        v.process(signal.data() + size_t(t) * kHop * 2, out.data());
        if (t < 3) continue;  // three earlier windows must overlap first
        for (int i = 0; i < kHop * 2; ++i)
            ASSERT_NEAR(out[i], signal[size_t(t) * kHop * 2 + i], 1e-6f) << "block " << t << " sample " << i;
    }
}

TEST_F(VocoderTest, SilenceInSilenceOut) {
    std::vector<float> zeros(kN * 2, 0.0f), out(kHop * 2, 1.0f);
    for (int t = 0; t < 6; ++t) {
        v.process(zeros.data(), out.data());
        EXPECT_EQ(out, std::vector<float>(kHop * 2, 0.0f));
        EXPECT_TRUE(v.firstFrame());
    }
    std::vector<float> mags(v.bins(), 1), rates(v.bins(), 1);
    v.copyMagsPhaseRates(mags.data(), rates.data(), v.bins());
    EXPECT_EQ(mags, std::vector<float>(v.bins(), 0.0f));
    EXPECT_EQ(rates, std::vector<float>(v.bins(), 0.0f));
}

TEST_F(VocoderTest, SilentWindowFlushesTheTailAndRestartsAsFirstFrame) {
    const auto tone = sine(440.0, 0.5);
    std::vector<float> window, out(kHop * 2);
    for (int t = 0; t < 5; ++t) {
        readWindow(tone, t * kHop, window);
        v.process(window.data(), out.data());
    }
    EXPECT_FALSE(v.firstFrame());
    std::vector<float> zeros(kN * 2, 0.0f);
    v.process(zeros.data(), out.data());
    EXPECT_GT(strideRms(out.data(), 2, kHop), 0.05) << "the tail of earlier windows still comes out";
    EXPECT_TRUE(v.firstFrame());
    EXPECT_EQ(v.mags()[10], 0.0f);
    EXPECT_EQ(v.phaseRates()[20], 0.0f);
    for (int t = 0; t < 3; ++t) v.process(zeros.data(), out.data());
    EXPECT_EQ(out, std::vector<float>(kHop * 2, 0.0f)) << "after three more hops the tail is gone";
    // The next sound is passed through.
    readWindow(tone, 0, window);
    v.process(window.data(), out.data());
    EXPECT_EQ(out[2 * 100], window[2 * 100] * v.window()[100] * v.window()[100]);
}

TEST_F(VocoderTest, BypassSkipsPhaseRatesUnlessAnalysisIsWanted) {
    std::vector<float> window, out(kHop * 2);
    readWindow(sine(2000.0, 0.5), 0, window);
    v.setBypass(true);
    v.process(window.data(), out.data());
    EXPECT_GT(v.mags()[186], 1.0f);
    EXPECT_EQ(v.phaseRates()[186], 0.0f);
    v.setAnalysisWanted(true);
    v.process(window.data(), out.data());
    EXPECT_NEAR(v.phaseRates()[186], 2 * pi * 2000.0 / kVocoderRate, 1e-3);
    std::vector<float> mags(v.bins()), rates(v.bins());
    v.copyMagsPhaseRates(mags.data(), rates.data(), v.bins());
    EXPECT_EQ(mags[186], v.mags()[186]);
    EXPECT_EQ(rates[186], v.phaseRates()[186]);
}

TEST_F(VocoderTest, PhaseRateOfABinCentredToneIsItsFrequency) {
    v.setAnalysisWanted(true);
    std::vector<float> window, out(kHop * 2);
    for (int bin : {5, 100, 1000, 2000}) {
        SCOPED_TRACE(bin);
        const double hz = bin * kVocoderRate / kN;
        readWindow(sine(hz, 0.3), 12345, window);
        v.process(window.data(), out.data());
        const double expected = 2 * pi * hz / kVocoderRate;
        EXPECT_NEAR(wrapPi(v.phaseRates()[bin] - expected), 0.0, 1e-4);
        EXPECT_GT(v.phaseRates()[bin], -2 * pi);
        EXPECT_LT(v.phaseRates()[bin], 2 * pi);
        // Twice the DFT of a windowed tone of amplitude a: a x N/2 x mean window.
        EXPECT_NEAR(v.mags()[bin], 2 * 0.3 * kN / 2 * 0.5 * v.window()[kN / 2], 0.5);
    }
}

// A steady tone keeps its frequency and its level at every playing speed.
TEST_F(VocoderTest, SteadyToneKeepsItsPitchAndLevelAtAnyRate) {
    struct Case {
        double rate, hz;
    } cases[] = {{0.3, 440.0}, {0.5, 440.0},  {0.75, 1000.0}, {1.0, 523.25}, {1.25, 1000.0},
                 {1.5, 440.0}, {2.0, 3000.0}, {3.0, 440.0},   {-1.0, 440.0}, {-0.7, 1234.5}};
    double worst = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        v.setup(12, 2);
        v.reset();
        v.setSlowMode(std::abs(c.rate) < 0.499);
        v.setTransientLock(std::abs(c.rate) >= 0.399 && std::abs(c.rate) <= 12);
        const double amp = 0.4;
        const int blocks = 48;
        auto out = stretch(v, sine(c.hz, amp), c.rate, blocks);
        const int skip = 8 * kHop;  // past the start-up overlap
        const int n = blocks * kHop - skip;
        const double hz = measureFrequency(out.data() + 2 * skip, 2, n);
        const double cents = 1200 * std::log2(hz / c.hz);
        const double levelDb =
            20 * std::log10(strideRms(out.data() + 2 * skip, 2, n) / (amp / std::sqrt(2.0)));
        worst = std::max(worst, std::abs(cents));
        const std::string key = "rate_" + std::to_string(c.rate) + "_" + std::to_string(int(c.hz)) + "Hz";
        RecordProperty(key + "_cents", std::to_string(cents));
        RecordProperty(key + "_level_db", std::to_string(levelDb));
        std::printf("rate %+.2f, %7.2f Hz: %+.4f cents, level %+.3f dB\n", c.rate, c.hz, cents, levelDb);
        EXPECT_LT(std::abs(cents), 0.5);
        EXPECT_LT(std::abs(levelDb), 0.5);
    }
    RecordProperty("worst_cents", std::to_string(worst));
}

TEST_F(VocoderTest, IdenticalChannelsStayIdentical) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> mono(400000);
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.3f * float(std::sin(2 * pi * 330.0 * double(i) / kVocoderRate)) + noise(rng);
    Source src = [&](long i, float& l, float& r) { l = r = mono[size_t(i) % mono.size()]; };
    v.setTransientLock(true);
    for (double rate : {0.45, 1.37, -2.0}) {
        v.setSlowMode(rate < 0.499 && rate > -0.499);
        auto out = stretch(v, src, rate, 30);
        for (size_t i = 0; i < out.size(); i += 2)
            ASSERT_EQ(out[i], out[i + 1]) << "rate " << rate << " at " << i;
    }
}

TEST_F(VocoderTest, ChannelsKeepTheirOwnLevels) {
    // Right is the left at half level: the mix's phases drive both, each keeps its magnitude.
    Source src = [](long i, float& l, float& r) {
        l = float(0.4 * std::sin(2 * pi * 700.0 * double(i) / kVocoderRate));
        r = 0.5f * l;
    };
    auto out = stretch(v, src, 0.8, 30);
    const int skip = 8 * kHop, n = 30 * kHop - skip;
    const double ratio = strideRms(out.data() + 2 * skip + 1, 2, n) / strideRms(out.data() + 2 * skip, 2, n);
    EXPECT_NEAR(ratio, 0.5, 0.005);
}

// Onsets restart a bin from its analysis phase when its magnitude jumps past the
// threshold: 2.5-fold up to bin 819, 1.3-fold above.
TEST_F(VocoderTest, TransientResetFollowsItsThresholds) {
    struct Case {
        int bin;
        double jump;
        bool transientLock, expectReset;
    } cases[] = {
        {100, 2.6, true, true}, {100, 2.4, true, false}, {819, 2.4, true, false},  {819, 2.6, true, true},
        {820, 1.4, true, true}, {900, 1.2, true, false}, {900, 3.0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "bin " << c.bin << " x" << c.jump << " lock " << c.transientLock);
        v.setup(12, 2);
        v.reset();
        v.setTransientLock(c.transientLock);
        const double hz = c.bin * kVocoderRate / kN;
        std::vector<float> window, out(kHop * 2);
        readWindow(sine(hz, 0.05), 0, window);
        v.process(window.data(), out.data());  // first frame: phases = analysis
        // The next window jumps in level and in phase, so a continued phase differs from
        // the analysis phase.
        readWindow(sine(hz, 0.05 * c.jump, 1.0), kHop, window);
        v.process(window.data(), out.data());
        const double diff = wrapPi(double(v.synthPhases()[c.bin]) - v.analysisPhases()[c.bin]);
        if (c.expectReset)
            EXPECT_EQ(v.synthPhases()[c.bin], v.analysisPhases()[c.bin]);
        else
            EXPECT_GT(std::abs(diff), 0.5);
    }
}

// Peak phase locking, checked bin by bin against the rule: with P the phases advanced by
// each bin's own rate, a locked bin j takes A[j] + (P[k] - A[k]) of the peak k that owns it.
TEST_F(VocoderTest, PeakLockingGivesEachRegionItsPeaksRotation) {
    std::mt19937 rng(21);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> sig(200000);
    for (size_t i = 0; i < sig.size(); ++i)
        sig[i] = noise(rng) + 0.3f * float(std::sin(2 * pi * 441.0 * double(i) / kVocoderRate)) +
                 0.2f * float(std::sin(2 * pi * 1250.0 * double(i) / kVocoderRate));
    Source src = [&](long i, float& l, float& r) { l = r = sig[size_t(i)]; };
    const int b = kN / 2;
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow mode" : "normal mode");
        v.setup(12, 2);
        v.reset();
        v.setTransientLock(false);
        v.setSlowMode(slow);
        std::vector<float> window, out(kHop * 2);
        readWindow(src, 1000, window);
        v.process(window.data(), out.data());
        const std::vector<float> before(v.synthPhases(), v.synthPhases() + b);
        readWindow(src, 1000 + 700, window);
        v.process(window.data(), out.data());
        const float* m = v.mags();
        const float* d = v.phaseRates();
        const float* a = v.analysisPhases();
        const float* p = v.synthPhases();
        // Each bin's own advance, with the same single-precision steps.
        std::vector<float> own(b);
        for (int k = 0; k < b; ++k) {
            float x = d[k] * 1024.0f + before[k];
            x = x * 0.15915494f;
            x = x - std::trunc(x);
            own[k] = x * 6.2831855f;
        }
        auto isPeak = [&](int k) { return k >= 1 && k <= b - 2 && m[k] > m[k - 1] && m[k] > m[k + 1]; };
        auto owner = [&](int j) -> int {
            if (slow) {
                for (int k : {j + 1, j - 1})
                    if (k >= 1 && k <= kN / 4 - 1 && isPeak(k) && d[k] != 0.0f &&
                        std::abs(double(d[j]) / double(d[k]) - 1.0) < 0.01)
                        return k;
                return -1;
            }
            if (isPeak(j)) return -1;
            int k = j;  // climbing up in index while rising reaches the peak whose down sweep covers j
            while (k + 1 <= b - 2 && m[k] < m[k + 1]) ++k;
            if (k > j && isPeak(k)) return k;
            k = j;
            while (k - 1 >= 1 && m[k] < m[k - 1]) --k;
            if (k < j && isPeak(k)) return k;
            return -1;
        };
        int locked = 0;
        for (int j = 1; j <= b - 2; ++j) {
            const int k = owner(j);
            if (k < 0) {
                ASSERT_NEAR(p[j], own[j], 1e-5f) << "bin " << j << " keeps its own advance";
            } else {
                ++locked;
                ASSERT_NEAR(p[j], a[j] + (own[k] - a[k]), 1e-5f) << "bin " << j << " locked to peak " << k;
            }
        }
        std::printf("%s: %d of %d bins locked to a peak\n", slow ? "slow" : "normal", locked, b - 2);
        EXPECT_GT(locked, slow ? 2 : b / 2);
    }
}

namespace {

// The spread of a click in the output: the energy-weighted RMS distance, in frames, from
// the energy centroid, over the window's length on each side of the loudest frame (so the
// quiet bed far away does not count).
double clickSpread(const std::vector<float>& out) {
    const long frames = long(out.size() / 2);
    long peak = 0;
    for (long i = 0; i < frames; ++i)
        if (std::abs(out[2 * i]) > std::abs(out[2 * peak])) peak = i;
    double total = 0, first = 0, second = 0;
    for (long i = std::max(0L, peak - kN); i < std::min(frames, peak + kN); ++i) {
        const double e = double(out[2 * i]) * out[2 * i], t = double(i - peak);
        total += e;
        first += e * t;
        second += e * t * t;
    }
    const double centroid = first / total;
    return std::sqrt(std::max(0.0, second / total - centroid * centroid));
}

}  // namespace

// A click over a quiet bed is not smeared across the window when transient reset is on.
// Speeding up, the reset keeps it within a few dozen frames. Slowing down, each window
// that holds the click places a copy (1 - rate) hops apart, so some spread is inherent;
// there the reset still keeps it well inside the window and tighter than without.
TEST_F(VocoderTest, ClickIsNotSmearedWithTransientReset) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1e-4f);
    std::vector<float> bed(600000);
    for (float& s : bed) s = noise(rng);
    const long clickAt = 140000;
    Source src = [&](long i, float& l, float& r) {
        float s = bed[size_t(i)];
        if (i >= clickAt && i < clickAt + 8) s += 0.9f * float(std::cos(pi * (i - clickAt) / 8.0));
        l = r = s;
    };
    struct Case {
        double rate, maxSpread;
    } cases[] = {{0.6, 500}, {0.8, 280}, {1.0, 60}, {1.5, 80}, {2.5, 40}};
    for (const auto& c : cases) {
        double spread[2];
        for (bool lock : {false, true}) {
            v.setup(12, 2);
            v.reset();
            v.setTransientLock(lock);
            // 40 blocks before the click reaches the position, 40 after.
            auto out = stretch(v, src, c.rate, 80, double(clickAt) - 40 * c.rate * kHop);
            spread[lock] = clickSpread(out);
        }
        std::printf("rate %.2f: click spread (RMS) %.0f frames without transient reset, %.0f with\n", c.rate,
                    spread[0], spread[1]);
        RecordProperty("click_spread_frames_rate_" + std::to_string(c.rate), std::to_string(spread[1]));
        EXPECT_LT(spread[1], c.maxSpread) << c.rate;
        EXPECT_LT(spread[1], spread[0]) << c.rate;
    }
}

TEST_F(VocoderTest, RecoversFromANonFiniteSample) {
    const auto tone = sine(500.0, 0.3);
    Source src = [&](long i, float& l, float& r) {
        tone(i, l, r);
        if (i == 150000) l = std::numeric_limits<float>::quiet_NaN();
    };
    auto out = stretch(v, src, 1.2, 60, 150000.0 - 10 * 1.2 * kHop);
    bool sawNaN = false;
    for (int i = 0; i < 20 * kHop * 2; ++i) sawNaN |= std::isnan(out[i]);
    EXPECT_TRUE(sawNaN);
    for (size_t i = 40 * kHop * 2; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
    const double hz = measureFrequency(out.data() + 40 * kHop * 2, 2, 20 * kHop);
    EXPECT_NEAR(1200 * std::log2(hz / 500.0), 0.0, 1.0);
}

// Growing one dimension while shrinking the other must still size every buffer.
TEST(VocoderSetup, ReconfiguringSizesEveryBuffer) {
    StereoLockedVocoder v;
    v.setup(11, 2);
    v.setup(12, 1);
    EXPECT_EQ(v.frameSize(), 4096);
    EXPECT_EQ(v.channels(), 1);
    std::vector<float> in(4096), out(1024);
    for (int i = 0; i < 4096; ++i) in[i] = float(std::sin(0.05 * i));
    for (int t = 0; t < 3; ++t) v.process(in.data(), out.data());
    for (float s : out) ASSERT_TRUE(std::isfinite(s));
    v.setup(10, 4);  // smaller frame, more channels: reuses the larger transforms
    std::vector<float> in4(1024 * 4, 0.25f), out4(256 * 4);
    v.process(in4.data(), out4.data());
    EXPECT_FLOAT_EQ(out4[4 * 100 + 3], 0.25f * v.window()[100] * v.window()[100]);
}

TEST(VocoderSetup, RepeatedSetupRestoresFlagsOnly) {
    StereoLockedVocoder v;
    v.setup(12, 2);
    v.setPhaseLocking(false);
    v.setSlowMode(true);
    v.setBypass(true);
    v.setTransientLock(true);
    v.setup(12, 2);
    EXPECT_TRUE(v.phaseLocking());
    EXPECT_FALSE(v.slowMode());
    EXPECT_FALSE(v.bypass());
    EXPECT_TRUE(v.transientLock()) << "setup leaves the transient switch to the caller";
    EXPECT_TRUE(v.firstFrame());
}

// The keyboard view copies the spectrum on the main thread while the render thread
// processes; the published copy makes that race-free (checked under the thread sanitizer).
TEST(VocoderConcurrency, SpectrumCanBeReadWhileProcessing) {
    StereoLockedVocoder v;
    v.setup(12, 2);
    v.setAnalysisWanted(true);
    std::atomic<bool> done{false};
    std::atomic<int> spectra{0}, wrong{0};
    std::thread reader([&] {
        std::vector<float> mags(2048), rates(2048);
        while (!done.load()) {
            v.copyMagsPhaseRates(mags.data(), rates.data(), 2048);
            v.setAnalysisWanted(true);
            // Each copy is a whole spectrum (nothing negative or not finite), or all zero
            // before the first one. Which frame it is depends on the threads' timing, and the
            // first frames, where the tone starts inside the window, spread it: its peak is
            // checked below, on the spectrum the last frame left.
            const auto peak = std::max_element(mags.begin(), mags.end());
            if (*peak == 0.0f) continue;
            const bool sound = std::all_of(mags.begin(), mags.end(), [](float m) { return m >= 0 && std::isfinite(m); });
            if (!sound) wrong.fetch_add(1);
            spectra.fetch_add(1);
        }
    });
    auto out = stretch(v, sine(440.0, 0.3), 1.3, 40);
    while (spectra.load() < 2) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    std::vector<float> mags(2048), rates(2048);
    v.copyMagsPhaseRates(mags.data(), rates.data(), 2048);
    EXPECT_EQ(mags[41], v.mags()[41]);
    EXPECT_EQ(rates[41], v.phaseRates()[41]);
    // The 440 Hz tone: its peak in bin 41 of 4096 points at 44.1 kHz.
    EXPECT_NEAR(std::max_element(mags.begin(), mags.end()) - mags.begin(), 41, 1);
}
