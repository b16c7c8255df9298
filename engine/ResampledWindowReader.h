#pragma once
// ResampledWindowReader — consecutive windows of the song at one pitch ratio, for a reader
// that moves steadily through it (the export render), resampling each song frame once per grid.
//
// AudioFileCache::read() resamples a whole window on every call, though consecutive
// windows of a render overlap by three quarters or more. This reader lays the song's
// resampled frames on fixed grids instead: kPhases grids, grid g's frame m being the song
// at input position (m + g / kPhases) x ratio. A window is the run of `windowFrames`
// frames of one grid that starts at the grid point nearest the requested start, so it
// lies at most ratio / (2 kPhases) input frames from where read() would place it (a
// window's place matters to a fraction of a frame: the vocoder's overlapping windows
// must agree on where a transient lies); frames a grid already holds from an earlier
// window are reused, and only the new ones are resampled (with the cache's own resampler
// kernel and lead), in either direction.
//
// A caller may rely on:
// - each window frame is what AudioFileCache::read() returns for a window that starts on
//   that grid point, within float rounding: the same gathering rules (silence before the
//   song, for blocks not decoded yet, and for a window wider than the cache can gather)
//   and the same resampler;
// - a window never holds frames of another song: what it holds is dropped when the
//   cache's generation changes, and a window built while another song opens has silence
//   where it gathered after the open (the caller compares the generation to tell);
// - frames are resampled when a window first needs them, so a caller that waits for the
//   decoder before each window (AudioFileCache::blocksNeededForRead) gets audio, never
//   silence cached in its place;
// - reset() allocates; window() does not.

#include <cstdint>
#include <memory>
#include <vector>

class AudioFileCache;
class FastResampler;

class ResampledWindowReader {
public:
    static constexpr int kPhases = 3;

    explicit ResampledWindowReader(AudioFileCache& cache);
    ~ResampledWindowReader();
    ResampledWindowReader(const ResampledWindowReader&) = delete;
    ResampledWindowReader& operator=(const ResampledWindowReader&) = delete;

    // Sizes the buffers for windows of `windowFrames` stereo frames at `ratio` (source
    // frames per window frame, positive and finite; otherwise every window is silence)
    // and forgets every frame held.
    void reset(int32_t windowFrames, float ratio);

    // The window nearest startFrame: windowFrames interleaved stereo frames, valid until
    // the next call.
    const float* window(int32_t startFrame);
    // Where the window for startFrame begins, in source frames (the grid point's input
    // position).
    double windowStart(int32_t startFrame) const;

    // Grid frames resampled since reset(), for checking that overlaps are reused.
    int64_t framesResampled() const { return framesResampled_; }

private:
    // One grid of the reader: grid frame m is the song at input position
    // origin + m x step; frames lo ... hi - 1 sit at frame `offset` of `buffer`, which holds
    // capacity_ frames, and belong to the cache's generation `generation`.
    struct Grid {
        double origin = 0.0;
        std::unique_ptr<float[]> buffer;
        int32_t offset = 0;
        int64_t lo = 0;
        int64_t hi = 0;
        bool held = false;
        uint32_t generation = 0;
    };
    // The nearest grid point to startFrame: which grid, and its frame there.
    int64_t finePoint(int32_t startFrame) const;
    // Resamples frames [from, to) of `grid` into dst.
    void resample(const Grid& grid, int64_t from, int64_t to, float* dst);

    AudioFileCache& cache_;
    std::unique_ptr<FastResampler> resampler_;
    int32_t windowFrames_ = 0;
    float scale_ = 0.0f;  // window frames per source frame, as read() hands it to the resampler
    float step_ = 0.0f;   // source frames per grid frame: the resampler's own step
    bool silent_ = true;
    std::vector<Grid> grids_;
    int32_t capacity_ = 0;
    std::unique_ptr<float[]> gather_;
    std::vector<float> silence_;
    int64_t framesResampled_ = 0;
};
