/*
 * Checks Envelope against a direct per-point computation, feeding random samples in random-sized
 * pieces so that points split across add() calls. A second test checks that points publish in
 * order and that reset(0) clears the values without moving the arrays.
 */
#include "engine/Envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// Min/max per point straight from the definition, for comparison.
void reference(const std::vector<int16_t>& samples, int32_t spanFrames, int32_t spanPoints, int32_t points,
               std::vector<int16_t>& maxOut, std::vector<int16_t>& minOut) {
    // Two samples a frame, matching the setSpan(..., 2) the tests use.
    const int64_t frames = int64_t(samples.size() / 2);
    maxOut.assign(size_t(points), 0);
    minOut.assign(size_t(points), 0);
    for (int32_t i = 0; i < points; ++i) {
        int64_t a = int64_t(i) * spanFrames / spanPoints, b = int64_t(i + 1) * spanFrames / spanPoints;
        // Point ends grow with i, so once one runs past the data every later one does too. In the
        // 5000-frame case with 441 frames a point, point 10 ends at 4851 and is complete, while
        // point 11 would end at 5292, so points 11 to 19 stay 0.
        if (b > frames) break;  // incomplete points stay 0
        // An empty point (a == b) reports the sample at frame a, as Envelope does.
        int16_t hi = samples[size_t(2 * a)], lo = hi;
        for (int64_t k = 2 * a; k < 2 * b; ++k) {
            hi = std::max(hi, samples[size_t(k)]);
            lo = std::min(lo, samples[size_t(k)]);
        }
        maxOut[size_t(i)] = hi;
        minOut[size_t(i)] = lo;
    }
}

TEST(Envelope, MatchesTheDefinitionWhateverThePieces) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(-30000, 30000);
    struct Case {
        int32_t spanFrames, spanPoints, points, frames;
    } cases[] = {
        {44100, 100, 1000, 441000},   // waveform: 441 frames a point
        {441000, 1024, 1024, 441000},  // overview of a 10 s song
        {500000, 777, 777, 500000},    // uneven point widths
        {1000, 3000, 3000, 1000},      // more points than frames: empty points
        {44100, 100, 20, 5000},        // a song that stops inside a point
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.spanFrames << "/" << c.spanPoints);
        std::vector<int16_t> samples(size_t(c.frames) * 2);
        for (auto& s : samples) s = int16_t(value(rng));
        Envelope env;
        env.setSpan(c.spanFrames, c.spanPoints, 2);
        env.reset(c.points);
        ASSERT_EQ(env.points(), c.points);
        int32_t done = 0;
        // Pieces of 1 to 5000 frames land both inside and across points, exercising the extremes
        // carried between calls.
        std::uniform_int_distribution<int> piece(1, 5000);
        while (done < c.frames) {
            int32_t n = std::min(piece(rng), c.frames - done);
            env.add(samples.data() + size_t(done) * 2, n);
            done += n;
        }
        std::vector<int16_t> maxRef, minRef;
        reference(samples, c.spanFrames, c.spanPoints, c.points, maxRef, minRef);
        for (int32_t i = 0; i < c.points; ++i) {
            ASSERT_EQ(env.maxValue(i), maxRef[size_t(i)]) << "point " << i;
            ASSERT_EQ(env.minValue(i), minRef[size_t(i)]) << "point " << i;
        }
        // In every case the points reach at least to the last frame, so add() consumes all of
        // them; for example, 1000 points × 441 frames is 441000.
        EXPECT_EQ(env.framesDone(), c.frames);
    }
}

TEST(Envelope, PointsFillInOrderAndResetKeepsTheArrays) {
    Envelope env;
    env.setSpan(44100, 100, 2);
    env.reset(10);
    const std::atomic<int16_t>* maxValues = env.maxValues();
    std::vector<int16_t> block(441 * 2 * 3, 0);
    block[441 * 2 + 5] = 1234;   // in point 1
    block[441 * 4 + 8] = -777;   // in point 2
    // 541 frames close point 0 (frames 0 to 440) and leave point 1 open. The 1234 at sample 887
    // (frame 443) is folded in but not yet published.
    env.add(block.data(), 441 + 100);
    EXPECT_EQ(env.nextPoint(), 1);
    EXPECT_EQ(env.maxValue(1), 0) << "an open point reads 0";
    // The remaining 782 frames end at frame 1323 = 3 × 441, closing points 1 and 2 exactly; the
    // -777 sits at frame 886, in point 2.
    env.add(block.data() + (441 + 100) * 2, 441 * 2 - 100);
    EXPECT_EQ(env.nextPoint(), 3);
    EXPECT_EQ(env.maxValue(1), 1234);
    EXPECT_EQ(env.minValue(2), -777);
    // reset(0) as close() does: zero-filled, same storage.
    env.reset(0);
    // A count below 1 keeps the old size.
    EXPECT_EQ(env.points(), 10);
    EXPECT_EQ(env.maxValues(), maxValues);
    EXPECT_EQ(env.maxValue(1), 0);
    EXPECT_EQ(env.nextPoint(), 0);
    EXPECT_EQ(env.framesDone(), 0);
}

}  // namespace
