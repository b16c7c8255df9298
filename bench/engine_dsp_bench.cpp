// Speed of the engine's DSP per output block, at the rates and pitches the render path
// uses. One output block is 1024 frames at 44.1 kHz: 23.2 ms of real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/FastResampler.h"
#include "engine/PhaseLocking.h"
#include "engine/SimpleSynth.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/dsp/RealFFT.h"
#include "platform/dsp/Simd.h"
#include "platform/dsp/Vector.h"

namespace {

constexpr int kWindow = 4096;
constexpr int kHop = 1024;

// A minute of music-like stereo: a few partials with vibrato plus some noise.
const std::vector<float>& song() {
    static const std::vector<float> s = [] {
        const int frames = 44100 * 60;
        std::vector<float> v(size_t(frames) * 2);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        for (int i = 0; i < frames; ++i) {
            const double t = i / 44100.0;
            double x = 0;
            for (int h = 1; h <= 6; ++h)
                x += 0.1 / h * std::sin(2 * std::numbers::pi * 220.0 * h * t + 0.3 * std::sin(5 * t));
            v[2 * i] = float(x) + noise(rng);
            v[2 * i + 1] = float(0.8 * x) + noise(rng);
        }
        return v;
    }();
    return s;
}

// One vocoder process() call, with the flags the render path sets for |rate|.
void BM_VocoderProcess(benchmark::State& state) {
    const double rate = double(state.range(0)) / 100.0;
    const bool bypass = state.range(1) != 0;
    StereoLockedVocoder v;
    v.setup(12, 2);
    v.setTransientLock(rate >= 0.399 && rate <= 12);
    v.setSlowMode(rate < 0.499);
    v.setBypass(bypass);
    const auto& s = song();
    const long frames = long(s.size() / 2);
    std::vector<float> out(kHop * 2);
    double pos = kWindow;
    for (auto _ : state) {
        if (pos + kWindow >= frames) pos = kWindow;
        v.process(s.data() + 2 * long(pos), out.data());
        pos += rate * kHop;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(std::string(bypass ? "bypass" : (rate < 0.499 ? "slow mode" : "full")) + ", " +
                   dsp::simdLevelName(dsp::simdLevel()));
}
BENCHMARK(BM_VocoderProcess)
    ->ArgNames({"rate%", "bypass"})
    ->Args({30, 0})
    ->Args({50, 0})
    ->Args({100, 0})
    ->Args({150, 0})
    ->Args({300, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMicrosecond);

// One analysis window as the cache reads it: 4096 output frames from
// floor(4096 x ratio) + 40 gathered frames, starting at 20.
void BM_ResamplerWindow(benchmark::State& state) {
    const double cents = double(state.range(0));
    const float ratio = std::pow(2.0f, float(cents) / 1200.0f);
    FastResampler r;
    r.init(2);
    const auto& s = song();
    const int inFrames = int(float(kWindow) * ratio) + 40;
    std::vector<float> out(kWindow * 2);
    long start = 0;
    for (auto _ : state) {
        if ((start + inFrames) * 2 >= long(s.size())) start = 0;
        r.process(s.data() + 2 * start, inFrames, out.data(), kWindow, 1.0f / ratio, 20.0f);
        start += kHop;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ResamplerWindow)
    ->ArgName("cents")
    ->Arg(-3600)
    ->Arg(-1200)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1200)
    ->Arg(3600)
    ->Unit(benchmark::kMicrosecond);

// A raised pitch that changes every block (a pitch slider being dragged): the table is
// rebuilt on every call.
void BM_ResamplerWindowPitchSweep(benchmark::State& state) {
    FastResampler r;
    r.init(2);
    const auto& s = song();
    std::vector<float> out(kWindow * 2);
    int cents = 1;
    for (auto _ : state) {
        const float ratio = std::pow(2.0f, float(cents) / 1200.0f);
        const int inFrames = int(float(kWindow) * ratio) + 40;
        r.process(s.data(), inFrames, out.data(), kWindow, 1.0f / ratio, 20.0f);
        cents = cents % 1200 + 1;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ResamplerWindowPitchSweep)->Unit(benchmark::kMicrosecond);

// The reference tone over one output block, sounding.
void BM_SynthBlock(benchmark::State& state) {
    SimpleSynth synth;
    synth.setup(44100.0f);
    std::vector<float> out(kHop * 2, 0.0f);
    for (auto _ : state) {
        synth.render(int(state.range(0)), out.data(), kHop, 0.1f);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SynthBlock)->ArgName("note")->Arg(24)->Arg(69)->Arg(96)->Unit(benchmark::kMicrosecond);

// What one live block costs in DSP: a resampled window, one vocoder hop and the tone.
void BM_RenderBlockDsp(benchmark::State& state) {
    const double rate = double(state.range(0)) / 100.0;
    const float ratio = std::pow(2.0f, float(state.range(1)) / 1200.0f);
    FastResampler r;
    r.init(2);
    StereoLockedVocoder v;
    v.setup(12, 2);
    v.setTransientLock(rate >= 0.399 && rate <= 12);
    v.setSlowMode(rate < 0.499);
    SimpleSynth synth;
    synth.setup(44100.0f);
    const auto& s = song();
    const long frames = long(s.size() / 2);
    const int inFrames = int(float(kWindow) * ratio) + 40;
    std::vector<float> window(kWindow * 2), out(kHop * 2);
    double pos = 0;
    for (auto _ : state) {
        if (long(pos) + inFrames >= frames) pos = 0;
        r.process(s.data() + 2 * long(pos), inFrames, window.data(), kWindow, 1.0f / ratio, 20.0f);
        v.process(window.data(), out.data());
        synth.render(69, out.data(), kHop, 0.1f);
        pos += rate * kHop;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RenderBlockDsp)
    ->ArgNames({"rate%", "cents"})
    ->Args({100, 0})
    ->Args({50, 700})
    ->Args({200, -1200})
    ->Args({100, 3600})
    ->Unit(benchmark::kMicrosecond);

void BM_RealFFTForwardInverse4096(benchmark::State& state) {
    dsp::RealFFT fft;
    fft.setup(12);
    std::vector<float> x(kWindow), y(kWindow), re(kWindow / 2), im(kWindow / 2);
    for (int i = 0; i < kWindow; ++i) x[i] = song()[2 * i];
    for (auto _ : state) {
        fft.forward(x.data(), {re.data(), im.data()}, 12);
        fft.inverse({re.data(), im.data()}, y.data(), 12);
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_RealFFTForwardInverse4096)->Unit(benchmark::kMicrosecond);

// The vector math over one spectrum (2,048 bins), per instruction-set level, against the
// scalar libm loops it replaced. LARKSPAN_SIMD does not apply here: each level is set.
struct Spectrum {
    std::vector<float> re, im, out, out2;
    Spectrum() : re(kWindow / 2), im(kWindow / 2), out(kWindow / 2), out2(kWindow / 2) {
        std::mt19937 rng(2);
        std::normal_distribution<float> g(0.0f, 1.0f);
        for (int i = 0; i < kWindow / 2; ++i) re[i] = g(rng), im[i] = g(rng);
    }
};

bool useLevel(benchmark::State& state) {
    const auto wanted = dsp::SimdLevel(state.range(0));
    if (dsp::setSimdLevel(wanted) != wanted) {
        state.SkipWithError("level not supported by this processor");
        return false;
    }
    state.SetLabel(dsp::simdLevelName(wanted));
    return true;
}

void BM_Phases2048(benchmark::State& state) {
    const dsp::SimdLevel before = dsp::simdLevel();
    Spectrum z;
    if (useLevel(state))
        for (auto _ : state) {
            dsp::phases({z.re.data(), z.im.data()}, z.out.data(), kWindow / 2);
            benchmark::DoNotOptimize(z.out.data());
        }
    dsp::setSimdLevel(before);
}
BENCHMARK(BM_Phases2048)->ArgName("level")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Peak locking over one spectrum of noise (a peak every three bins or so, as in the
// noisy parts of music), per level: the scalar scans below AVX2, eight bins a step above.
void BM_LockToPeaks2048(benchmark::State& state) {
    const dsp::SimdLevel before = dsp::simdLevel();
    Spectrum z;
    std::vector<float> mags(kWindow / 2);
    dsp::magnitudes({z.re.data(), z.im.data()}, mags.data(), kWindow / 2);
    if (useLevel(state))
        for (auto _ : state) {
            lockToPeaks(mags.data(), z.re.data(), z.out.data(), kWindow / 2);
            benchmark::DoNotOptimize(z.out.data());
        }
    dsp::setSimdLevel(before);
}
BENCHMARK(BM_LockToPeaks2048)->ArgName("level")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_Phasors2048(benchmark::State& state) {
    const dsp::SimdLevel before = dsp::simdLevel();
    Spectrum z;
    for (int i = 0; i < kWindow / 2; ++i) z.out[i] = 4.0f * z.re[i];  // phases within +-4 pi or so
    if (useLevel(state))
        for (auto _ : state) {
            dsp::phasors(z.out.data(), {z.re.data(), z.im.data()}, kWindow / 2);
            benchmark::DoNotOptimize(z.re.data());
        }
    dsp::setSimdLevel(before);
}
BENCHMARK(BM_Phasors2048)->ArgName("level")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_LibmAtan2_2048(benchmark::State& state) {
    Spectrum z;
    for (auto _ : state) {
        for (int i = 0; i < kWindow / 2; ++i) z.out[i] = std::atan2(z.im[i], z.re[i]);
        benchmark::DoNotOptimize(z.out.data());
    }
}
BENCHMARK(BM_LibmAtan2_2048)->Unit(benchmark::kMicrosecond);

void BM_LibmSinCos2048(benchmark::State& state) {
    Spectrum z;
    for (auto _ : state) {
        for (int i = 0; i < kWindow / 2; ++i) {
            z.out[i] = std::cos(4.0f * z.re[i]);
            z.out2[i] = std::sin(4.0f * z.re[i]);
        }
        benchmark::DoNotOptimize(z.out.data());
        benchmark::DoNotOptimize(z.out2.data());
    }
}
BENCHMARK(BM_LibmSinCos2048)->Unit(benchmark::kMicrosecond);

}  // namespace
