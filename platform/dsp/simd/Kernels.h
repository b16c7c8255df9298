#pragma once
// The per-instruction-set bodies of the vector math in Vector.h. Each kernel file is
// compiled with its own instruction-set flags, so this header declares plain functions
// and data only: an inline function or template instantiated in such a file could be
// picked by the linker for code that runs on any processor.

namespace dsp::simd {

struct MathKernels {
    // out = atan2(im, re)
    void (*phases)(const float* re, const float* im, float* out, int n);
    // out = sqrt(re^2 + im^2)
    void (*magnitudes)(const float* re, const float* im, float* out, int n);
    // (re, im) = mag x (cos, sin)(phase); mag == nullptr means magnitude 1.
    void (*polarToRect)(const float* mag, const float* phase, float* re, float* im, int n);
    // (outRe, outIm) = (aRe, aIm) x (bRe, bIm)
    void (*complexMultiply)(const float* aRe, const float* aIm, const float* bRe, const float* bIm,
                            float* outRe, float* outIm, int n);
    // out = 2 pi x frac(in / (2 pi)), frac truncating towards zero.
    void (*wrapPhases)(const float* in, float* out, int n);
    // out = a x b + c
    void (*multiplyAdd)(const float* a, const float* b, const float* c, float* out, int n);
};

// Only the levels built for this processor family exist; Simd.cpp knows which.
extern const MathKernels kPortableKernels;
#if defined(__x86_64__) || defined(_M_X64)
extern const MathKernels kSse4Kernels;
extern const MathKernels kAvx2Kernels;
extern const MathKernels kAvx512Kernels;
#endif

// The kernels of the level in use (never null).
const MathKernels& kernels();

}  // namespace dsp::simd
