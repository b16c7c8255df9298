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
    // The buffers are left unset: a grid's frames are read only once resampled into it and
    // gathered frames only once gathered, and memory first touched by the resampler costs
    // no page faults that zeroing it here would not have cost first.
    grids_.clear();
    grids_.resize(size_t(kPhases));
    for (int g = 0; g < kPhases; ++g) {
        grids_[size_t(g)].origin = double(step_) * double(g) / double(kPhases);
        if (!silent_) grids_[size_t(g)].buffer = std::make_unique_for_overwrite<float[]>(size_t(capacity_) * 2);
    }
    silence_.assign(size_t(windowFrames_) * 2, 0.0f);
    // A piece gathers at most this many frames (resample() computes each piece's the same
    // way, for at most kResampledWindowReaderPiece grid frames).
    gather_.reset();
    if (!silent_) {
        const size_t gathered =
            size_t(std::floor(float(kResampledWindowReaderPiece) * step_)) + 2 * kResampledWindowReaderLead;
        gather_ = std::make_unique_for_overwrite<float[]>(gathered * 2);
    }
    framesResampled_ = 0;
}

int64_t ResampledWindowReader::finePoint(int32_t startFrame) const {
    return std::llround(double(startFrame) * double(kPhases) / double(step_));
}

double ResampledWindowReader::windowStart(int32_t startFrame) const {
    if (silent_) return double(startFrame);
    return double(finePoint(startFrame)) * double(step_) / double(kPhases);
}

void ResampledWindowReader::resample(const Grid& grid, int64_t from, int64_t to, float* dst) {
    // In pieces, each starting from its exact position: within a piece the resampler adds
    // the step in float frame by frame, and over a whole window that drifts by about a
    // tenth of a frame.
    for (int64_t at = from; at < to; at += kResampledWindowReaderPiece) {
        const int32_t frames = int32_t(std::min<int64_t>(to - at, kResampledWindowReaderPiece));
        const double position = grid.origin + double(at) * double(step_);
        const int64_t first = int64_t(std::floor(position)) - kResampledWindowReaderLead;
        const int32_t inFrames = int32_t(std::floor(float(frames) * step_)) + 2 * kResampledWindowReaderLead;
        cache_.gather(gather_.get(), first, inFrames, grid.generation);
        resampler_->process(gather_.get(), inFrames, dst + (at - from) * 2, frames, scale_,
                            float(position - double(first)));
        framesResampled_ += frames;
    }
}

const float* ResampledWindowReader::window(int32_t startFrame) {
    if (silent_ || windowFrames_ == 0) return silence_.data();
    const int64_t fine = finePoint(startFrame);
    const int64_t phase = ((fine % kPhases) + kPhases) % kPhases;
    Grid& grid = grids_[size_t(phase)];
    const int64_t m0 = (fine - phase) / kPhases;
    const int64_t m1 = m0 + windowFrames_;
    const uint32_t generation = cache_.generation();
    if (!grid.held || generation != grid.generation || m1 <= grid.lo || m0 >= grid.hi) {
        // Nothing held overlaps: start afresh at the front.
        grid.held = true;
        grid.generation = generation;
        grid.offset = 0;
        grid.lo = grid.hi = m0;
    }
    float* buffer = grid.buffer.get();
    if (m1 > grid.hi) {
        if (grid.offset + (m1 - grid.lo) > capacity_) {
            // Keep what the window reuses at the front of the buffer.
            const int64_t keep = std::max(grid.lo, m0);
            std::memmove(buffer, buffer + (grid.offset + (keep - grid.lo)) * 2,
                         size_t(grid.hi - keep) * 2 * sizeof(float));
            grid.offset = 0;
            grid.lo = keep;
        }
        resample(grid, grid.hi, m1, buffer + (grid.offset + (grid.hi - grid.lo)) * 2);
        grid.hi = m1;
    }
    if (m0 < grid.lo) {
        if (grid.offset < grid.lo - m0) {
            // Moving backwards: keep what the window reuses at the back of the buffer.
            const int64_t keep = std::min(grid.hi, m1);
            const int32_t kept = int32_t(keep - grid.lo);
            const int32_t to = capacity_ - kept;
            std::memmove(buffer + size_t(to) * 2, buffer + size_t(grid.offset) * 2,
                         size_t(kept) * 2 * sizeof(float));
            grid.offset = to;
            grid.hi = keep;
        }
        const int32_t added = int32_t(grid.lo - m0);
        resample(grid, m0, grid.lo, buffer + size_t(grid.offset - added) * 2);
        grid.offset -= added;
        grid.lo = m0;
    }
    return buffer + (grid.offset + (m0 - grid.lo)) * 2;
}
