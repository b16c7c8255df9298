// Vector math on AVX2 with FMA, 8 lanes. Compiled with -mavx2 -mfma; chosen at run time.
#include <immintrin.h>
#include <sleef.h>

#include "platform/dsp/simd/Kernels.h"

// Eight floats fill one __m256 register, so each vector step covers eight elements.
#define LK_W 8
#define LK_V __m256
// The unaligned load and store forms let callers pass float arrays with no 32-byte alignment.
#define LK_LOAD(p) _mm256_loadu_ps(p)
#define LK_STORE(p, v) _mm256_storeu_ps((p), (v))
#define LK_SET1(x) _mm256_set1_ps(x)
#define LK_ADD(a, b) _mm256_add_ps((a), (b))
#define LK_SUB(a, b) _mm256_sub_ps((a), (b))
#define LK_MUL(a, b) _mm256_mul_ps((a), (b))
#define LK_SQRT(v) _mm256_sqrt_ps(v)
// Rounds toward zero and raises no precision exception, giving the truncating frac that wrapPhases
// needs.
#define LK_TRUNC(v) _mm256_round_ps((v), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)
#define LK_ATAN2(y, x) Sleef_atan2f8_u35avx2((y), (x))
// SLEEF returns sine in .x and cosine in .y. The do-while(0) wrapper makes the macro one
// statement, so it is safe under an unbraced if.
#define LK_SINCOS(v, s, c)                                   \
    do {                                                     \
        const Sleef___m256_2 r_ = Sleef_sincosf8_u35avx2(v); \
        (s) = r_.x;                                          \
        (c) = r_.y;                                          \
    } while (0)
// Names the table this file defines, kAvx2Kernels, which Kernels.h declares.
#define LK_KERNELS kAvx2Kernels
#include "platform/dsp/simd/Kernels.inc"
