/*
 * Builds the min/max summary a piece at a time. setSpan fixes the point spacing, and reset sizes
 * and clears the arrays. add walks the incoming frames point by point and publishes each finished
 * point by advancing nextPoint_. The extremes of the point still open are carried between add()
 * calls in currentMax_ and currentMin_.
 */
#include "engine/Envelope.h"

#include <algorithm>

void Envelope::setSpan(int32_t spanFrames, int32_t spanPoints, int32_t samplesPerFrame) {
    spanFrames_ = std::max(spanFrames, 0);
    spanPoints_ = std::max(spanPoints, 1);
    samplesPerFrame_ = std::max(samplesPerFrame, 1);
}

void Envelope::reset(int32_t points) {
    // New storage only on a size change keeps the array addresses stable for readers; a count
    // below 1 keeps the arrays and only clears them.
    if (points >= 1 && size_t(points) != maxValues_.size()) {
        maxValues_ = std::vector<std::atomic<int16_t>>(size_t(points));
        minValues_ = std::vector<std::atomic<int16_t>>(size_t(points));
    }
    nextPoint_.store(0, std::memory_order_release);
    framesDone_ = 0;
    currentMax_ = 0;
    currentMin_ = 0;
    for (auto& v : maxValues_) v.store(0, std::memory_order_relaxed);
    for (auto& v : minValues_) v.store(0, std::memory_order_relaxed);
}

// Integer division spreads the remainder over the points. For example, 1000 frames over 3000
// points gives starts 0, 0, 0, 1, so most points are empty.
int64_t Envelope::pointStart(int64_t i) const { return i * int64_t(spanFrames_) / int64_t(spanPoints_); }

void Envelope::add(const int16_t* samples, int32_t frames) {
    const int32_t count = points();
    int32_t point = nextPoint_.load(std::memory_order_relaxed);
    while (frames > 0 && point < count) {
        const int64_t start = pointStart(point);
        const int64_t end = pointStart(int64_t(point) + 1);
        // The first frame of a point seeds both extremes, so no point mixes with the one before.
        // An empty point (start equal to end) stores this first sample of the next point.
        if (framesDone_ == start) currentMax_ = currentMin_ = samples[0];
        // n stops at the point's end, so a single call can close many points and leave the last
        // one open.
        const int32_t n = int32_t(std::min<int64_t>(frames, end - framesDone_));
        const int32_t values = n * samplesPerFrame_;
        int16_t hi = currentMax_, lo = currentMin_;
        for (int32_t k = 0; k < values; ++k) {
            hi = std::max(hi, samples[k]);
            lo = std::min(lo, samples[k]);
        }
        currentMax_ = hi;
        currentMin_ = lo;
        samples += values;
        frames -= n;
        framesDone_ += n;
        // The extremes are stored before the release store of nextPoint_, so a reader that sees
        // nextPoint() pass a point also sees its final values.
        if (framesDone_ >= end) {
            minValues_[size_t(point)].store(currentMin_, std::memory_order_relaxed);
            maxValues_[size_t(point)].store(currentMax_, std::memory_order_relaxed);
            ++point;
            nextPoint_.store(point, std::memory_order_release);
        }
    }
}
