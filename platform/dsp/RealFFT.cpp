#include "platform/dsp/RealFFT.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/dsp/Simd.h"
#include "platform/foundation/Assert.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dsp {
namespace {

#if defined(__x86_64__)
// The twiddle passes on AVX-512, sixteen bins a step. Each lane does the scalar loop's
// operations in the same order, with separate products and sums (no fused multiply-add),
// so every level gives the same bits. Each returns the first bin it did not do.

// GCC 12's AVX-512 headers build some intrinsics on an undefined vector and then warn that
// it is (or may be) used uninitialized; nothing here reads it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// GCC would fuse a product and a sum of these intrinsics into one multiply-add, which rounds
// once where the scalar loop rounds twice. (Clang fuses only within one expression.)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512 RealFFTReversed(__m512 v) {
    return _mm512_permutexvar_ps(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
}

// Z taken apart into rows: zr[k] = z[2k], zi[k] = z[2k + 1], for k < half.
__attribute__((target("avx512f"))) int RealFFTSplitAvx512(const float* z, float* zr, float* zi, int half) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    int k = 0;
    for (; k + 16 <= half; k += 16) {
        const __m512 a = _mm512_loadu_ps(z + 2 * k), b = _mm512_loadu_ps(z + 2 * k + 16);
        _mm512_storeu_ps(zr + k, _mm512_permutex2var_ps(a, even, b));
        _mm512_storeu_ps(zi + k, _mm512_permutex2var_ps(a, odd, b));
    }
    return k;
}

// forward()'s pairs: bins k .. k + 15 and, read backwards, half - k - 15 .. half - k, from k
// while k + 16 <= quarter.
__attribute__((target("avx512f"))) int RealFFTForwardPairsAvx512(const float* zr, const float* zi,
                                                                 const float* wc, const float* ws, float* re,
                                                                 float* im, int k, int half) {
    const int quarter = half / 2;
    const __m512i sign = _mm512_set1_epi32(int32_t(0x80000000u));
    for (; k + 16 <= quarter; k += 16) {
        const int j = half - k - 15;
        const __m512 ar = _mm512_loadu_ps(zr + k), ai = _mm512_loadu_ps(zi + k);
        const __m512 br = RealFFTReversed(_mm512_loadu_ps(zr + j)), bi = RealFFTReversed(_mm512_loadu_ps(zi + j));
        const __m512 c = _mm512_loadu_ps(wc + k), sn = _mm512_loadu_ps(ws + k);
        const __m512 sr = _mm512_add_ps(ar, br), si = _mm512_sub_ps(ai, bi);
        const __m512 dr = _mm512_sub_ps(ar, br), di = _mm512_add_ps(ai, bi);
        const __m512 p = _mm512_sub_ps(_mm512_mul_ps(c, di), _mm512_mul_ps(sn, dr));
        const __m512 minusC = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(c), sign));
        const __m512 q = _mm512_sub_ps(_mm512_mul_ps(minusC, dr), _mm512_mul_ps(sn, di));
        _mm512_storeu_ps(re + k, _mm512_add_ps(sr, p));
        _mm512_storeu_ps(im + k, _mm512_add_ps(si, q));
        _mm512_storeu_ps(re + j, RealFFTReversed(_mm512_sub_ps(sr, p)));
        _mm512_storeu_ps(im + j, RealFFTReversed(_mm512_sub_ps(q, si)));
    }
    return k;
}

// inverse()'s bins k .. k + 15 (with half - k - 15 .. half - k read backwards), from 1
// while k + 16 <= half.
__attribute__((target("avx512f"))) int RealFFTInverseBinsAvx512(const float* re, const float* im,
                                                                const float* wc, const float* ws, float* z,
                                                                int half) {
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    int k = 1;
    for (; k + 16 <= half; k += 16) {
        const int j = half - k - 15;
        const __m512 a = _mm512_loadu_ps(re + k), b = _mm512_loadu_ps(im + k);
        const __m512 c = RealFFTReversed(_mm512_loadu_ps(re + j)), d = RealFFTReversed(_mm512_loadu_ps(im + j));
        const __m512 er = _mm512_add_ps(a, c), ei = _mm512_sub_ps(b, d);
        const __m512 dr = _mm512_sub_ps(a, c), di = _mm512_add_ps(b, d);
        const __m512 w = _mm512_loadu_ps(wc + k), s = _mm512_loadu_ps(ws + k);
        const __m512 orr = _mm512_sub_ps(_mm512_mul_ps(dr, w), _mm512_mul_ps(di, s));
        const __m512 oi = _mm512_add_ps(_mm512_mul_ps(dr, s), _mm512_mul_ps(di, w));
        const __m512 x = _mm512_sub_ps(er, oi), y = _mm512_add_ps(ei, orr);
        _mm512_storeu_ps(z + 2 * k, _mm512_permutex2var_ps(x, low, y));
        _mm512_storeu_ps(z + 2 * k + 16, _mm512_permutex2var_ps(x, high, y));
    }
    return k;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#pragma GCC diagnostic pop
#endif
#endif

// FFTW's planner is not reentrant; only execution is. Every plan is made and destroyed
// under this lock.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

RealFFT::~RealFFT() {
    release();
}

void RealFFT::release() {
    std::lock_guard<std::mutex> lock(plannerMutex());
    for (void* p : forwardPlans_)
        if (p) fftwf_destroy_plan(static_cast<fftwf_plan>(p));
    for (void* p : inversePlans_)
        if (p) fftwf_destroy_plan(static_cast<fftwf_plan>(p));
    forwardPlans_.clear();
    inversePlans_.clear();
    fftwf_free(time_);
    fftwf_free(freq_);
    time_ = nullptr;
    freq_ = nullptr;
    log2Capacity_ = 0;
}

void RealFFT::setup(int log2Capacity) {
    LK_ASSERT(log2Capacity >= 1 && log2Capacity <= kMaxLog2Size, "FFT size out of range");
    if (log2Capacity <= log2Capacity_) return;
    release();
    const size_t n = size_t(1) << log2Capacity;
    std::lock_guard<std::mutex> lock(plannerMutex());
    time_ = fftwf_alloc_real(n);
    freq_ = reinterpret_cast<float*>(fftwf_alloc_complex(n / 2 + 1));
    LK_ASSERT(time_ && freq_, "out of memory for FFT buffers");
    std::memset(time_, 0, n * sizeof(float));
    std::memset(freq_, 0, (n / 2 + 1) * 2 * sizeof(float));
    forwardPlans_.assign(log2Capacity + 1, nullptr);
    inversePlans_.assign(log2Capacity + 1, nullptr);
    // A real frame of n samples is transformed as n/2 complex ones (even samples real,
    // odd samples imaginary) and unpacked with a twiddle per bin: FFTW's estimated plans
    // for complex transforms run about as fast as its measured ones, while its estimated
    // plan for the real inverse took twice as long, and measuring plans costs half a
    // second per size.
    auto* time = reinterpret_cast<fftwf_complex*>(time_);
    auto* freq = reinterpret_cast<fftwf_complex*>(freq_);
    scratchReal_.assign(n / 2, 0.0f);
    scratchImag_.assign(n / 2, 0.0f);
    twiddleCos_.assign(n, 0.0f);
    twiddleSin_.assign(n, 0.0f);
    for (int l = 1; l <= log2Capacity; ++l) {
        const int half = 1 << (l - 1);
        forwardPlans_[l] = fftwf_plan_dft_1d(half, time, freq, FFTW_FORWARD, FFTW_ESTIMATE);
        inversePlans_[l] = fftwf_plan_dft_1d(half, freq, time, FFTW_BACKWARD, FFTW_ESTIMATE);
        LK_ASSERT(forwardPlans_[l] && inversePlans_[l], "FFT planning failed");
        // cos and sin of 2 pi k / n for bins 0 .. n/2 - 1 of size n = 2^l, at offset n/2 - 1.
        for (int k = 0; k < half; ++k) {
            const double a = 2.0 * 3.14159265358979323846 * double(k) / double(2 * half);
            twiddleCos_[size_t(half - 1 + k)] = float(std::cos(a));
            twiddleSin_[size_t(half - 1 + k)] = float(std::sin(a));
        }
    }
    log2Capacity_ = log2Capacity;
}

void RealFFT::forward(const float* in, SplitComplex out, int log2n) {
    LK_ASSERT(log2n >= 1 && log2n <= log2Capacity_, "FFT size not set up");
    const int n = 1 << log2n;
    const int half = n / 2;
    // The plan runs on the caller's frame where it has the alignment the plan was made for
    // (a transform out of place leaves its input alone), saving a copy.
    auto* plan = static_cast<fftwf_plan>(forwardPlans_[log2n]);
    auto* freq = reinterpret_cast<fftwf_complex*>(freq_);
    if (fftwf_alignment_of(const_cast<float*>(in)) == fftwf_alignment_of(time_)) {
        fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex*>(const_cast<float*>(in)), freq);
    } else {
        std::memcpy(time_, in, size_t(n) * sizeof(float));
        fftwf_execute(plan);
    }
    // Z = E + i O, the spectra of the even and odd samples; with Z' = conj(Z[n/2 - k]),
    // 2 X[k] = (Z[k] + Z') - i e^(-2 pi i k / n) (Z[k] - Z'). Bins k and n/2 - k share
    // their sums and products (cos turns sign between them, sin does not), so they are
    // made together, from Z taken apart into real and imaginary rows first: plain rows
    // read forwards and backwards, which the compiler turns into vector code.
    const float* z = freq_;
    float* zr = scratchReal_.data();
    float* zi = scratchImag_.data();
#if defined(__x86_64__)
    const bool wide = simdLevel() >= SimdLevel::Avx512;
    int first = wide ? RealFFTSplitAvx512(z, zr, zi, half) : 0;
#else
    int first = 0;
#endif
    for (int k = first; k < half; ++k) {
        zr[k] = z[2 * k];
        zi[k] = z[2 * k + 1];
    }
    const float* wc = twiddleCos_.data() + (half - 1);
    const float* ws = twiddleSin_.data() + (half - 1);
    float* __restrict re = out.real;
    float* __restrict im = out.imag;
    const int quarter = half / 2;
    auto pair = [&](int k) {
        const int j = half - k;
        const float sr = zr[k] + zr[j], si = zi[k] - zi[j];  // Z[k] + Z'
        const float dr = zr[k] - zr[j], di = zi[k] + zi[j];  // Z[k] - Z'
        // e^(-i t) (di - i dr), with cos t = wc, sin t = ws
        const float p = wc[k] * di - ws[k] * dr;
        const float q = -wc[k] * dr - ws[k] * di;
        re[k] = sr + p;
        im[k] = si + q;
        re[j] = sr - p;
        im[j] = q - si;
    };
    int k = 1;
#if defined(__x86_64__)
    if (wide) k = RealFFTForwardPairsAvx512(zr, zi, wc, ws, re, im, k, half);
#endif
    // Four pairs at a time: bins k .. k + 3 and, read backwards, n/2 - k - 3 .. n/2 - k.
    typedef float RealFFTLanes __attribute__((vector_size(16)));
    auto load = [](const float* p) {
        RealFFTLanes v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    auto reversed = [](RealFFTLanes v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); };
    for (; k + 4 <= quarter; k += 4) {
        const int j = half - k - 3;
        const RealFFTLanes ar = load(zr + k), ai = load(zi + k);
        const RealFFTLanes br = reversed(load(zr + j)), bi = reversed(load(zi + j));
        const RealFFTLanes c = load(wc + k), sn = load(ws + k);
        const RealFFTLanes sr = ar + br, si = ai - bi, dr = ar - br, di = ai + bi;
        const RealFFTLanes p = c * di - sn * dr;
        const RealFFTLanes q = -c * dr - sn * di;
        const RealFFTLanes fr = sr + p, fi = si + q, rr = reversed(sr - p), ri = reversed(q - si);
        std::memcpy(re + k, &fr, sizeof fr);
        std::memcpy(im + k, &fi, sizeof fi);
        std::memcpy(re + j, &rr, sizeof rr);
        std::memcpy(im + j, &ri, sizeof ri);
    }
    for (; k < quarter; ++k) pair(k);
    if (half >= 2) {
        // The middle bin pairs with itself: e^(-i pi / 2) = -i.
        re[quarter] = 2.0f * zr[quarter];
        im[quarter] = -2.0f * zi[quarter];
    }
    re[0] = 2.0f * (zr[0] + zi[0]);  // DC: E[0] + O[0]
    im[0] = 2.0f * (zr[0] - zi[0]);  // Nyquist: E[0] - O[0]
}

void RealFFT::inverse(SplitComplex in, float* out, int log2n) {
    LK_ASSERT(log2n >= 1 && log2n <= log2Capacity_, "FFT size not set up");
    const int n = 1 << log2n;
    const int half = n / 2;
    // The even samples' spectrum is X[k] + X[k + n/2], the odd samples' (X[k] - X[k + n/2])
    // e^(2 pi i k / n), with X[k + n/2] = conj(X[n/2 - k]); their sum E + i O goes through
    // one complex inverse transform of n/2 points, whose output is the frame interleaved.
    float* z = freq_;
    const float* re = in.real;
    const float* im = in.imag;
    const float* wc = twiddleCos_.data() + (half - 1);
    const float* ws = twiddleSin_.data() + (half - 1);
#if defined(__x86_64__)
    const int first = simdLevel() >= SimdLevel::Avx512 ? RealFFTInverseBinsAvx512(re, im, wc, ws, z, half) : 1;
#else
    const int first = 1;
#endif
    for (int k = first; k < half; ++k) {
        const float a = re[k], b = im[k];
        const float c = re[half - k], d = im[half - k];
        const float er = a + c, ei = b - d;  // X[k] + X[k + n/2]
        const float dr = a - c, di = b + d;  // X[k] - X[k + n/2]
        // O = (dr + i di) e^(i t); Z = E + i O
        const float orr = dr * wc[k] - di * ws[k];
        const float oi = dr * ws[k] + di * wc[k];
        z[2 * k] = er - oi;
        z[2 * k + 1] = ei + orr;
    }
    z[0] = re[0] + im[0];
    z[1] = re[0] - im[0];
    auto* plan = static_cast<fftwf_plan>(inversePlans_[log2n]);
    if (fftwf_alignment_of(out) == fftwf_alignment_of(time_)) {
        fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex*>(freq_), reinterpret_cast<fftwf_complex*>(out));
    } else {
        fftwf_execute(plan);
        std::memcpy(out, time_, size_t(n) * sizeof(float));
    }
}

}  // namespace dsp
