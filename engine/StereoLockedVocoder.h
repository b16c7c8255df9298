#pragma once
// StereoLockedVocoder — changes the speed of audio without changing its pitch.
//
// Each process() call takes one analysis window of N interleaved frames (N = 4096 in the
// engine), read wherever the playback position has moved, and returns the next hop of N/4
// output frames. The synthesis hop is fixed; the analysis hop is implicit. Every bin's
// phase advances by its instantaneous frequency (measured inside the window against the
// same window one sample later) times the hop, so any rate works, backwards included,
// with no phase history from the previous window.
//
// Phases are computed once from the channel mix and applied to every channel, each
// channel keeping its own magnitude and its own offset from the mix, so the stereo image
// stays locked; identical channels come out identical. On top of that: peak phase locking,
// a gentler locking for slow rates, per-bin phase reset at onsets, and a pass-through
// (bypass) that adds each window twice-windowed with no transform: with windows read one
// hop apart it reproduces the input delayed, exactly. The first window after setup(),
// reset() or a silent window is passed through too, so output starts phase-coherent.
//
// Output latency: the hop returned by a call holds frames 0 .. N/4-1 of that call's window
// (once three earlier windows have overlapped into it); with windows centred on the play
// position, what is heard lags the position by N/2 frames.
//
// Construction is two-phase: the constructor only zeroes, setup() sizes every buffer and
// plans the transforms. process() never allocates or locks. One caller at a time (the live
// render path or the export render); the flags may be set from any thread, and the
// spectrum of the mix is published for the keyboard view through copyMagsPhaseRates().

#include <atomic>
#include <memory>
#include <vector>

#include "platform/dsp/RealFFT.h"

class StereoLockedVocoder {
  public:
    StereoLockedVocoder() = default;
    StereoLockedVocoder(const StereoLockedVocoder&) = delete;
    StereoLockedVocoder& operator=(const StereoLockedVocoder&) = delete;

    // Frames of 2^log2Size (2..20) interleaved frames of `channels` channels. Repeating the
    // current configuration only restores the flags: phase locking on, slow mode and bypass
    // off, next window passed through.
    void setup(int log2Size, int channels);
    // Clears the overlap-add buffer; the next window is passed through.
    void reset();
    // in: frameSize() x channels() floats. out: hop() x channels() floats.
    void process(const float* in, float* out);

    void setPhaseLocking(bool on) { phaseLocking_.store(on, std::memory_order_relaxed); }
    bool phaseLocking() const { return phaseLocking_.load(std::memory_order_relaxed); }
    // Restart a bin's phase at an onset (its magnitude rising 2.5-fold, 1.3-fold above 0.2 N).
    void setTransientLock(bool on) { transientLock_.store(on, std::memory_order_relaxed); }
    bool transientLock() const { return transientLock_.load(std::memory_order_relaxed); }
    // Slow rates: lock only the immediate neighbours of low peaks that share their frequency.
    void setSlowMode(bool on) { slowMode_.store(on, std::memory_order_relaxed); }
    bool slowMode() const { return slowMode_.load(std::memory_order_relaxed); }
    void setBypass(bool on) { bypass_.store(on, std::memory_order_relaxed); }
    bool bypass() const { return bypass_.load(std::memory_order_relaxed); }
    // Whether the keyboard view wants phase rates even while passing through.
    void setAnalysisWanted(bool on) { analysisWanted_.store(on, std::memory_order_relaxed); }
    bool analysisWanted() const { return analysisWanted_.load(std::memory_order_relaxed); }
    // Whether process() publishes the spectrum for copyMagsPhaseRates() (on from
    // construction). An offline render turns it off: nothing on screen shows its windows,
    // the views keep the spectrum published last, and a bypassed window is not analysed
    // for them either.
    void setSpectrumPublished(bool on) { spectrumPublished_.store(on, std::memory_order_relaxed); }
    bool spectrumPublished() const { return spectrumPublished_.load(std::memory_order_relaxed); }

    int log2Size() const { return log2Size_; }
    int frameSize() const { return frameSize_; }
    int hop() const { return hop_; }
    int channels() const { return channels_; }
    int bins() const { return frameSize_ / 2; }
    bool firstFrame() const { return firstFrame_; }
    const float* window() const { return window_.data(); }

    // Copies count (at most bins()) magnitudes and phase rates of the mix of the latest
    // window; safe from any thread while process() runs (values may mix two windows).
    // Magnitudes are of the packed spectrum (twice the DFT, entry 0 = DC + i Nyquist);
    // phase rates are radians per sample, not wrapped, within (-2 pi, 2 pi).
    void copyMagsPhaseRates(float* mags, float* phaseRates, int count) const;

    // The working arrays, for the thread that calls process() (bins() entries each).
    const float* mags() const { return mags_.data(); }
    const float* phaseRates() const { return phaseRates_.data(); }
    const float* synthPhases() const { return synthPhases_.data(); }
    const float* analysisPhases() const { return analysisPhases_.data(); }

  private:
    void lockPhases();
    // From the analysis and shifted phases: the phase rates, the synthesis phases a hop
    // on, locked.
    void advancePhases();
    static void mixDown(const float* in, float* mix, int n, int chans);
    void publishSpectrum();
    dsp::SplitComplex split() { return {splitReal_.data(), splitImag_.data()}; }
    dsp::SplitComplex rotation() { return {rotationReal_.data(), rotationImag_.data()}; }

    int log2Size_ = 0;
    int frameSize_ = 0;
    int hop_ = 0;
    int channels_ = 0;
    std::vector<float> window_;
    std::vector<float> synthesisWindow_;  // window x 0.5 / N: the inverse transform's scale
    std::vector<float> outputAccumulator_;
    int accumulatorStart_ = 0;  // the ring frame where the current window's frame 0 lies
    std::vector<float> synthPhases_;
    std::atomic<bool> phaseLocking_{false};
    std::atomic<bool> transientLock_{false};
    std::atomic<bool> slowMode_{false};
    std::atomic<bool> bypass_{false};
    bool firstFrame_ = false;
    std::atomic<bool> analysisWanted_{false};
    std::atomic<bool> spectrumPublished_{true};
    std::vector<float> mags_;
    std::vector<float> prevMags_;
    std::vector<float> phaseRates_;
    // The turn every channel's spectrum takes in resynthesis: synthPhases - analysisPhases,
    // and its unit phasor.
    std::vector<float> rotationPhases_;
    std::vector<float> rotationReal_;
    std::vector<float> rotationImag_;
    std::vector<float> frameBuffer_;
    std::vector<float> secondFrameBuffer_;  // stereo: the other channel's frame
    std::vector<float> mixBuffer_;
    std::vector<float> analysisPhases_;
    std::vector<float> shiftedPhases_;
    int fftLog2Capacity_ = 0;
    dsp::RealFFT fft_;
    std::vector<float> splitReal_;
    std::vector<float> splitImag_;
    // Resynthesis windows in the frequency domain (see process()): each channel's
    // unwindowed spectrum (bins() entries per channel), the mix's, the window's gain and
    // the turn e^(i 2 pi k / N) of each bin.
    std::vector<float> channelReal_;
    std::vector<float> channelImag_;
    std::vector<float> mixReal_;
    std::vector<float> mixImag_;
    std::vector<float> turnReal_;
    std::vector<float> turnImag_;
    float windowGain_ = 0.0f;
    // What copyMagsPhaseRates() hands to other threads.
    std::unique_ptr<std::atomic<float>[]> publishedMags_;
    std::unique_ptr<std::atomic<float>[]> publishedPhaseRates_;
    int publishedCapacity_ = 0;
};
