// Vector math for any processor, one element at a time through the C library, whose
// atan2f, sinf and cosf are within 1 ulp: inside the bounds the vector levels promise, and
// faster than SLEEF's own scalar forms.
#include <cmath>

#include "platform/dsp/simd/Kernels.h"

namespace {
using Scalar = float;
inline void sincosScalar(float v, float& s, float& c) {
    s = std::sin(v);
    c = std::cos(v);
}
}  // namespace

#define LK_W 1
#define LK_V Scalar
#define LK_LOAD(p) (*(p))
#define LK_STORE(p, v) (*(p) = (v))
#define LK_SET1(x) (x)
#define LK_ADD(a, b) ((a) + (b))
#define LK_SUB(a, b) ((a) - (b))
#define LK_MUL(a, b) ((a) * (b))
#define LK_SQRT(v) std::sqrt(v)
#define LK_TRUNC(v) std::trunc(v)
#define LK_ATAN2(y, x) std::atan2((y), (x))
#define LK_SINCOS(v, s, c) sincosScalar((v), (s), (c))
#define LK_KERNELS kPortableKernels
#include "platform/dsp/simd/Kernels.inc"
