// Vector math on AVX-512F, 16 lanes. Compiled with -mavx512f; chosen at run time.
#include <immintrin.h>
#include <sleef.h>

#include "platform/dsp/simd/Kernels.h"

#define LK_W 16
#define LK_V __m512
#define LK_LOAD(p) _mm512_loadu_ps(p)
#define LK_STORE(p, v) _mm512_storeu_ps((p), (v))
#define LK_SET1(x) _mm512_set1_ps(x)
#define LK_ADD(a, b) _mm512_add_ps((a), (b))
#define LK_SUB(a, b) _mm512_sub_ps((a), (b))
#define LK_MUL(a, b) _mm512_mul_ps((a), (b))
// The zero-masked forms with every lane selected: GCC 12's plain forms start from an
// undefined register and trip its uninitialised-use warning.
#define LK_SQRT(v) _mm512_maskz_sqrt_ps(__mmask16(0xFFFF), (v))
#define LK_TRUNC(v) _mm512_maskz_roundscale_ps(__mmask16(0xFFFF), (v), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)
#define LK_ATAN2(y, x) Sleef_atan2f16_u35avx512f((y), (x))
#define LK_SINCOS(v, s, c)                                       \
    do {                                                         \
        const Sleef___m512_2 r_ = Sleef_sincosf16_u35avx512f(v); \
        (s) = r_.x;                                              \
        (c) = r_.y;                                              \
    } while (0)
#define LK_KERNELS kAvx512Kernels
#include "platform/dsp/simd/Kernels.inc"
