#include "engine/ResampledWindowReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/AudioFileCache.h"
#include "engine/FastResampler.h"

namespace {

// Gathered frames before the first grid frame's position and after the last one's, as
// AudioFileCache::read() gathers: room for the resampler's taps on both sides.
constexpr int32_t kResampledWindowReaderLead = 20;
// Grid frames resampled from one exact starting position.
constexpr int32_t kResampledWindowReaderPiece = 512;
// Windows the buffer holds, so that it is compacted only every few windows.
constexpr int32_t kResampledWindowReaderWindows = 4;

}  // namespace

ResampledWindowReader::ResampledWindowReader(AudioFileCache& cache)
    : cache_(cache), resampler_(std::make_unique<FastResampler>()) {
    resampler_->init(2);
}

ResampledWindowReader::~ResampledWindowReader() = default;

void ResampledWindowReader::reset(int32_t windowFrames, float ratio) {
    windowFrames_ = std::max(windowFrames, 1);
    scale_ = 1.0f / ratio;
    step_ = 1.0f / scale_;
    // The same refusals as AudioFileCache::read(): no usable ratio, or a window wider
    // than the cache gathers.
    silent_ = !(ratio > 0.0f) || !std::isfinite(ratio) || !(step_ > 0.0f) || !std::isfinite(step_) ||
              std::floor(float(windowFrames_) * ratio) + 2 * kResampledWindowReaderLead >
                  AudioFileCache::kGatherFrames;
    capacity_ = kResampledWindowReaderWindows * windowFrames_;
    buffer_.assign(size_t(capacity_) * 2, 0.0f);
    silence_.assign(size_t(windowFrames_) * 2, 0.0f);
    gather_.assign(silent_ ? 0 : size_t(AudioFileCache::kGatherFrames) * 2, 0.0f);
    held_ = false;
    offset_ = 0;
    lo_ = hi_ = 0;
    framesResampled_ = 0;
}

int64_t ResampledWindowReader::gridIndex(int32_t startFrame) const {
    return std::llround(double(startFrame) / double(step_));
}

double ResampledWindowReader::windowStart(int32_t startFrame) const {
    if (silent_) return double(startFrame);
    return double(gridIndex(startFrame)) * double(step_);
}

void ResampledWindowReader::resample(int64_t from, int64_t to, float* dst) {
    // In pieces, each starting from its exact position: within a piece the resampler adds
    // the step in float frame by frame, and over a whole window that drifts by about a
    // tenth of a frame.
    for (int64_t at = from; at < to; at += kResampledWindowReaderPiece) {
        const int32_t frames = int32_t(std::min<int64_t>(to - at, kResampledWindowReaderPiece));
        const double position = double(at) * double(step_);
        const int64_t first = int64_t(std::floor(position)) - kResampledWindowReaderLead;
        const int32_t inFrames = int32_t(std::floor(float(frames) * step_)) + 2 * kResampledWindowReaderLead;
        cache_.gather(gather_.data(), first, inFrames);
        resampler_->process(gather_.data(), inFrames, dst + (at - from) * 2, frames, scale_,
                            float(position - double(first)));
        framesResampled_ += frames;
    }
}

const float* ResampledWindowReader::window(int32_t startFrame) {
    if (silent_ || windowFrames_ == 0) return silence_.data();
    const int64_t m0 = gridIndex(startFrame);
    const int64_t m1 = m0 + windowFrames_;
    const uint32_t generation = cache_.generation();
    if (!held_ || generation != generation_ || m1 <= lo_ || m0 >= hi_) {
        // Nothing held overlaps: start afresh at the front.
        held_ = true;
        generation_ = generation;
        offset_ = 0;
        lo_ = hi_ = m0;
    }
    float* buffer = buffer_.data();
    if (m1 > hi_) {
        if (offset_ + (m1 - lo_) > capacity_) {
            // Keep what the window reuses at the front of the buffer.
            const int64_t keep = std::max(lo_, m0);
            std::memmove(buffer, buffer + (offset_ + (keep - lo_)) * 2, size_t(hi_ - keep) * 2 * sizeof(float));
            offset_ = 0;
            lo_ = keep;
        }
        resample(hi_, m1, buffer + (offset_ + (hi_ - lo_)) * 2);
        hi_ = m1;
    }
    if (m0 < lo_) {
        if (offset_ < lo_ - m0) {
            // Moving backwards: keep what the window reuses at the back of the buffer.
            const int64_t keep = std::min(hi_, m1);
            const int32_t kept = int32_t(keep - lo_);
            const int32_t to = capacity_ - kept;
            std::memmove(buffer + size_t(to) * 2, buffer + size_t(offset_) * 2, size_t(kept) * 2 * sizeof(float));
            offset_ = to;
            hi_ = keep;
        }
        const int32_t added = int32_t(lo_ - m0);
        resample(m0, lo_, buffer + size_t(offset_ - added) * 2);
        offset_ -= added;
        lo_ = m0;
    }
    return buffer + (offset_ + (m0 - lo_)) * 2;
}
