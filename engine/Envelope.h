#pragma once
// Envelope — a running min/max summary of the decoded song, one pair of signed 16-bit
// values per point, filled by the decoder thread while the views draw from it.
//
// Point i covers song frames trunc(i * spanFrames / spanPoints) up to (excluding)
// trunc((i + 1) * spanFrames / spanPoints). The waveform's envelope uses spanFrames =
// sample rate and spanPoints = rate / binFrames (441 frames a point); the overview's
// spreads the whole song (spanFrames = song length) over its points.
//
// A caller may rely on:
// - add() is called by one thread (the decoder); the value arrays may be read from any
//   other thread at the same time: each element is an atomic 16-bit value, a point not
//   yet complete reads 0, and a point may be seen while its extremes are still moving;
// - the arrays keep their address until the next reset() with a different size.

#include <atomic>
#include <cstdint>
#include <vector>

class Envelope {
public:
    Envelope() = default;
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;

    // Sets the point spacing: see above. samplesPerFrame is the interleaved channel count.
    void setSpan(int32_t spanFrames, int32_t spanPoints, int32_t samplesPerFrame = 2);
    // With points >= 1 the arrays get `points` entries (new storage only when the count
    // changes); in every case the counters and extremes return to 0 and the arrays are
    // zero-filled.
    void reset(int32_t points);
    // Folds the next `frames` interleaved frames of the song into the summary.
    void add(const int16_t* samples, int32_t frames);
    // Start frame of point i (end of point i - 1).
    int64_t pointStart(int64_t i) const;

    int32_t points() const { return int32_t(maxValues_.size()); }
    // First point not yet complete.
    int32_t nextPoint() const { return nextPoint_.load(std::memory_order_acquire); }
    int32_t framesDone() const { return framesDone_; }
    int32_t spanFrames() const { return spanFrames_; }
    int32_t spanPoints() const { return spanPoints_; }
    int32_t samplesPerFrame() const { return samplesPerFrame_; }
    // points() entries each; read with load(std::memory_order_relaxed).
    const std::atomic<int16_t>* maxValues() const { return maxValues_.data(); }
    const std::atomic<int16_t>* minValues() const { return minValues_.data(); }
    int16_t maxValue(int32_t i) const { return maxValues_[size_t(i)].load(std::memory_order_relaxed); }
    int16_t minValue(int32_t i) const { return minValues_[size_t(i)].load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> nextPoint_{0};
    int32_t framesDone_ = 0;
    int32_t spanFrames_ = 0;
    int32_t spanPoints_ = 1;
    int32_t samplesPerFrame_ = 2;
    int16_t currentMax_ = 0;
    int16_t currentMin_ = 0;
    std::vector<std::atomic<int16_t>> maxValues_;
    std::vector<std::atomic<int16_t>> minValues_;
};
