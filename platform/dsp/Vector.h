#pragma once
// Vector arithmetic over float arrays, the building blocks of the engine's DSP loops.
// None of these allocate, lock or keep state; all may run on the audio thread.
// Counts are element counts; arrays must hold at least that many elements (strided
// arrays: (n - 1) * stride + 1). Unless a function says otherwise, an output may be the
// same array as an input, but must not partially overlap one.

#include <cstdint>

#include "platform/dsp/Simd.h"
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
// out = a * b + c (may be fused into one rounding on processors with FMA)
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

// Gain ramps over audio: out[i] = in[i] * (*start + i * step); afterwards *start holds
// the gain the next frame would get (*start + n * step), so consecutive calls continue
// one ramp. The stereo form ramps two channels with the same gains.
void rampMultiply(const float* in, float* start, float step, float* out, int n);
void rampMultiply2(const float* in0, const float* in1, float* start, float step, float* out0, float* out1,
                   int n);
// Largest absolute value (0 for n <= 0), and smallest value (+infinity for n <= 0).
float maxMagnitude(const float* in, int n);
float minimum(const float* in, int n);

// The periodic Hann window: out[i] = 0.5 - 0.5 cos(2 pi i / n), computed in double.
void hannWindow(float* out, int n);

// Complex vectors (entries 0 .. n-1 of a split-complex view). These run on the
// instruction set dsp::simdLevel() names (Simd.h), through SLEEF (the portable level
// through the C library); every level meets the same bounds, measured against the exact
// value:
//   phases       the argument of z in [-pi, pi] (atan2(imag, real)), within 3.5 ulp;
//                atan2's signed-zero and infinity cases as in C; NaN in, NaN out.
//   magnitudes   |z|, within 1.5 ulp while |z|^2 is a normal float (beyond that the
//                square underflows to 0 or overflows to infinity, as in the plain formula).
//   polarToRect  (magnitude, phase) -> z, sin and cos within 3.5 ulp for any finite phase.
//   phasors      polarToRect with magnitude 1: (cos, sin)(phase).
// Denormal inputs are used as they are (no flushing to zero).
void magnitudes(SplitComplex z, float* out, int n);
void phases(SplitComplex z, float* out, int n);
void polarToRect(const float* magnitude, const float* phase, SplitComplex out, int n);
void phasors(const float* phase, SplitComplex out, int n);
// out = a x b (out may be a or b).
void complexMultiply(SplitComplex a, SplitComplex b, SplitComplex out, int n);
// Phase wrap: out = 6.2831855 x frac(in x 0.15915494), frac truncating towards zero, so
// the result keeps the sign of in and lies in (-2 pi, 2 pi). Bit-identical on every level.
void wrapPhases(const float* in, float* out, int n);

}  // namespace dsp
