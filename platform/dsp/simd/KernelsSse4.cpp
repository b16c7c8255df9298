// Vector math on SSE4.1, 4 lanes. Compiled with -msse4.1; chosen at run time.
#include <immintrin.h>
#include <sleef.h>

#include "platform/dsp/simd/Kernels.h"

// Four floats fill one __m128 register, so each vector step covers four elements.
#define LK_W 4
#define LK_V __m128
// The unaligned load and store forms need no 16-byte alignment of the caller's arrays.
#define LK_LOAD(p) _mm_loadu_ps(p)
#define LK_STORE(p, v) _mm_storeu_ps((p), (v))
#define LK_SET1(x) _mm_set1_ps(x)
#define LK_ADD(a, b) _mm_add_ps((a), (b))
#define LK_SUB(a, b) _mm_sub_ps((a), (b))
#define LK_MUL(a, b) _mm_mul_ps((a), (b))
#define LK_SQRT(v) _mm_sqrt_ps(v)
// _mm_round_ps is an SSE4.1 instruction. It truncates toward zero without raising a precision
// exception.
#define LK_TRUNC(v) _mm_round_ps((v), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)
#define LK_ATAN2(y, x) Sleef_atan2f4_u35sse4((y), (x))
// Unpacks SLEEF's pair (sine in .x, cosine in .y) into s and c as one statement.
#define LK_SINCOS(v, s, c)                                   \
    do {                                                     \
        const Sleef___m128_2 r_ = Sleef_sincosf4_u35sse4(v); \
        (s) = r_.x;                                          \
        (c) = r_.y;                                          \
    } while (0)
// Defines kSse4Kernels, which Kernels.h declares for x86-64 only.
#define LK_KERNELS kSse4Kernels
#include "platform/dsp/simd/Kernels.inc"
