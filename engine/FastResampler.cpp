#include "engine/FastResampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/dsp/Vector.h"
#include "platform/foundation/Assert.h"

namespace {

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

}  // namespace

void FastResampler::init(int channels) {
    LK_ASSERT(channels >= 1, "resampler needs at least one channel");
    channels_ = channels;
    window_.resize(kWindowLength);
    table_.resize(kTableLength + 1);
    for (int i = 0; i < kWindowLength; ++i) {
        const double t = std::numbers::pi * double(i) / 500.0;
        window_[i] = float(0.42 + 0.5 * std::cos(t) + 0.08 * std::cos(2.0 * t));
    }
    if (cutoff_ != 1.0f) buildTable(1.0f);
}

void FastResampler::buildTable(float cutoff) {
    cutoff_ = cutoff;
    const int centre = kTableLength / 2;
    const double c = cutoff;
    for (int i = 0; i < kWindowLength; ++i) {
        const float v = float(c * sinc(c * double(i) / kStepsPerFrame) * double(window_[i]));
        table_[centre + i] = v;
        table_[centre - i] = v;
    }
    // Below cutoff 1 the sinc's main lobe is wider than the 10 taps, so the truncated
    // kernel loses level (about -1.7 dB at a ratio of 4, -6.2 dB at 8). Scale the table so
    // the kernel's gain at DC is 1, as it is at cutoff 1, where the table stays untouched
    // and a ratio of 1 passes the input through unchanged.
    if (cutoff < 1.0f) {
        double dcGain = 0.0;
        for (int k = -5; k <= 5; ++k) dcGain += table_[centre + k * kStepsPerFrame];
        if (dcGain > 0.0) {
            const float s = float(1.0 / dcGain);
            dsp::scale(table_.data(), s, table_.data(), kTableLength);
        }
    }
    table_[kTableLength] = 0.0f;
    ++tableBuilds_;
}

void FastResampler::process(const float* in, int inFrames, float* out, int outFrames, float scale,
                            float start) {
    LK_ASSERT(channels_ > 0, "resampler used before init");
    if (outFrames <= 0) return;
    const float step = 1.0f / scale;
    if (!(scale > 0.0f) || !(step > 0.0f) || !std::isfinite(step) || !std::isfinite(start) || in == nullptr ||
        inFrames <= 0) {
        dsp::clear(out, outFrames * channels_);
        return;
    }
    const float c = std::min(scale, 1.0f);
    if (c != cutoff_) buildTable(c);

    const int chans = channels_;
    const float* table = table_.data();
    float* coef = coefficients_;
    float pos = start;
    for (int o = 0; o < outFrames; ++o, pos += step) {
        float* frame = out + size_t(o) * chans;
        // Fast path when taps i-4 .. i+5 all lie inside the input.
        const int i = (pos >= 4.0f && pos < float(inFrames)) ? int(pos) : -1;
        if (i < 4 || i > inFrames - 6) {
            processEdgeFrame(in, inFrames, frame, pos);
            continue;
        }
        const float f = pos - float(i);
        // Tap k sits (k - 4 - f) frames from pos: table position (1 - f) * 100 + 100 k.
        const float base = (1.0f - f) * float(kStepsPerFrame);
        for (int k = 0; k < kTaps; ++k) {
            const float p = base + float(kStepsPerFrame * k);
            const int j = int(p);
            coef[k] = table[j] + (p - float(j)) * (table[j + 1] - table[j]);
        }
        const float* src = in + size_t(i - 4) * chans;
        for (int ch = 0; ch < chans; ++ch) frame[ch] = dsp::dot(src + ch, chans, coef, kTaps);
    }
}

void FastResampler::processEdgeFrame(const float* in, int inFrames, float* frame, float pos) {
    const int chans = channels_;
    for (int ch = 0; ch < chans; ++ch) frame[ch] = 0.0f;
    // Far outside the input (or not a number): every tap reads silence.
    if (!(pos > -6.0f && pos < float(inFrames) + 6.0f)) return;
    const float fl = std::floor(pos);
    const int i = int(fl);
    const float f = pos - fl;
    const float base = (1.0f - f) * float(kStepsPerFrame);
    for (int k = 0; k < kTaps; ++k) {
        const int frameIndex = i - 4 + k;
        if (frameIndex < 0 || frameIndex >= inFrames) continue;
        const float p = base + float(kStepsPerFrame * k);
        const int j = int(p);
        const float w = table_[j] + (p - float(j)) * (table_[j + 1] - table_[j]);
        const float* src = in + size_t(frameIndex) * chans;
        for (int ch = 0; ch < chans; ++ch) frame[ch] += w * src[ch];
    }
}
