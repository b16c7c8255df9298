// The vector math of Vector.h at every instruction-set level this processor has, against
// libm in double precision rounded to float: the whole input range, with the special
// values (signed zeros, denormals, pi, huge values, infinities, NaN).
#include "platform/dsp/Simd.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/dsp/Vector.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kPi = std::numbers::pi_v<float>;

// The bounds Vector.h promises.
constexpr double kTranscendentalUlps = 3.5;
constexpr double kMagnitudeUlps = 1.5;

// Error of `got` against the exact value `exact`, in units of the last place of the
// float nearest to `exact` (the smallest denormal step near zero).
double ulpError(float got, double exact) {
    const float near = float(exact);
    const float mag = std::fabs(near);
    const double ulp = mag < FLT_MIN ? double(std::numeric_limits<float>::denorm_min())
                                     : double(std::nextafter(mag, kInf) - mag);
    return std::fabs(double(got) - exact) / ulp;
}

// Values over the whole float range: the special ones, then powers of two and random
// values of every exponent, each with both signs.
std::vector<float> wholeRange() {
    std::vector<float> v{0.0f,       std::numeric_limits<float>::denorm_min(),
                         1e-40f,     FLT_MIN,
                         1e-30f,     1e-7f,
                         0.5f,       1.0f,
                         kPi / 2,    kPi,
                         2 * kPi,    3.0f,
                         100.0f,     1e4f,
                         8388608.0f, 1e10f,
                         1e30f,      FLT_MAX,
                         kInf};
    for (int e = -149; e <= 127; e += 3) v.push_back(std::ldexp(1.0f, e));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> mant(1.0f, 2.0f);
    for (int e = -149; e <= 127; ++e)
        for (int r = 0; r < 4; ++r) v.push_back(std::ldexp(mant(rng), e));
    const size_t positives = v.size();
    for (size_t i = 0; i < positives; ++i) v.push_back(-v[i]);
    v.push_back(kNaN);
    return v;
}

class SimdLevels : public ::testing::TestWithParam<dsp::SimdLevel> {
  protected:
    void SetUp() override {
        if (int(GetParam()) > int(dsp::supportedSimdLevel()))
            GTEST_SKIP() << "not supported by this processor";
        previous_ = dsp::simdLevel();
        ASSERT_EQ(dsp::setSimdLevel(GetParam()), GetParam());
    }
    void TearDown() override { dsp::setSimdLevel(previous_); }

  private:
    dsp::SimdLevel previous_ = dsp::SimdLevel::Portable;
};

std::string levelName(const ::testing::TestParamInfo<dsp::SimdLevel>& info) {
    return dsp::simdLevelName(info.param);
}

}  // namespace

TEST_P(SimdLevels, PhasesMatchAtan2OverTheWholePlane) {
    const std::vector<float> values = wholeRange();
    const int n = int(values.size());
    std::vector<float> re(size_t(n) * n), im(size_t(n) * n), out(size_t(n) * n);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            im[size_t(a) * n + b] = values[a];
            re[size_t(a) * n + b] = values[b];
        }
    dsp::phases({re.data(), im.data()}, out.data(), int(out.size()));
    double worst = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double exact = std::atan2(double(im[i]), double(re[i]));
        if (std::isnan(exact)) {
            ASSERT_TRUE(std::isnan(out[i])) << im[i] << ", " << re[i];
            continue;
        }
        ASSERT_EQ(std::signbit(out[i]), std::signbit(exact)) << "atan2(" << im[i] << ", " << re[i] << ")";
        const double e = ulpError(out[i], exact);
        ASSERT_LE(e, kTranscendentalUlps) << "atan2(" << im[i] << ", " << re[i] << ") = " << out[i];
        worst = std::max(worst, e);
        ASSERT_LE(std::fabs(out[i]), kPi);
    }
    RecordProperty("worst_ulps", std::to_string(worst));
}

TEST_P(SimdLevels, PolarToRectMatchesSinCosOverTheWholeLine) {
    std::vector<float> phase = wholeRange();
    // Multiples of pi and pi/2 and their neighbours, where sin or cos comes close to 0.
    for (int k = -64; k <= 64; ++k) {
        const float p = float(k) * kPi / 2;
        phase.insert(phase.end(), {p, std::nextafter(p, kInf), std::nextafter(p, -kInf)});
    }
    const int n = int(phase.size());
    std::vector<float> mag(n, 1.0f), re(n), im(n), re1(n), im1(n);
    dsp::polarToRect(mag.data(), phase.data(), {re.data(), im.data()}, n);
    dsp::phasors(phase.data(), {re1.data(), im1.data()}, n);
    for (int i = 0; i < n; ++i) {
        const double p = phase[size_t(i)];
        if (!std::isfinite(p)) {
            ASSERT_TRUE(std::isnan(re[size_t(i)]) && std::isnan(im[size_t(i)])) << p;
            continue;
        }
        ASSERT_LE(ulpError(re[size_t(i)], std::cos(p)), kTranscendentalUlps)
            << "cos " << p << " = " << re[size_t(i)];
        ASSERT_LE(ulpError(im[size_t(i)], std::sin(p)), kTranscendentalUlps)
            << "sin " << p << " = " << im[size_t(i)];
        ASSERT_EQ(re1[size_t(i)], re[size_t(i)]) << p;
        ASSERT_EQ(im1[size_t(i)], im[size_t(i)]) << p;
    }
    // Magnitudes scale the result; a zero magnitude gives zeros for any finite phase.
    std::vector<float> m{2.0f, 0.0f, 1e-40f, 3.0f}, ph{kPi / 3, 1e6f, 1.0f, -kPi};
    dsp::polarToRect(m.data(), ph.data(), {re.data(), im.data()}, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_LE(ulpError(re[size_t(i)], double(m[size_t(i)]) * std::cos(double(ph[size_t(i)]))), 4.0) << i;
        EXPECT_LE(ulpError(im[size_t(i)], double(m[size_t(i)]) * std::sin(double(ph[size_t(i)]))), 4.0) << i;
    }
}

TEST_P(SimdLevels, MagnitudesWithinOneAndAHalfUlps) {
    // Squares must stay normal floats; below and above that the float formula's underflow
    // and overflow are the result, as they always were.
    std::vector<float> values;
    for (float v : wholeRange()) {
        if (std::isfinite(v) && (v == 0 || (std::fabs(v) > 1e-18f && std::fabs(v) < 1e18f)))
            values.push_back(v);
    }
    const int n = int(values.size());
    std::vector<float> re(size_t(n) * n), im(size_t(n) * n), out(size_t(n) * n);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            re[size_t(a) * n + b] = values[a];
            im[size_t(a) * n + b] = values[b];
        }
    dsp::magnitudes({re.data(), im.data()}, out.data(), int(out.size()));
    for (size_t i = 0; i < out.size(); ++i) {
        const double exact = std::hypot(double(re[i]), double(im[i]));
        if (exact < 1e-18) continue;  // the square of the larger part underflows
        ASSERT_LE(ulpError(out[i], exact), kMagnitudeUlps) << "|" << re[i] << " + i " << im[i] << "|";
    }
    std::vector<float> z{0.0f, -0.0f, kNaN, kInf}, o{0.0f, 0.0f, 0.0f, 0.0f}, m(4);
    dsp::magnitudes({z.data(), o.data()}, m.data(), 4);
    EXPECT_EQ(m[0], 0.0f);
    EXPECT_EQ(m[1], 0.0f);
    EXPECT_TRUE(std::isnan(m[2]));
    EXPECT_EQ(m[3], kInf);
}

TEST_P(SimdLevels, WrapPhasesIsBitIdenticalToTheScalarFormula) {
    std::vector<float> in = wholeRange();
    for (float x = -40.0f; x <= 40.0f; x += 0.37f) in.push_back(x);
    std::vector<float> out(in.size());
    dsp::wrapPhases(in.data(), out.data(), int(in.size()));
    for (size_t i = 0; i < in.size(); ++i) {
        const float y = in[i] * 0.15915494f;
        const float want = (y - std::trunc(y)) * 6.2831855f;
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(out[i])) << in[i];
            continue;
        }
        ASSERT_EQ(out[i], want) << in[i];
        ASSERT_LT(std::fabs(out[i]), 2 * kPi) << in[i];
        if (out[i] != 0) {
            ASSERT_EQ(std::signbit(out[i]), std::signbit(in[i])) << in[i];
        }
    }
}

TEST_P(SimdLevels, ComplexMultiplyAndMultiplyAdd) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    const int n = 203;  // not a multiple of any vector width
    std::vector<float> ar(n), ai(n), br(n), bi(n), outr(n), outi(n);
    for (int i = 0; i < n; ++i) ar[i] = u(rng), ai[i] = u(rng), br[i] = u(rng), bi[i] = u(rng);
    dsp::complexMultiply({ar.data(), ai.data()}, {br.data(), bi.data()}, {outr.data(), outi.data()}, n);
    for (int i = 0; i < n; ++i) {
        const double xr = double(ar[i]) * br[i] - double(ai[i]) * bi[i];
        const double xi = double(ar[i]) * bi[i] + double(ai[i]) * br[i];
        // Cancellation: the error is bounded by the size of the products, not the result.
        const double scaleR = std::fabs(double(ar[i]) * br[i]) + std::fabs(double(ai[i]) * bi[i]);
        const double scaleI = std::fabs(double(ar[i]) * bi[i]) + std::fabs(double(ai[i]) * br[i]);
        ASSERT_LE(std::fabs(outr[i] - xr), FLT_EPSILON * scaleR) << i;
        ASSERT_LE(std::fabs(outi[i] - xi), FLT_EPSILON * scaleI) << i;
    }
    // In place, as the vocoder uses it.
    std::vector<float> pr = ar, pi = ai;
    dsp::complexMultiply({pr.data(), pi.data()}, {br.data(), bi.data()}, {pr.data(), pi.data()}, n);
    EXPECT_EQ(pr, outr);
    EXPECT_EQ(pi, outi);

    std::vector<float> mad(n);
    dsp::multiplyAdd(ar.data(), br.data(), bi.data(), mad.data(), n);
    for (int i = 0; i < n; ++i)
        ASSERT_LE(std::fabs(mad[i] - (double(ar[i]) * br[i] + bi[i])),
                  FLT_EPSILON * (std::fabs(double(ar[i]) * br[i]) + std::fabs(bi[i])))
            << i;
}

TEST_P(SimdLevels, EveryElementTakesTheSamePathWhateverItsPosition) {
    // The last n % width elements go through padded copies; they must come out exactly as
    // the same values do inside whole vectors.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    std::vector<float> re(64), im(64);
    for (int i = 0; i < 64; ++i) re[i] = u(rng), im[i] = u(rng);
    std::vector<float> full(64), part(64);
    dsp::phases({re.data(), im.data()}, full.data(), 64);
    for (int n : {1, 3, 7, 13, 17, 33, 63}) {
        std::fill(part.begin(), part.end(), -99.0f);
        dsp::phases({re.data(), im.data()}, part.data(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(part[i], full[i]) << n << " " << i;
        ASSERT_EQ(part[n], -99.0f) << "wrote past the count";
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, SimdLevels,
                         ::testing::Values(dsp::SimdLevel::Portable, dsp::SimdLevel::Sse4,
                                           dsp::SimdLevel::Avx2, dsp::SimdLevel::Avx512),
                         levelName);

TEST(Simd, LevelsAreClampedToWhatTheProcessorSupports) {
    const dsp::SimdLevel before = dsp::simdLevel();
    EXPECT_LE(int(before), int(dsp::supportedSimdLevel()));
    EXPECT_EQ(dsp::setSimdLevel(dsp::SimdLevel::Avx512), dsp::supportedSimdLevel());
    EXPECT_EQ(dsp::setSimdLevel(dsp::SimdLevel::Portable), dsp::SimdLevel::Portable);
    EXPECT_EQ(dsp::simdLevel(), dsp::SimdLevel::Portable);
    dsp::setSimdLevel(before);
    EXPECT_STREQ(dsp::simdLevelName(dsp::SimdLevel::Avx2), "avx2");
}
