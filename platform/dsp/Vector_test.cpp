/*
 * Checks the dsp vector functions against small hand-worked examples. The examples cover the
 * arithmetic, ramps, fractions and clipping, table interpolation at its end, NaN handling in
 * allZero, the interleaved and 16-bit helpers, the polar round trip and Hann window, continued
 * gain ramps, and empty-range results. Each test uses fresh vectors and does not depend on the
 * others.
 */
#include "platform/dsp/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

TEST(DspVector, ArithmeticMatchesScalarLoops) {
    const std::vector<float> a{1, 2, 3, 4}, b{0.5f, -1, 2, 0}, c{1, 1, 1, 1};
    std::vector<float> out(4);
    dsp::add(a.data(), b.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{1.5f, 1, 5, 4}));
    dsp::subtract(a.data(), b.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 3, 1, 4}));
    dsp::multiply(a.data(), b.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{0.5f, -2, 6, 0}));
    dsp::scale(a.data(), 2.0f, out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{2, 4, 6, 8}));
    dsp::scaleAdd(a.data(), 2.0f, c.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{3, 5, 7, 9}));
    dsp::multiplyAdd(a.data(), b.data(), c.data(), out.data(), 4);
    // multiplyAdd: 1 x 0.5 + 1 = 1.5, 2 x -1 + 1 = -1, 3 x 2 + 1 = 7 and 4 x 0 + 1 = 1, all exact
    // whether fused or not.
    EXPECT_EQ(out, (std::vector<float>{1.5f, -1, 7, 1}));
    EXPECT_FLOAT_EQ(dsp::dot(a.data(), b.data(), 4), 4.5f);
    // A stride of 2 reads a[0] and a[2] against b[0] and b[1].
    EXPECT_FLOAT_EQ(dsp::dot(a.data(), 2, b.data(), 2), 1 * 0.5f + 3 * -1.0f);
    EXPECT_FLOAT_EQ(dsp::sumOfSquares(a.data(), 4), 30.0f);
    // The sum of squares 30 over 4 elements gives sqrt(7.5).
    EXPECT_FLOAT_EQ(dsp::rms(a.data(), 4), std::sqrt(7.5f));
    EXPECT_EQ(dsp::rms(a.data(), 0), 0.0f);
}

TEST(DspVector, RampFractionAndClip) {
    std::vector<float> out(5);
    dsp::ramp(0.25f, 100.0f, out.data(), 5);
    // Each element is start + i x step directly, so 0.25 + 4 x 100 = 400.25 is exact.
    EXPECT_EQ(out, (std::vector<float>{0.25f, 100.25f, 200.25f, 300.25f, 400.25f}));
    const std::vector<float> in{2.75f, -2.75f, 0.0f, -0.5f, 7.0f};
    dsp::fraction(in.data(), out.data(), 5);
    // Truncation keeps the sign: -2.75 gives -0.75, and whole numbers give 0.
    EXPECT_EQ(out, (std::vector<float>{0.75f, -0.75f, 0.0f, -0.5f, 0.0f}));
    dsp::clip(in.data(), -1.0f, 1.0f, out.data(), 5);
    EXPECT_EQ(out, (std::vector<float>{1, -1, 0, -0.5f, 1}));
}

TEST(DspVector, InterpolateNeverReadsPastTheTable) {
    // A guard value after the table: reading it would poison the result.
    std::vector<float> storage{0, 10, 20, std::numeric_limits<float>::quiet_NaN()};
    const std::vector<float> pos{0.0f, 0.5f, 1.25f, 2.0f};
    std::vector<float> out(4);
    // A length of 3 leaves the NaN at index 3 outside the table. p = 2.0 must give exactly 20, not
    // read index 3.
    dsp::interpolate(storage.data(), 3, pos.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{0, 5, 12.5f, 20}));
}

TEST(DspVector, AllZeroTreatsNaNAsNonZero) {
    std::vector<float> v(8, 0.0f);
    EXPECT_TRUE(dsp::allZero(v.data(), 8));
    // -0.0 compares equal to 0.0, so the vector still counts as all zero.
    v[3] = -0.0f;
    EXPECT_TRUE(dsp::allZero(v.data(), 8));
    v[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(dsp::allZero(v.data(), 8));
}

TEST(DspVector, InterleavedHelpers) {
    std::vector<float> v{1, -1, 2, -2, 3, -3};
    // Three stereo frames: the first and last swap, and the middle stays.
    dsp::reverseFrames(v.data(), 3, 2);
    EXPECT_EQ(v, (std::vector<float>{3, -3, 2, -2, 1, -1}));
    std::vector<float> left(3);
    // A stride of 2 picks out the left channel of the reversed frames.
    dsp::copyStrided(v.data(), 2, left.data(), 1, 3);
    EXPECT_EQ(left, (std::vector<float>{3, 2, 1}));
    const std::vector<int16_t> pcm{32767, -32768, 0};
    std::vector<float> f(3);
    // With a scale of 1/32767, the largest positive sample maps to 1.0.
    dsp::fromInt16(pcm.data(), 1.0f / 32767.0f, f.data(), 3);
    EXPECT_FLOAT_EQ(f[0], 1.0f);
    std::vector<int16_t> back(3);
    const std::vector<float> g{32767.0f, -32767.9f, 1.9f};
    dsp::toInt16(g.data(), back.data(), 3);
    // Conversion truncates towards zero: -32767.9 gives -32767 and 1.9 gives 1.
    EXPECT_EQ(back, (std::vector<int16_t>{32767, -32767, 1}));
}

TEST(DspVector, PolarRoundTripAndHann) {
    std::vector<float> re{3, -1, 0, 0}, im{4, 0, -2, 0};
    dsp::SplitComplex z{re.data(), im.data()};
    std::vector<float> m(4), p(4);
    dsp::magnitudes(z, m.data(), 4);
    dsp::phases(z, p.data(), 4);
    // The (3, 4) pair gives exactly 5. atan2(0, -1) gives pi, and atan2(-2, 0) gives -pi/2.
    EXPECT_EQ(m, (std::vector<float>{5, 1, 2, 0}));
    EXPECT_FLOAT_EQ(p[1], float(std::numbers::pi));
    EXPECT_FLOAT_EQ(p[2], float(-std::numbers::pi / 2));
    std::vector<float> re2(4), im2(4);
    // Feeding the magnitudes and phases back must rebuild the inputs within 1e-6.
    dsp::polarToRect(m.data(), p.data(), {re2.data(), im2.data()}, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(re2[i], re[i], 1e-6f);
        EXPECT_NEAR(im2[i], im[i], 1e-6f);
    }
    std::vector<float> w(8);
    dsp::hannWindow(w.data(), 8);
    // The periodic window with n = 8 has its zero at i = 0, its peak at i = 4 and 0.5 at i = 2.
    // w[1] and w[7] are mirror images.
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[4], 1.0f);
    EXPECT_FLOAT_EQ(w[2], 0.5f);
    EXPECT_FLOAT_EQ(w[1], w[7]);
}

TEST(DspVector, RampMultiplyWritesBackWhereTheRampStopped) {
    std::vector<float> in(8, 2.0f), out(8);
    float g = 1.0f;
    dsp::rampMultiply(in.data(), &g, -0.125f, out.data(), 4);
    EXPECT_FLOAT_EQ(out[0], 2.0f);
    // Gains 1, 0.875, 0.75 and 0.625 give out[3] = 1.25, and the ramp leaves g at 0.5.
    EXPECT_FLOAT_EQ(out[3], 2.0f * (1.0f - 3 * 0.125f));
    EXPECT_FLOAT_EQ(g, 0.5f);
    dsp::rampMultiply(in.data() + 4, &g, -0.125f, out.data() + 4, 4);  // continues the same ramp
    // The second call starts from g = 0.5, so out[4] = 1 and g ends at 0.
    EXPECT_FLOAT_EQ(out[4], 1.0f);
    EXPECT_FLOAT_EQ(g, 0.0f);

    std::vector<float> l(3, 1.0f), r(3, -1.0f);
    float s = 0.0f;
    // In place, with both channels sharing gains 0, 0.5 and 1. The ramp ends at s = 1.5.
    dsp::rampMultiply2(l.data(), r.data(), &s, 0.5f, l.data(), r.data(), 3);
    EXPECT_EQ(l, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(r, (std::vector<float>{-0.0f, -0.5f, -1.0f}));
    EXPECT_FLOAT_EQ(s, 1.5f);
}

TEST(DspVector, MaxMagnitudeAndMinimum) {
    const float v[] = {0.25f, -0.75f, 0.5f};
    EXPECT_FLOAT_EQ(dsp::maxMagnitude(v, 3), 0.75f);
    EXPECT_FLOAT_EQ(dsp::minimum(v, 3), -0.75f);
    // Empty ranges return the documented defaults: 0 for maxMagnitude and +infinity for minimum.
    EXPECT_EQ(dsp::maxMagnitude(v, 0), 0.0f);
    EXPECT_TRUE(std::isinf(dsp::minimum(v, 0)));
}
