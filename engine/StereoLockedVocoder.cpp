#include "engine/StereoLockedVocoder.h"

#include <algorithm>
#include <cmath>

#include "engine/PhaseLocking.h"
#include "platform/dsp/Vector.h"
#include "platform/foundation/Assert.h"

namespace {

// Grows v to at least n elements (never shrinks), new elements zero.
void ensureSize(std::vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n, 0.0f);
}

}  // namespace

void StereoLockedVocoder::setup(int log2Size, int channels) {
    LK_ASSERT(log2Size >= 2 && log2Size <= dsp::RealFFT::kMaxLog2Size, "vocoder frame size out of range");
    LK_ASSERT(channels >= 1, "vocoder needs at least one channel");
    if (log2Size != log2Size_ || channels != channels_) {
        log2Size_ = log2Size;
        frameSize_ = 1 << log2Size;
        hop_ = frameSize_ / 4;
        channels_ = channels;
        // A smaller size reuses the transforms already planned for a larger one.
        if (fftLog2Capacity_ < log2Size) {
            fft_.setup(log2Size);
            fftLog2Capacity_ = log2Size;
        }
        // Every buffer grows to what this configuration needs and never shrinks. Each is
        // checked on its own: a smaller frame with more channels can fit the accumulator
        // while the per-bin arrays are still too small.
        const size_t n = size_t(frameSize_);
        const size_t bins = n / 2;
        ensureSize(window_, n);
        ensureSize(outputAccumulator_, n * size_t(channels_));
        for (auto* v : {&synthPhases_, &mags_, &prevMags_, &phaseRates_, &rotationPhases_, &rotationReal_,
                        &rotationImag_, &analysisPhases_, &shiftedPhases_, &splitReal_, &splitImag_})
            ensureSize(*v, bins);
        ensureSize(frameBuffer_, n);
        ensureSize(mixBuffer_, n);
        if (publishedCapacity_ < int(bins)) {
            publishedMags_.reset(new std::atomic<float>[bins]);
            publishedPhaseRates_.reset(new std::atomic<float>[bins]);
            publishedCapacity_ = int(bins);
        }
        for (size_t k = 0; k < bins; ++k) {
            publishedMags_[k].store(0.0f, std::memory_order_relaxed);
            publishedPhaseRates_[k].store(0.0f, std::memory_order_relaxed);
        }
        // What the accumulator held was laid out for the previous configuration.
        dsp::clear(outputAccumulator_.data(), int(outputAccumulator_.size()));

        // Periodic Hann scaled so that the squares of four windows a hop apart sum to 1:
        // the window is applied at analysis and again at synthesis.
        const float root = float(std::sqrt(double(hop_) / double(frameSize_)));
        const float gain = root * 2.0f / 1.2247449f;
        dsp::hannWindow(window_.data(), frameSize_);
        dsp::scale(window_.data(), gain, window_.data(), frameSize_);
        ensureSize(synthesisWindow_, n);
        dsp::scale(window_.data(), 0.5f / float(frameSize_), synthesisWindow_.data(), frameSize_);
    }
    setPhaseLocking(true);
    setSlowMode(false);
    setBypass(false);
    firstFrame_ = true;
}

void StereoLockedVocoder::reset() {
    dsp::clear(outputAccumulator_.data(), frameSize_ * channels_);
    firstFrame_ = true;
}

void StereoLockedVocoder::copyMagsPhaseRates(float* mags, float* phaseRates, int count) const {
    const int n = std::min(count, std::min(bins(), publishedCapacity_));
    for (int k = 0; k < n; ++k) {
        if (mags) mags[k] = publishedMags_[k].load(std::memory_order_relaxed);
        if (phaseRates) phaseRates[k] = publishedPhaseRates_[k].load(std::memory_order_relaxed);
    }
}

void StereoLockedVocoder::publishSpectrum() {
    const int b = bins();
    for (int k = 0; k < b; ++k) {
        publishedMags_[k].store(mags_[k], std::memory_order_relaxed);
        publishedPhaseRates_[k].store(phaseRates_[k], std::memory_order_relaxed);
    }
}

void StereoLockedVocoder::process(const float* in, float* out) {
    LK_ASSERT(frameSize_ > 0, "vocoder used before setup");
    const int n = frameSize_;
    const int b = n / 2;
    const int h = hop_;
    const int chans = channels_;
    const float* w = window_.data();
    float* acc = outputAccumulator_.data();
    float* frame = frameBuffer_.data();
    float* mix = mixBuffer_.data();
    float* synth = synthPhases_.data();
    float* analysis = analysisPhases_.data();
    const dsp::SplitComplex spectrum = split();

    const bool passThrough = bypass() || firstFrame_;
    const bool silent = dsp::allZero(in, n * chans);

    if (silent) {
        dsp::clear(mags_.data(), b);
        dsp::clear(phaseRates_.data(), b);
    } else {
        // Analysis of the channel mix.
        if (chans == 1) {
            dsp::copy(in, mix, n);
        } else if (chans == 2) {
            for (int i = 0; i < n; ++i) mix[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
        } else {
            const float inv = 1.0f / float(chans);
            for (int i = 0; i < n; ++i) {
                const float* f = in + size_t(i) * chans;
                float sum = 0.0f;
                for (int ch = 0; ch < chans; ++ch) sum += f[ch];
                mix[i] = sum * inv;
            }
        }
        dsp::multiply(mix, w, frame, n);
        fft_.forward(frame, spectrum, log2Size_);
        dsp::phases(spectrum, analysis, b);
        dsp::magnitudes(spectrum, mags_.data(), b);

        if (!passThrough || analysisWanted()) {
            // Instantaneous frequency: the mix one sample later under the same window.
            dsp::multiply(mix + 1, w, frame, n - 1);
            frame[n - 1] = 0.0f;
            fft_.forward(frame, spectrum, log2Size_);
            dsp::phases(spectrum, shiftedPhases_.data(), b);
            // No wrapping needed: the hop is a whole number of samples, so a rate off by
            // 2 pi moves the synthesis phase by a multiple of 2 pi.
            dsp::subtract(shiftedPhases_.data(), analysis, phaseRates_.data(), b);
            dsp::scaleAdd(phaseRates_.data(), float(h), synth, synth, b);
            // Wrap into (-2 pi, 2 pi), truncating towards zero.
            dsp::wrapPhases(synth, synth, b);
            // A window holding a NaN or infinity would leave its bins' phases undefined for
            // good; such a bin restarts from its analysis phase once the input is clean.
            for (int k = 0; k < b; ++k)
                if (!std::isfinite(synth[k])) synth[k] = analysis[k];
            if (phaseLocking()) lockPhases();
        }

        if (passThrough) {
            dsp::copy(analysis, synth, b);
        } else {
            // Each channel's output spectrum is its own magnitude at phase
            // synth + (channel phase - analysis phase): the channel's spectrum turned by
            // synth - analysis. That turn is the same for every channel, so it is made
            // once as a unit phasor and applied by one complex multiply per channel,
            // instead of taking every channel to polar form and back.
            dsp::subtract(synth, analysis, rotationPhases_.data(), b);
            dsp::phasors(rotationPhases_.data(), rotation(), b);
        }

        for (int ch = 0; ch < chans; ++ch) {
            const float* src = in + ch;
            float* dst = acc + ch;
            if (passThrough) {
                for (int i = 0; i < n; ++i) dst[size_t(i) * chans] += src[size_t(i) * chans] * w[i] * w[i];
                continue;
            }
            for (int i = 0; i < n; ++i) frame[i] = src[size_t(i) * chans] * w[i];
            fft_.forward(frame, spectrum, log2Size_);
            dsp::complexMultiply(spectrum, rotation(), spectrum, b);
            spectrum.real[0] = 0.0f;  // drops DC and Nyquist
            spectrum.imag[0] = 0.0f;
            fft_.inverse(spectrum, frame, log2Size_);
            // The transform's 0.5 / N is folded into the synthesis window; it is a power of
            // two, so the product is the same as scaling first.
            const float* sw = synthesisWindow_.data();
            for (int i = 0; i < n; ++i) dst[size_t(i) * chans] += frame[i] * sw[i];
        }
    }

    // Hand out the first hop, slide the rest forward, open a clear hop at the end.
    dsp::copy(mags_.data(), prevMags_.data(), b);
    const int hopSamples = h * chans;
    const int total = n * chans;
    dsp::copy(acc, out, hopSamples);
    dsp::copy(acc + hopSamples, acc, total - hopSamples);
    dsp::clear(acc + total - hopSamples, hopSamples);
    firstFrame_ = silent;
    publishSpectrum();
}

void StereoLockedVocoder::lockPhases() {
    const int n = frameSize_;
    const int b = n / 2;
    if (slowMode()) {
        // Only the immediate neighbours of peaks in the lower half of the spectrum, and
        // only when they share the peak's frequency within 1 %.
        if (n >= 8)
            lockNeighboursOfPeaks(mags_.data(), phaseRates_.data(), analysisPhases_.data(),
                                  synthPhases_.data(), n / 4 - 1);
    } else if (n >= 6) {
        lockToPeaks(mags_.data(), analysisPhases_.data(), synthPhases_.data(), b);
    }
    if (transientLock() && n >= 4) {
        const int lowBins = int(0.2 * double(n));  // 819 for 4096: about 8.8 kHz
        resetOnsets(mags_.data(), prevMags_.data(), analysisPhases_.data(), synthPhases_.data(), b, lowBins);
    }
}
