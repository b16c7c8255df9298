/*
 * Scalar loops and thin wrappers behind the dsp vector API. The plain element-wise functions run
 * as ordinary loops. multiplyAdd and the complex functions pass through a `n > 0` guard to the
 * kernel table that simd::kernels() returns for the current level. The kernel table is fetched
 * once per call, so a setSimdLevel() from another thread takes effect only for later calls.
 */
#include "platform/dsp/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "platform/dsp/simd/Kernels.h"

namespace dsp {

void clear(float* out, int n) {
    // memset with zero bytes gives +0.0 in every element. The guard keeps a negative n from
    // turning into a huge size_t.
    if (n > 0) std::memset(out, 0, size_t(n) * sizeof(float));
}

void fill(float* out, float value, int n) {
    for (int i = 0; i < n; ++i) out[i] = value;
}

void copy(const float* in, float* out, int n) {
    // memmove, not memcpy, so overlapping ranges are copied correctly. Copying an array onto
    // itself is skipped.
    if (n > 0 && in != out) std::memmove(out, in, size_t(n) * sizeof(float));
}

void add(const float* a, const float* b, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void subtract(const float* a, const float* b, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

void multiply(const float* a, const float* b, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void scale(const float* a, float s, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = a[i] * s;
}

void scaleAdd(const float* a, float s, const float* b, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = a[i] * s + b[i];
}

void multiplyAdd(const float* a, const float* b, const float* c, float* out, int n) {
    // Dispatched like the complex functions, so the processor's FMA can be used where the header
    // allows one rounding instead of two.
    if (n > 0) simd::kernels().multiplyAdd(a, b, c, out, n);
}

void ramp(float start, float step, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = start + float(i) * step;
}

void rampMultiply(const float* in, float* start, float step, float* out, int n) {
    const float g = *start;
    // The gain is read once into g before the loop. Each element's gain comes from i directly, so
    // rounding does not build up along the block.
    for (int i = 0; i < n; ++i) out[i] = in[i] * (g + float(i) * step);
    // Example: g = 1, step = -0.125, n = 4 writes 0.5 back, which is the gain of the next frame.
    // With n <= 0 the start stays as it was.
    if (n > 0) *start = g + float(n) * step;
}

void rampMultiply2(const float* in0, const float* in1, float* start, float step, float* out0, float* out1,
                   int n) {
    const float g = *start;
    for (int i = 0; i < n; ++i) {
        const float gi = g + float(i) * step;
        out0[i] = in0[i] * gi;
        out1[i] = in1[i] * gi;
    }
    if (n > 0) *start = g + float(n) * step;
}

float maxMagnitude(const float* in, int n) {
    float m = 0.0f;
    // std::max(m, NaN) returns m, so NaN elements are passed over. For n <= 0 the result is 0.
    for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(in[i]));
    return m;
}

float minimum(const float* in, int n) {
    float m = std::numeric_limits<float>::infinity();
    // For the same reason NaNs never replace m. +infinity is the result for an empty range.
    for (int i = 0; i < n; ++i) m = std::min(m, in[i]);
    return m;
}

void fraction(const float* in, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = in[i] - std::trunc(in[i]);
}

void clip(const float* in, float lo, float hi, float* out, int n) {
    for (int i = 0; i < n; ++i) {
        const float v = in[i];
        out[i] = v < lo ? lo : (v > hi ? hi : v);
    }
}

void interpolate(const float* table, int tableLength, const float* positions, float* out, int n) {
    const int last = tableLength - 1;
    for (int i = 0; i < n; ++i) {
        const float p = positions[i];
        const int j = int(p);
        // At p = last, next is clamped to j, so the result is table[last] and nothing past the
        // table is read. Example: length 3, p = 2.0 gives 20; p = 1.25 gives 10 + 0.25 x 10 =
        // 12.5.
        const int next = j < last ? j + 1 : last;
        out[i] = table[j] + (p - float(j)) * (table[next] - table[j]);
    }
}

float dot(const float* a, const float* b, int n) {
    float sum = 0.0f;
    // A single float accumulator in index order, so the result depends on the order of the
    // elements.
    for (int i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

float dot(const float* a, int strideA, const float* b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += a[i * strideA] * b[i];
    return sum;
}

float sumOfSquares(const float* in, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += in[i] * in[i];
    return sum;
}

float rms(const float* in, int n) {
    // Without this guard n = 0 would give 0/0 = NaN.
    if (n <= 0) return 0.0f;
    return std::sqrt(sumOfSquares(in, n) / float(n));
}

bool allZero(const float* in, int n) {
    for (int i = 0; i < n; ++i)
        if (!(in[i] == 0.0f)) return false;
    return true;
}

void copyStrided(const float* in, int inStride, float* out, int outStride, int n) {
    for (int i = 0; i < n; ++i) out[i * outStride] = in[i * inStride];
}

void reverseFrames(float* interleaved, int frames, int channels) {
    // Swaps frames from both ends towards the middle; with an odd count the middle frame stays
    // where it is. The size_t offsets keep frame x channel from overflowing int.
    for (int a = 0, b = frames - 1; a < b; ++a, --b) {
        float* fa = interleaved + size_t(a) * channels;
        float* fb = interleaved + size_t(b) * channels;
        for (int ch = 0; ch < channels; ++ch) {
            const float t = fa[ch];
            fa[ch] = fb[ch];
            fb[ch] = t;
        }
    }
}

void fromInt16(const int16_t* in, float s, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = float(in[i]) * s;
}

void toInt16(const float* in, int16_t* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = int16_t(in[i]);
}

void hannWindow(float* out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n)));
}

void magnitudes(SplitComplex z, float* out, int n) {
    if (n > 0) simd::kernels().magnitudes(z.real, z.imag, out, n);
}

void phases(SplitComplex z, float* out, int n) {
    if (n > 0) simd::kernels().phases(z.real, z.imag, out, n);
}

void polarToRect(const float* magnitude, const float* phase, SplitComplex out, int n) {
    if (n > 0) simd::kernels().polarToRect(magnitude, phase, out.real, out.imag, n);
}

void phasors(const float* phase, SplitComplex out, int n) {
    // Passes no magnitude array. Simd_test requires the result to match polarToRect with all
    // magnitudes 1 bit for bit.
    if (n > 0) simd::kernels().polarToRect(nullptr, phase, out.real, out.imag, n);
}

void complexMultiply(SplitComplex a, SplitComplex b, SplitComplex out, int n) {
    if (n > 0) simd::kernels().complexMultiply(a.real, a.imag, b.real, b.imag, out.real, out.imag, n);
}

void wrapPhases(const float* in, float* out, int n) {
    if (n > 0) simd::kernels().wrapPhases(in, out, n);
}

}  // namespace dsp
