#pragma once
// FastResampler — band-limited change of length for interleaved multichannel float audio.
//
// Each output frame is a 10-tap dot product of input frames with a Blackman-windowed sinc
// looked up (by linear interpolation) in a table sampled 100 times per input frame over
// -5..+5 frames. When the input is read faster than one frame per output frame the sinc's
// cutoff drops to the new Nyquist frequency so the result does not alias; the table is
// rebuilt only when that cutoff changes, never per call at a steady ratio.
//
// Construction is two-phase: the constructor only zeroes, init() sizes and fills the
// tables. process() never allocates or locks and may run on the audio thread.

#include <vector>

class FastResampler {
  public:
    static constexpr int kTaps = 10;
    static constexpr int kStepsPerFrame = 100;  // table entries per input frame
    static constexpr int kWindowLength = 501;   // falling half of the window, 5 frames
    static constexpr int kTableLength = 1001;   // -5..+5 frames
    // Rows of the stereo coefficient layout: one per table entry of the first tap's range
    // (0..100) plus the neighbour the interpolation reads.
    static constexpr int kRows = kStepsPerFrame + 2;

    FastResampler() = default;

    // Stores the channel count, sizes and fills the window, and builds the table for
    // cutoff 1 unless it is already built for that cutoff.
    void init(int channels);

    // Writes outFrames interleaved frames to out. step = 1 / scale input frames per output
    // frame; start is the input position of the first output frame. The caller normally
    // keeps every tap inside the input: start >= 4 and
    // floor(start + (outFrames - 1) * step) + 5 < inFrames. Taps that fall outside
    // [0, inFrames) anyway read as silence, and a scale that does not give a positive
    // finite step yields silence, so a bad request never reads outside `in`.
    void process(const float* in, int inFrames, float* out, int outFrames, float scale, float start);

    int channels() const { return channels_; }
    // The cutoff (fraction of the input Nyquist frequency) the table holds; 0 before init.
    float cutoff() const { return cutoff_; }
    // How many times the table has been built (for checking that steady ratios reuse it).
    int tableBuilds() const { return tableBuilds_; }
    const float* window() const { return window_.data(); }
    // kTableLength entries; entry 500 is the centre.
    const float* table() const { return table_.data(); }

  private:
    void buildTable(float cutoff);
    // One output frame whose taps may fall outside the input.
    void processEdgeFrame(const float* in, int inFrames, float* out, float pos);

    int channels_ = 0;
    float cutoff_ = 0.0f;
    std::vector<float> window_;
    // kTableLength entries plus one zero guard entry: the interpolation at the last tap
    // position (exactly 1000) reads one entry beyond it with weight zero.
    std::vector<float> table_;
    // The table rearranged for two channels so that one output frame reads contiguous
    // memory: row r holds entries r, r + 100, ..., r + 900 (the ten taps at first-tap
    // position r), each twice (left, right lanes), kRows x 20 floats. Interpolating
    // between rows trunc(p) and trunc(p) + 1 gives the ten coefficients of first-tap
    // position p at once, as wide vector arithmetic over an interleaved input frame run.
    std::vector<float> stereoRows_;
    // Row r + 1 less row r of that layout, for each r.
    std::vector<float> stereoDeltas_;
    int tableBuilds_ = 0;
    float coefficients_[kTaps] = {};
};
