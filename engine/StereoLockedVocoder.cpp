#include "engine/StereoLockedVocoder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <initializer_list>

#include "engine/PhaseLocking.h"
#include "platform/dsp/Vector.h"
#include "platform/foundation/Assert.h"

namespace {

// Grows v to at least n elements (never shrinks), new elements zero.
void ensureSize(std::vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n, 0.0f);
}

// The periodic Hann window x g applied in the frequency domain: the spectrum of x w is
// g (X[k] / 2 - X[k - 1] / 4 - X[k + 1] / 4). In and out are packed spectra (entry 0: DC
// and Nyquist); the bins beyond the ends are the conjugates of those inside.
void StereoLockedVocoderWindow(const float* xr, const float* xi, float* outR, float* outI, int bins, float g) {
    const float h = 0.5f * g, q = 0.25f * g;
    const float dc = xr[0], ny = xi[0];
    for (int k = 2; k < bins - 1; ++k) {
        outR[k] = h * xr[k] - q * (xr[k - 1] + xr[k + 1]);
        outI[k] = h * xi[k] - q * (xi[k - 1] + xi[k + 1]);
    }
    // Bins 1 and bins - 1 have DC or Nyquist (real) as a neighbour.
    for (int k : {1, bins - 1}) {
        const float pr = k == 1 ? dc : xr[k - 1], pi = k == 1 ? 0.0f : xi[k - 1];
        const float nr = k == bins - 1 ? ny : xr[k + 1], ni = k == bins - 1 ? 0.0f : xi[k + 1];
        outR[k] = h * xr[k] - q * (pr + nr);
        outI[k] = h * xi[k] - q * (pi + ni);
    }
    outR[0] = h * dc - h * xr[1];
    outI[0] = h * ny - h * xr[bins - 1];
}

// The spectrum of the frame one sample later under the same window, y[t] = x[t + 1] w[t]
// (y[N - 1] = 0), from the unwindowed spectrum X of x: with z[t] = x[t] w[t - 1] (the
// window a sample later, circularly), Z[k] = g (X[k] / 2 - e^(-i a) X[k - 1] / 4 -
// e^(i a) X[k + 1] / 4) for a = 2 pi / N, and Y[k] = e^(i a k) (Z[k] - 2 z0), z0 = x[0]
// w[N - 1] being the one sample that y drops (the 2: the packed spectra are twice the
// DFT). turn holds e^(i a k); turn[1] is e^(i a).
void StereoLockedVocoderShiftedWindow(const float* xr, const float* xi, const float* turnR, const float* turnI,
                                      float z0, float* outR, float* outI, int bins, float g) {
    const float h = 0.5f * g, q = 0.25f * g;
    const float c = turnR[1], s = turnI[1];
    const float dc = xr[0], ny = xi[0];
    const float drop = 2.0f * z0;
    auto bin = [&](int k, float pr, float pi, float nr, float ni) {
        // e^(-i a) (pr + i pi) + e^(i a) (nr + i ni)
        const float sr = (c * pr + s * pi) + (c * nr - s * ni);
        const float si = (c * pi - s * pr) + (c * ni + s * nr);
        const float zr = h * xr[k] - q * sr - drop;
        const float zi = h * xi[k] - q * si;
        outR[k] = turnR[k] * zr - turnI[k] * zi;
        outI[k] = turnR[k] * zi + turnI[k] * zr;
    };
    for (int k = 2; k < bins - 1; ++k) bin(k, xr[k - 1], xi[k - 1], xr[k + 1], xi[k + 1]);
    for (int k : {1, bins - 1})
        bin(k, k == 1 ? dc : xr[k - 1], k == 1 ? 0.0f : xi[k - 1], k == bins - 1 ? ny : xr[k + 1],
            k == bins - 1 ? 0.0f : xi[k + 1]);
    // DC (turn 1) and Nyquist (turn -1) are real: e^(-i a) X[-1] + e^(i a) X[1] = 2 Re(e^(i a) X[1]),
    // and e^(-i a) X[N/2 - 1] + e^(i a) X[N/2 + 1] = 2 Re(e^(-i a) X[N/2 - 1]).
    outR[0] = h * dc - h * (c * xr[1] - s * xi[1]) - drop;
    outI[0] = -(h * ny - h * (c * xr[bins - 1] + s * xi[bins - 1]) - drop);
}

// Interleaved stereo frames taken apart into a left and a right row, four frames a step.
typedef float StereoLockedVocoderLanes __attribute__((vector_size(16)));
void StereoLockedVocoderSplit(const float* in, float* left, float* right, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        StereoLockedVocoderLanes a, b;
        __builtin_memcpy(&a, in + 2 * i, sizeof a);
        __builtin_memcpy(&b, in + 2 * i + 4, sizeof b);
        const StereoLockedVocoderLanes l = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        const StereoLockedVocoderLanes r = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        __builtin_memcpy(left + i, &l, sizeof l);
        __builtin_memcpy(right + i, &r, sizeof r);
    }
    for (; i < n; ++i) {
        left[i] = in[2 * i];
        right[i] = in[2 * i + 1];
    }
}

// acc (interleaved stereo) += (left, right) x w, four frames a step.
void StereoLockedVocoderAddWindowed(const float* left, const float* right, const float* w, float* acc, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        StereoLockedVocoderLanes l, r, g, a, b;
        __builtin_memcpy(&l, left + i, sizeof l);
        __builtin_memcpy(&r, right + i, sizeof r);
        __builtin_memcpy(&g, w + i, sizeof g);
        __builtin_memcpy(&a, acc + 2 * i, sizeof a);
        __builtin_memcpy(&b, acc + 2 * i + 4, sizeof b);
        l *= g;
        r *= g;
        a += __builtin_shufflevector(l, r, 0, 4, 1, 5);
        b += __builtin_shufflevector(l, r, 2, 6, 3, 7);
        __builtin_memcpy(acc + 2 * i, &a, sizeof a);
        __builtin_memcpy(acc + 2 * i + 4, &b, sizeof b);
    }
    for (; i < n; ++i) {
        acc[2 * i] += left[i] * w[i];
        acc[2 * i + 1] += right[i] * w[i];
    }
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
                        &rotationImag_, &analysisPhases_, &shiftedPhases_, &splitReal_, &splitImag_, &mixReal_,
                        &mixImag_, &turnReal_, &turnImag_})
            ensureSize(*v, bins);
        ensureSize(channelReal_, bins * size_t(channels_));
        ensureSize(channelImag_, bins * size_t(channels_));
        for (size_t k = 0; k < bins; ++k) {
            const double a = 2.0 * 3.14159265358979323846 * double(k) / double(n);
            turnReal_[k] = float(std::cos(a));
            turnImag_[k] = float(std::sin(a));
        }
        ensureSize(frameBuffer_, n);
        ensureSize(secondFrameBuffer_, n);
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
        accumulatorStart_ = 0;

        // Periodic Hann scaled so that the squares of four windows a hop apart sum to 1:
        // the window is applied at analysis and again at synthesis.
        const float root = float(std::sqrt(double(hop_) / double(frameSize_)));
        const float gain = root * 2.0f / 1.2247449f;
        windowGain_ = gain;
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
    accumulatorStart_ = 0;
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
    // The accumulator is a ring of n frames: window frame i is ring frame
    // (accumulatorStart_ + i) mod n, so handing out a hop moves no other frame. A window
    // covers it in two runs: up to the ring's end, then from its start.
    struct AccumulatorRun {
        float* acc;
        int from;    // the run's first window frame
        int frames;
    };
    const AccumulatorRun runs[2] = {
        {acc + size_t(accumulatorStart_) * chans, 0, n - accumulatorStart_},
        {acc, n - accumulatorStart_, accumulatorStart_},
    };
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
    } else if (passThrough) {
        // The window goes out as it came in; the spectrum is only analysed (for views and
        // for the next frame's phases).
        mixDown(in, mix, n, chans);
        dsp::multiply(mix, w, frame, n);
        fft_.forward(frame, spectrum, log2Size_);
        dsp::phases(spectrum, analysis, b);
        dsp::magnitudes(spectrum, mags_.data(), b);
        if (analysisWanted() && spectrumPublished()) {
            dsp::multiply(mix + 1, w, frame, n - 1);
            frame[n - 1] = 0.0f;
            fft_.forward(frame, spectrum, log2Size_);
            dsp::phases(spectrum, shiftedPhases_.data(), b);
            advancePhases();
        }
        dsp::copy(analysis, synth, b);
        for (const AccumulatorRun& run : runs) {
            for (int ch = 0; ch < chans; ++ch) {
                const float* src = in + size_t(run.from) * chans + ch;
                const float* wr = w + run.from;
                float* dst = run.acc + ch;
                for (int i = 0; i < run.frames; ++i) dst[size_t(i) * chans] += src[size_t(i) * chans] * wr[i] * wr[i];
            }
        }
    } else {
        // One transform per channel, of the channel unwindowed. Everything else is taken
        // from those spectra in the frequency domain, where the window is three taps: the
        // channel's windowed spectrum, the mix's (the transform is linear) and the mix's a
        // sample later (the window a sample earlier). That is two transforms fewer than
        // transforming each of them.
        if (chans == 2) {
            float* right = secondFrameBuffer_.data();
            StereoLockedVocoderSplit(in, frame, right, n);
            fft_.forward(frame, {channelReal_.data(), channelImag_.data()}, log2Size_);
            fft_.forward(right, {channelReal_.data() + b, channelImag_.data() + b}, log2Size_);
        } else {
            for (int ch = 0; ch < chans; ++ch) {
                const float* src = in + ch;
                for (int i = 0; i < n; ++i) frame[i] = src[size_t(i) * chans];
                fft_.forward(frame, {channelReal_.data() + size_t(ch) * b, channelImag_.data() + size_t(ch) * b},
                             log2Size_);
            }
        }
        float* mr = mixReal_.data();
        float* mi = mixImag_.data();
        const float* cr = channelReal_.data();
        const float* ci = channelImag_.data();
        float first;  // the mix's first sample
        if (chans == 1) {
            dsp::copy(cr, mr, b);
            dsp::copy(ci, mi, b);
            first = in[0];
        } else if (chans == 2) {
            for (int k = 0; k < b; ++k) {
                mr[k] = (cr[k] + cr[b + k]) * 0.5f;
                mi[k] = (ci[k] + ci[b + k]) * 0.5f;
            }
            first = (in[0] + in[1]) * 0.5f;
        } else {
            const float inv = 1.0f / float(chans);
            dsp::copy(cr, mr, b);
            dsp::copy(ci, mi, b);
            float sum = in[0];
            for (int ch = 1; ch < chans; ++ch) {
                sum += in[ch];
                for (int k = 0; k < b; ++k) {
                    mr[k] += cr[size_t(ch) * b + k];
                    mi[k] += ci[size_t(ch) * b + k];
                }
            }
            dsp::scale(mr, inv, mr, b);
            dsp::scale(mi, inv, mi, b);
            first = sum * inv;
        }
        StereoLockedVocoderWindow(mr, mi, spectrum.real, spectrum.imag, b, windowGain_);
        dsp::phases(spectrum, analysis, b);
        dsp::magnitudes(spectrum, mags_.data(), b);
        // Instantaneous frequency: the mix one sample later under the same window.
        StereoLockedVocoderShiftedWindow(mr, mi, turnReal_.data(), turnImag_.data(), first * w[n - 1],
                                         spectrum.real, spectrum.imag, b, windowGain_);
        dsp::phases(spectrum, shiftedPhases_.data(), b);
        advancePhases();

        // Each channel's output spectrum is its own magnitude at phase
        // synth + (channel phase - analysis phase): the channel's spectrum turned by
        // synth - analysis. That turn is the same for every channel, so it is made
        // once as a unit phasor and applied by one complex multiply per channel,
        // instead of taking every channel to polar form and back.
        dsp::subtract(synth, analysis, rotationPhases_.data(), b);
        dsp::phasors(rotationPhases_.data(), rotation(), b);

        // The transform's 0.5 / N is folded into the synthesis window; it is a power of
        // two, so the product is the same as scaling first.
        const float* sw = synthesisWindow_.data();
        for (int ch = 0; ch < chans; ++ch) {
            StereoLockedVocoderWindow(cr + size_t(ch) * b, ci + size_t(ch) * b, spectrum.real, spectrum.imag, b,
                                      windowGain_);
            dsp::complexMultiply(spectrum, rotation(), spectrum, b);
            spectrum.real[0] = 0.0f;  // drops DC and Nyquist
            spectrum.imag[0] = 0.0f;
            // Stereo: the left channel waits in the second frame buffer for the right one,
            // and both go into the accumulator in one pass.
            float* result = chans == 2 && ch == 0 ? secondFrameBuffer_.data() : frame;
            fft_.inverse(spectrum, result, log2Size_);
            if (chans == 2) {
                if (ch == 1)
                    for (const AccumulatorRun& run : runs)
                        StereoLockedVocoderAddWindowed(secondFrameBuffer_.data() + run.from, frame + run.from,
                                                       sw + run.from, run.acc, run.frames);
                continue;
            }
            for (const AccumulatorRun& run : runs) {
                float* dst = run.acc + ch;
                for (int i = 0; i < run.frames; ++i)
                    dst[size_t(i) * chans] += frame[run.from + i] * sw[run.from + i];
            }
        }
    }

    // Hand out the first hop and clear it: it is the last hop of the next window.
    dsp::copy(mags_.data(), prevMags_.data(), b);
    const int hopSamples = h * chans;
    dsp::copy(acc + size_t(accumulatorStart_) * chans, out, hopSamples);
    dsp::clear(acc + size_t(accumulatorStart_) * chans, hopSamples);
    accumulatorStart_ = (accumulatorStart_ + h) % n;
    firstFrame_ = silent;
    if (spectrumPublished()) publishSpectrum();
}

void StereoLockedVocoder::mixDown(const float* in, float* mix, int n, int chans) {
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
}

void StereoLockedVocoder::advancePhases() {
    const int b = bins();
    float* synth = synthPhases_.data();
    const float* analysis = analysisPhases_.data();
    // No wrapping needed: the hop is a whole number of samples, so a rate off by
    // 2 pi moves the synthesis phase by a multiple of 2 pi.
    dsp::subtract(shiftedPhases_.data(), analysis, phaseRates_.data(), b);
    dsp::scaleAdd(phaseRates_.data(), float(hop_), synth, synth, b);
    // Wrap into (-2 pi, 2 pi), truncating towards zero.
    dsp::wrapPhases(synth, synth, b);
    // A window holding a NaN or infinity would leave its bins' phases undefined for
    // good; such a bin restarts from its analysis phase once the input is clean.
    // (Tested on the bits, all exponent bits set, so that the loop has no branch and
    // vectorizes.)
    for (int k = 0; k < b; ++k) {
        const uint32_t bits = std::bit_cast<uint32_t>(synth[k]);
        const uint32_t keep = 0u - uint32_t((bits & 0x7f800000u) != 0x7f800000u);
        synth[k] = std::bit_cast<float>((bits & keep) | (std::bit_cast<uint32_t>(analysis[k]) & ~keep));
    }
    if (phaseLocking()) lockPhases();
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
