#pragma once
// Vector arithmetic over float arrays, the building blocks of the engine's DSP loops.
// None of these allocate, lock or keep state; all may run on the audio thread.
// Counts are element counts; arrays must hold at least that many elements (strided
// arrays: (n - 1) * stride + 1). Unless a function says otherwise, an output may be the
// same array as an input, but must not partially overlap one.

#include <cstdint>

#include "platform/dsp/SplitComplex.h"

namespace dsp {

// out = 0 / out = value / out = in
void clear(float* out, int n);
void fill(float* out, float value, int n);
void copy(const float* in, float* out, int n);

// Element-wise: out = a + b, out = a - b, out = a * b.
void add(const float* a, const float* b, float* out, int n);
void subtract(const float* a, const float* b, float* out, int n);
void multiply(const float* a, const float* b, float* out, int n);
// out = a * s
void scale(const float* a, float s, float* out, int n);
// out = a * s + b
void scaleAdd(const float* a, float s, const float* b, float* out, int n);
// out = a * b + c
void multiplyAdd(const float* a, const float* b, const float* c, float* out, int n);
// out[i] = start + i * step (each element from i directly, so errors do not accumulate).
void ramp(float start, float step, float* out, int n);

// out[i] = in[i] - trunc(in[i]) (keeps the sign of in[i]).
void fraction(const float* in, float* out, int n);
// out = in clamped to [lo, hi].
void clip(const float* in, float lo, float hi, float* out, int n);

// Linear interpolation in a table: for p = positions[i], j = trunc(p), f = p - j,
// out[i] = table[j] + f * (table[j + 1] - table[j]). Positions must lie in
// [0, tableLength - 1]; at the last entry the result is that entry (nothing past the
// table is read).
void interpolate(const float* table, int tableLength, const float* positions, float* out, int n);

// sum a[i] * b[i]; the strided form reads a[i * strideA].
float dot(const float* a, const float* b, int n);
float dot(const float* a, int strideA, const float* b, int n);
// sum in[i]^2, and sqrt(sum / n) (0 for n <= 0).
float sumOfSquares(const float* in, int n);
float rms(const float* in, int n);
// True when every element equals 0.0 (a NaN is not zero).
bool allZero(const float* in, int n);

// Interleaved audio helpers. out[i * outStride] = in[i * inStride].
void copyStrided(const float* in, int inStride, float* out, int outStride, int n);
// Reverses the order of frames of interleaved audio in place, each channel separately.
void reverseFrames(float* interleaved, int frames, int channels);
// out = in * s for 16-bit samples.
void fromInt16(const int16_t* in, float s, float* out, int n);
// Truncates towards zero; values must already lie within the 16-bit range (see clip).
void toInt16(const float* in, int16_t* out, int n);

// The periodic Hann window: out[i] = 0.5 - 0.5 cos(2 pi i / n), computed in double.
void hannWindow(float* out, int n);

// Complex vectors (entries 0 .. n-1 of a split-complex view).
// |z|, the argument of z in (-pi, pi] (atan2(imag, real)), and (magnitude, phase) -> z.
void magnitudes(SplitComplex z, float* out, int n);
void phases(SplitComplex z, float* out, int n);
void polarToRect(const float* magnitude, const float* phase, SplitComplex out, int n);

}  // namespace dsp
