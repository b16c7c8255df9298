#include "engine/PhaseLocking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/dsp/Simd.h"

namespace {

// The locking as it is defined: from every peak in increasing order, walk down and up to
// the troughs.
void walkFromPeaks(const float* m, const float* a, float* p, int b) {
    auto isPeak = [m](int k) { return m[k] > m[k - 1] && m[k] > m[k + 1]; };
    for (int k = 1; k <= b - 2; ++k) {
        if (!isPeak(k)) continue;
        const float r = p[k] - a[k];
        for (int j = k - 1; j >= 1 && m[j] < m[j + 1]; --j) p[j] = a[j] + r;
        for (int j = k + 1; j <= b - 2 && m[j] < m[j - 1]; ++j) p[j] = a[j] + r;
    }
}

bool sameBits(const std::vector<float>& x, const std::vector<float>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(PhaseLocking, ScansGiveExactlyTheWalksResult) {
    // Spectra with runs short and long (across the vector width), plateaus (equal
    // neighbours are neither peaks nor walked over), peaks at both ends, and a NaN, each
    // against the walk, bit for bit, at every instruction-set level.
    const dsp::SimdLevel before = dsp::simdLevel();
    for (dsp::SimdLevel simd :
         {dsp::SimdLevel::Portable, dsp::SimdLevel::Sse4, dsp::SimdLevel::Avx2, dsp::SimdLevel::Avx512}) {
        if (dsp::setSimdLevel(simd) != simd) continue;
        SCOPED_TRACE(dsp::simdLevelName(simd));
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        std::uniform_int_distribution<int> level(0, 5);
        for (int trial = 0; trial < 600; ++trial) {
            const int b = trial < 400 ? 3 + trial % 61 : 2048 - trial % 37;
            std::vector<float> m(b), a(b), p(b);
            const float period = 3.0f + float(trial % 29);
            for (int k = 0; k < b; ++k) {
                if (trial >= 400 && trial % 3 == 0)  // smooth: long rising and falling runs
                    m[size_t(k)] = 2.0f + std::sin(float(k) / period) + 0.5f * std::sin(float(k) / 2.7f / period);
                else
                    m[size_t(k)] = trial % 2 ? float(level(rng)) : std::fabs(u(rng));  // odd trials: many ties
                a[size_t(k)] = u(rng);
                p[size_t(k)] = u(rng);
            }
            if (trial % 7 == 0) m[size_t(b / 2)] = std::numeric_limits<float>::quiet_NaN();
            std::vector<float> want = p, got = p;
            walkFromPeaks(m.data(), a.data(), want.data(), b);
            lockToPeaks(m.data(), a.data(), got.data(), b);
            ASSERT_TRUE(sameBits(got, want)) << "trial " << trial << ", " << b << " bins";
        }
    }
    dsp::setSimdLevel(before);
}

TEST(PhaseLocking, TroughBetweenPeaksTakesTheHigherPeaksRotation) {
    //                 0    1    2    3    4    5    6    7
    std::vector<float> m{0.0f, 1.0f, 5.0f, 2.0f, 1.0f, 3.0f, 0.5f, 0.0f};
    std::vector<float> a(8, 0.0f), p{9, 9, 0.5f, 9, 9, -0.25f, 9, 9};
    lockToPeaks(m.data(), a.data(), p.data(), 8);
    EXPECT_EQ(p, (std::vector<float>{9, 0.5f, 0.5f, 0.5f, -0.25f, -0.25f, -0.25f, 9}));
}

TEST(PhaseLocking, OnsetsAndSlowNeighbours) {
    std::vector<float> m{1, 3, 1, 1, 1.4f, 1}, prev{1, 1, 1, 1, 1, 1}, a{0, 1, 2, 3, 4, 5}, p(6, 9.0f);
    resetOnsets(m.data(), prev.data(), a.data(), p.data(), 6, 2);
    // Bin 1 rose 3-fold (over 2.5 at or below bin 2), bin 4 1.4-fold (over 1.3 above it).
    EXPECT_EQ(p, (std::vector<float>{9, 1, 9, 9, 4, 9}));

    std::vector<float> mags{0, 1, 4, 1, 0, 0}, rates{0, 1.005f, 1.0f, 1.5f, 0, 0}, ph{0, 0, 0.25f, 0, 0, 0};
    std::vector<float> synth{7, 7, 1.0f, 7, 7, 7};
    lockNeighboursOfPeaks(mags.data(), rates.data(), ph.data(), synth.data(), 3);
    // Peak 2 rotates by 0.75; bin 1 shares its rate within 1 %, bin 3 does not.
    EXPECT_EQ(synth, (std::vector<float>{7, 0.75f, 1.0f, 7, 7, 7}));
}
