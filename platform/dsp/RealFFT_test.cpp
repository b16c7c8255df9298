/*
 * Checks dsp::RealFFT against a double-precision direct DFT and against its stated layout and
 * scaling. Frames come from fixed seeds, so any failure reproduces. Per-bin tolerances grow with
 * sqrt(n). Round trips check the 2n gain of inverse() and that it leaves its input untouched. One
 * test computes a reference at the portable SIMD level, demands identical bits at every other
 * level the machine accepts, and restores the level at the end.
 */
#include "platform/dsp/RealFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/dsp/Simd.h"

using dsp::RealFFT;
using dsp::SplitComplex;

namespace {

std::vector<float> randomFrame(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

// The mathematical DFT, in double precision.
std::vector<std::complex<double>> directDFT(const std::vector<float>& x) {
    const int n = int(x.size());
    // Only bins 0 .. n/2 are made: a real frame's spectrum is Hermitian, and X[n/2] is its Nyquist
    // bin.
    std::vector<std::complex<double>> X(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
        std::complex<double> sum;
        for (int t = 0; t < n; ++t)
            sum += double(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k) * t / n);
        X[k] = sum;
    }
    return X;
}

// Owns the two rows a SplitComplex view points into; the view is valid only while this object
// lives and is not resized.
struct Spectrum {
    std::vector<float> re, im;
    explicit Spectrum(int bins) : re(bins), im(bins) {}
    SplitComplex view() { return {re.data(), im.data()}; }
};

}  // namespace

// Entry 0 packs DC (real) and Nyquist (imag); every entry is twice the DFT.
TEST(RealFFT, ForwardIsTwiceTheDFTInPackedLayout) {
    RealFFT fft;
    fft.setup(12);
    for (int log2n : {1, 2, 3, 5, 8, 12}) {
        SCOPED_TRACE(log2n);
        const int n = 1 << log2n;
        const auto x = randomFrame(n, 7 + log2n);
        const auto X = directDFT(x);
        Spectrum s(n / 2);
        fft.forward(x.data(), s.view(), log2n);
        // Rounding error grows about as sqrt(n), doubled with the output; for n = 4096 this gives
        // 1e-5 * 64 * 2 = 1.28e-3.
        const double tol = 1e-5 * std::sqrt(double(n)) * 2;
        EXPECT_NEAR(s.re[0], 2 * X[0].real(), tol);
        // Only the real part is compared: for a real frame X[n/2] = sum x[t] (-1)^t has no
        // imaginary part.
        EXPECT_NEAR(s.im[0], 2 * X[n / 2].real(), tol);
        for (int k = 1; k < n / 2; ++k) {
            ASSERT_NEAR(s.re[k], 2 * X[k].real(), tol) << "bin " << k;
            ASSERT_NEAR(s.im[k], 2 * X[k].imag(), tol) << "bin " << k;
        }
    }
}

TEST(RealFFT, ToneLandsInItsBinWithPositiveFrequencyConvention) {
    RealFFT fft;
    fft.setup(10);
    const int n = 1024, bin = 37;
    std::vector<float> x(n);
    for (int t = 0; t < n; ++t) x[t] = float(std::sin(2.0 * std::numbers::pi * bin * t / n));
    Spectrum s(n / 2);
    fft.forward(x.data(), s.view(), 10);
    // sin -> DFT value -i n/2 at bin k; twice that is -i n.
    EXPECT_NEAR(s.re[bin], 0.0f, 1e-2);
    EXPECT_NEAR(s.im[bin], -float(n), 1e-2);
    // The tone completes a whole number of cycles in the frame, so no energy leaks into
    // neighbouring bins.
    EXPECT_NEAR(s.re[bin + 1], 0.0f, 1e-2);
}

TEST(RealFFT, InverseIsUnscaledSoARoundTripGains2N) {
    RealFFT fft;
    fft.setup(12);
    for (int log2n : {1, 4, 12}) {
        SCOPED_TRACE(log2n);
        const int n = 1 << log2n;
        const auto x = randomFrame(n, 99);
        Spectrum s(n / 2);
        fft.forward(x.data(), s.view(), log2n);
        // Copying before inverse() lets the comparison catch any write into the caller's spectrum.
        const Spectrum before = s;
        std::vector<float> y(n);
        fft.inverse(s.view(), y.data(), log2n);
        EXPECT_EQ(s.re, before.re) << "inverse must leave its input alone";
        EXPECT_EQ(s.im, before.im);
        for (int t = 0; t < n; ++t) ASSERT_NEAR(y[t], 2.0f * n * x[t], 2e-5f * n) << t;
    }
}

TEST(RealFFT, InverseOfPackedDCAndNyquist) {
    RealFFT fft;
    fft.setup(3);
    Spectrum s(4);
    s.re[0] = 3.0f;  // DC
    s.im[0] = 5.0f;  // Nyquist
    std::vector<float> y(8);
    fft.inverse(s.view(), y.data(), 3);
    // With only DC 3 and Nyquist 5 set, y[t] = 3 + 5 (-1)^t, so even samples are 8 and odd ones
    // -2.
    for (int t = 0; t < 8; ++t) EXPECT_NEAR(y[t], 3.0f + (t % 2 ? -5.0f : 5.0f), 1e-5f);
}

TEST(RealFFT, SmallerSizesReuseACapacity) {
    RealFFT fft;
    fft.setup(12);
    // A capacity not above the current one returns early; 13 then reallocates and replans.
    fft.setup(6);  // no-op
    EXPECT_EQ(fft.log2Capacity(), 12);
    fft.setup(13);
    EXPECT_EQ(fft.log2Capacity(), 13);
}

TEST(RealFFTDeath, RejectsSizesBeyondItsSetUp) {
    RealFFT fft;
    fft.setup(4);
    std::vector<float> x(32);
    Spectrum s(16);
    // Size 2^5 exceeds the capacity 2^4, so LK_ASSERT fires and the message is matched.
    EXPECT_DEATH(fft.forward(x.data(), s.view(), 5), "FFT size not set up");
}

// The twiddle passes exist once per instruction set; every level gives the same bits, at
// sizes below, at and above the widest vector.
TEST(RealFFT, EveryInstructionSetLevelGivesTheSameBits) {
    RealFFT fft;
    fft.setup(12);
    const dsp::SimdLevel before = dsp::simdLevel();
    for (int log2n = 1; log2n <= 12; ++log2n) {
        const int n = 1 << log2n;
        const std::vector<float> x = randomFrame(n, 40u + unsigned(log2n));
        dsp::setSimdLevel(dsp::SimdLevel::Portable);
        Spectrum want(n / 2);
        fft.forward(x.data(), want.view(), log2n);
        std::vector<float> wantBack(x.size());
        fft.inverse(want.view(), wantBack.data(), log2n);
        for (dsp::SimdLevel level : {dsp::SimdLevel::Sse4, dsp::SimdLevel::Avx2, dsp::SimdLevel::Avx512}) {
            // A returned level different from the one asked for means this machine cannot run it,
            // so it is skipped.
            if (dsp::setSimdLevel(level) != level) continue;
            SCOPED_TRACE(std::string(dsp::simdLevelName(level)) + ", n " + std::to_string(n));
            Spectrum got(n / 2);
            fft.forward(x.data(), got.view(), log2n);
            EXPECT_EQ(got.re, want.re);
            EXPECT_EQ(got.im, want.im);
            std::vector<float> back(x.size());
            // The inverse reads the portable forward output, so inverse differences show up even
            // if forward matched.
            fft.inverse(want.view(), back.data(), log2n);
            EXPECT_EQ(back, wantBack);
        }
    }
    // Restores the level so later tests in the process run as before.
    dsp::setSimdLevel(before);
}
