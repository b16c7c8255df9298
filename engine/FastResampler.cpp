#include "engine/FastResampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/dsp/Simd.h"
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include "platform/dsp/Vector.h"
#include "platform/foundation/Assert.h"

namespace {

// One stereo output frame from a row pair of the stereo coefficient layout (see
// FastResampler.h): coefficients = row0 + fr x (row1 - row0), then the 20-float dot
// product with frames i-4 .. i+5, left taps on even lanes and right taps on odd lanes.
// Written with the compiler's vector types so that one source serves every width; the
// 8-lane form is compiled for AVX2 below, the 4-lane form for the baseline.
typedef float F4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
constexpr int kRow = 2 * FastResampler::kTaps;

// Frames `o` onwards, while every tap is inside the input. Returns the first frame it did
// not write (the caller handles that one at the edge and calls again). `pos` advances by
// `step` per frame written, in the same order of float additions as a plain loop.
template <int Lanes>
[[gnu::always_inline]] inline int stereoFrames(const float* rows, const float* in, int inFrames, float* out,
                                               int o, int outFrames, float& position, float step) {
    // A local copy: through the reference every frame would wait for the last one's store.
    float pos = position;
    for (; o < outFrames; ++o, pos += step) {
        if (!(pos >= 4.0f && pos < float(inFrames))) break;
        const int i = int(pos);
        if (i > inFrames - 6) break;
        const float f = pos - float(i);
        // Tap k sits (k - 4 - f) frames from pos: table position (1 - f) * 100 + 100 k,
        // which is row trunc((1 - f) * 100) of the layout, interpolated by its fraction.
        const float base = (1.0f - f) * float(FastResampler::kStepsPerFrame);
        const int j = int(base);
        const float fr = base - float(j);
        const float* r0 = rows + size_t(j) * kRow;
        const float* r1 = r0 + kRow;
        const float* src = in + size_t(i - 4) * 2;
        F4 sum;
        if constexpr (Lanes == 8) {
            F8 acc = {};
            for (int g = 0; g < 16; g += 8) {
                F8 a, b, x;
                __builtin_memcpy(&a, r0 + g, sizeof a);
                __builtin_memcpy(&b, r1 + g, sizeof b);
                __builtin_memcpy(&x, src + g, sizeof x);
                acc += (a + fr * (b - a)) * x;
            }
            F4 a, b, x, lo, hi;
            __builtin_memcpy(&a, r0 + 16, sizeof a);
            __builtin_memcpy(&b, r1 + 16, sizeof b);
            __builtin_memcpy(&x, src + 16, sizeof x);
            __builtin_memcpy(&lo, &acc, sizeof lo);
            __builtin_memcpy(&hi, reinterpret_cast<const char*>(&acc) + sizeof lo, sizeof hi);
            sum = lo + hi + (a + fr * (b - a)) * x;
        } else {
            sum = F4{};
            for (int g = 0; g < kRow; g += 4) {
                F4 a, b, x;
                __builtin_memcpy(&a, r0 + g, sizeof a);
                __builtin_memcpy(&b, r1 + g, sizeof b);
                __builtin_memcpy(&x, src + g, sizeof x);
                sum += (a + fr * (b - a)) * x;
            }
        }
        float* frame = out + size_t(o) * 2;
        frame[0] = sum[0] + sum[2];
        frame[1] = sum[1] + sum[3];
    }
    position = pos;
    return o;
}

int stereoFramesBaseline(const float* rows, const float* in, int inFrames, float* out, int o, int outFrames,
                         float& pos, float step) {
    return stereoFrames<4>(rows, in, inFrames, out, o, outFrames, pos, step);
}

#if defined(__x86_64__)
// One stereo frame's four partial sums (left, right, left, right) at row `row`, input
// frame `index` and row fraction `fr`.
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline F4 stereoFrameSum(const float* rows,
                                                                                 const float* deltas,
                                                                                 const float* in, int row,
                                                                                 int index, float fr) {
    const float* a = rows + size_t(row) * kRow;
    const float* d = deltas + size_t(row) * kRow;
    const float* src = in + size_t(index - 4) * 2;
    F8 x0, x1, a0, a1, d0, d1;
    F4 x2, a2, d2;
    __builtin_memcpy(&x0, src, sizeof x0);
    __builtin_memcpy(&x1, src + 8, sizeof x1);
    __builtin_memcpy(&x2, src + 16, sizeof x2);
    __builtin_memcpy(&a0, a, sizeof a0);
    __builtin_memcpy(&a1, a + 8, sizeof a1);
    __builtin_memcpy(&a2, a + 16, sizeof a2);
    __builtin_memcpy(&d0, d, sizeof d0);
    __builtin_memcpy(&d1, d + 8, sizeof d1);
    __builtin_memcpy(&d2, d + 16, sizeof d2);
    const F8 acc = (x0 * a0 + x1 * a1) + fr * (x0 * d0 + x1 * d1);
    const F4 tail = x2 * a2 + fr * (x2 * d2);
    return __builtin_shufflevector(acc, acc, 0, 1, 2, 3) + __builtin_shufflevector(acc, acc, 4, 5, 6, 7) + tail;
}

typedef int FastResamplerI8 __attribute__((vector_size(32)));

// The next eight frames from `pos`: each frame's input index, coefficient row and fraction
// between rows, the positions from one float addition per frame, in order, as in the plain
// loop. Returns the position after them, or -1 when a frame's taps would leave the input
// (positions only grow: when the first and last frames have every tap inside it, so do
// the six between). Shared by the vector kernels, so they place frames alike.
inline __attribute__((always_inline)) float FastResamplerEightFrames(float pos, float step, int inFrames,
                                                                      FastResamplerI8& i8, FastResamplerI8& j8,
                                                                      F8& fr8) {
    const float q0 = pos, q1 = q0 + step, q2 = q1 + step, q3 = q2 + step, q4 = q3 + step, q5 = q4 + step,
                q6 = q5 + step, q7 = q6 + step;
    if (!(q0 >= 4.0f && q7 < float(inFrames)) || int(q7) > inFrames - 6) return -1.0f;
    const F8 p8 = {q0, q1, q2, q3, q4, q5, q6, q7};
    i8 = __builtin_convertvector(p8, FastResamplerI8);
    const F8 f8 = p8 - __builtin_convertvector(i8, F8);
    const F8 base = (1.0f - f8) * float(FastResampler::kStepsPerFrame);
    j8 = __builtin_convertvector(base, FastResamplerI8);
    fr8 = base - __builtin_convertvector(j8, F8);
    return q7 + step;
}

// Eight frames at a time. Their positions still come from one float addition per frame,
// in order, as in the plain loop; their indices and fractions are then taken as vectors.
// Each frame's sum is written as sum(x a) + fr x sum(x d), with d = row1 - row0 kept
// beside the rows: the same dot product as with the coefficients interpolated first,
// in fewer operations. Two frames share one horizontal reduction.
__attribute__((target("avx2,fma"))) int stereoFramesAvx2(const float* rows, const float* deltas, const float* in,
                                                         int inFrames, float* out, int o, int outFrames,
                                                         float& position, float step) {
    typedef FastResamplerI8 I8;
    float pos = position;
    while (o + 8 <= outFrames) {
        I8 i8, j8;
        F8 fr8;
        const float q = FastResamplerEightFrames(pos, step, inFrames, i8, j8, fr8);
        if (q < 0.0f) break;
        // Frame k's left sum is lanes 0 + 2, its right 1 + 3.
        float* dst = out + size_t(o) * 2;
        for (int k = 0; k < 8; k += 2) {
            const F8 two = __builtin_shufflevector(
                stereoFrameSum(rows, deltas, in, j8[k], i8[k], fr8[k]),
                stereoFrameSum(rows, deltas, in, j8[k + 1], i8[k + 1], fr8[k + 1]), 0, 1, 2, 3, 4, 5, 6, 7);
            const F8 pairs = two + __builtin_shufflevector(two, two, 2, 3, 0, 1, 6, 7, 4, 5);
            const F4 frames = __builtin_shufflevector(pairs, pairs, 0, 1, 4, 5);
            __builtin_memcpy(dst + 2 * k, &frames, sizeof frames);
        }
        o += 8;
        pos = q;
    }
    position = pos;
    // The last few frames, and those near the edges, one at a time.
    return stereoFrames<8>(rows, in, inFrames, out, o, outFrames, position, step);
}

// GCC 12's AVX-512 headers build some intrinsics on an undefined vector and then warn that
// it may be used uninitialized; nothing here reads it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// One frame's twenty products: coefficients row + fr x delta, times the input run.
[[gnu::always_inline]] __attribute__((target("avx512f,avx2,fma"))) inline void stereoFrameProductsAvx512(
    const float* rows, const float* deltas, const float* in, int row, int index, float fr, __m512& sum,
    __m128& tail) {
    const float* a = rows + size_t(row) * kRow;
    const float* d = deltas + size_t(row) * kRow;
    const float* src = in + size_t(index - 4) * 2;
    const __m512 f = _mm512_set1_ps(fr);
    sum = _mm512_mul_ps(_mm512_loadu_ps(src), _mm512_fmadd_ps(f, _mm512_loadu_ps(d), _mm512_loadu_ps(a)));
    tail = _mm_mul_ps(_mm_loadu_ps(src + 16),
                      _mm_fmadd_ps(_mm512_castps512_ps128(f), _mm_loadu_ps(d + 16), _mm_loadu_ps(a + 16)));
}

// Four frames reduced together: their 16-lane products are folded in two rounds of 128-bit
// lane shuffles into one vector holding each frame's (left, right, left, right) in its own
// quarter, the four-lane tails are added, and a last pairwise add and one permute leave the
// four frames' (left, right) in the low eight lanes, in order.
template <int First>
[[gnu::always_inline]] __attribute__((target("avx512f,avx2,fma"))) inline __m256 stereoFourFramesAvx512(
    const float* rows, const float* deltas, const float* in, FastResamplerI8 row, FastResamplerI8 index, F8 fr) {
    __m512 s0, s1, s2, s3;
    __m128 t0, t1, t2, t3;
    stereoFrameProductsAvx512(rows, deltas, in, row[First], index[First], fr[First], s0, t0);
    stereoFrameProductsAvx512(rows, deltas, in, row[First + 1], index[First + 1], fr[First + 1], s1, t1);
    stereoFrameProductsAvx512(rows, deltas, in, row[First + 2], index[First + 2], fr[First + 2], s2, t2);
    stereoFrameProductsAvx512(rows, deltas, in, row[First + 3], index[First + 3], fr[First + 3], s3, t3);
    // [a0 + a2, a1 + a3, b0 + b2, b1 + b3] (quarters), then [a, b, c, d].
    const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(s0, s1, 0x44), _mm512_shuffle_f32x4(s0, s1, 0xEE));
    const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(s2, s3, 0x44), _mm512_shuffle_f32x4(s2, s3, 0xEE));
    __m512 h = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xDD));
    const __m512 t = _mm512_insertf32x4(
        _mm512_insertf32x4(_mm512_insertf32x4(_mm512_castps128_ps512(t0), t1, 1), t2, 2), t3, 3);
    h = _mm512_add_ps(h, t);
    h = _mm512_add_ps(h, _mm512_permute_ps(h, 0x4E));
    const __m512i pick = _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 0, 1, 4, 5, 8, 9, 12, 13);
    return _mm512_castps512_ps256(_mm512_permutexvar_ps(pick, h));
}

// stereoFramesAvx2's loop on 16 lanes: the same positions, in the same order of float
// additions, four frames reduced at a time.
__attribute__((target("avx512f,avx2,fma"))) int stereoFramesAvx512(const float* rows, const float* deltas,
                                                                   const float* in, int inFrames, float* out, int o,
                                                                   int outFrames, float& position, float step) {
    typedef FastResamplerI8 I8;
    float pos = position;
    while (o + 8 <= outFrames) {
        I8 i8, j8;
        F8 fr8;
        const float q = FastResamplerEightFrames(pos, step, inFrames, i8, j8, fr8);
        if (q < 0.0f) break;
        float* dst = out + size_t(o) * 2;
        _mm256_storeu_ps(dst, stereoFourFramesAvx512<0>(rows, deltas, in, j8, i8, fr8));
        _mm256_storeu_ps(dst + 8, stereoFourFramesAvx512<4>(rows, deltas, in, j8, i8, fr8));
        o += 8;
        pos = q;
    }
    position = pos;
    return stereoFrames<8>(rows, in, inFrames, out, o, outFrames, position, step);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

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
    stereoRows_.resize(size_t(kRows) * 2 * kTaps);
    stereoDeltas_.resize(size_t(kRows) * 2 * kTaps);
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
    // Row r, lane 2k + ch holds table entry r + 100 k (zero past the guard entry).
    for (int r = 0; r < kRows; ++r)
        for (int k = 0; k < kTaps; ++k) {
            const int e = r + kStepsPerFrame * k;
            const float v = e <= kTableLength ? table_[e] : 0.0f;
            stereoRows_[size_t(r) * 2 * kTaps + 2 * k] = v;
            stereoRows_[size_t(r) * 2 * kTaps + 2 * k + 1] = v;
        }
    // Row r + 1 less row r, the interpolation's slope (the last row's neighbour is zero).
    for (int r = 0; r < kRows; ++r)
        for (int l = 0; l < 2 * kTaps; ++l) {
            const size_t at = size_t(r) * 2 * kTaps + size_t(l);
            const float next = r + 1 < kRows ? stereoRows_[at + 2 * kTaps] : 0.0f;
            stereoDeltas_[at] = next - stereoRows_[at];
        }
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
    if (chans == 2) {
#if defined(__x86_64__)
        const dsp::SimdLevel level = dsp::simdLevel();
#endif
        const float* rows = stereoRows_.data();
        for (int o = 0; o < outFrames;) {
#if defined(__x86_64__)
            if (level >= dsp::SimdLevel::Avx512)
                o = stereoFramesAvx512(rows, stereoDeltas_.data(), in, inFrames, out, o, outFrames, pos, step);
            else if (level >= dsp::SimdLevel::Avx2)
                o = stereoFramesAvx2(rows, stereoDeltas_.data(), in, inFrames, out, o, outFrames, pos, step);
            else
                o = stereoFramesBaseline(rows, in, inFrames, out, o, outFrames, pos, step);
#else
            o = stereoFramesBaseline(rows, in, inFrames, out, o, outFrames, pos, step);
#endif
            if (o < outFrames) {
                processEdgeFrame(in, inFrames, out + size_t(o) * 2, pos);
                ++o;
                pos += step;
            }
        }
        return;
    }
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
