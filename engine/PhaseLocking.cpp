#include "engine/PhaseLocking.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "platform/dsp/Simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// c ? x : y through bit masks: compilers keep this free of branches (and vectorize it),
// where a conditional expression on floats tends to become a jump.
inline float select(bool c, float x, float y) {
    const uint32_t mask = 0u - uint32_t(c);
    return std::bit_cast<float>((std::bit_cast<uint32_t>(x) & mask) | (std::bit_cast<uint32_t>(y) & ~mask));
}

}  // namespace

// Walking from each peak to its troughs, as the locking is defined, costs a mispredicted
// branch at nearly every bin of a real spectrum. The same result comes from two scans
// with the branches turned into selects: which peak's walk covers a bin is decided by its
// neighbours alone. Walking up from a peak covers a strictly falling run to its right;
// walking down covers a strictly rising run to its left; where both reach a bin (a trough
// between two peaks), the peak to the right is processed later and wins, so the
// right-to-left scan runs second. Peaks are never covered by a walk (a peak rises from its
// left neighbour and falls to its right one), so their rotations can be read from P while
// it is being updated.
//
// Each scan carries two values from bin to bin (covered, rotation); a bin either keeps
// them, starts a walk (right after a peak: covered, the peak's rotation) or ends one (not
// falling: uncovered). So a bin's state is the one set by the nearest bin at or before it
// that starts or ends a walk, which a vector finds for all its lanes at once with a
// prefix maximum of lane numbers, carrying the last lane's state to the next vector.
namespace {

struct PhaseLockingScan {
    bool covered = false;
    float rotation = 0.0f;
};

// Up-walks over bins [from, to): bin j is covered when it falls from j - 1 and j - 1 is a
// peak or is covered itself.
void lockUpScalar(const float* m, const float* a, float* p, int from, int to, PhaseLockingScan& s) {
    bool covered = s.covered;
    float rotation = s.rotation;
    // The previous bin's phase is carried from before it was written (a peak's is never
    // written), so no iteration waits for the last one's store.
    float before = p[from - 1];
    for (int j = from; j < to; ++j) {
        const float here = p[j];
        const bool falling = m[j] < m[j - 1];
        const bool peakBefore = falling & (m[j - 1] > m[j - 2]);
        rotation = select(peakBefore, before - a[j - 1], rotation);
        covered = falling & (peakBefore | covered);
        p[j] = select(covered, a[j] + rotation, here);
        before = here;
    }
    s = {covered, rotation};
}

// Down-walks over bins (to, from], from high to low: bin j is covered when it rises to
// j + 1 and j + 1 is a peak or is covered itself.
void lockDownScalar(const float* m, const float* a, float* p, int from, int to, PhaseLockingScan& s) {
    bool covered = s.covered;
    float rotation = s.rotation;
    float after = p[from + 1];
    for (int j = from; j > to; --j) {
        const float here = p[j];
        const bool rising = m[j] < m[j + 1];
        const bool peakAfter = rising & (m[j + 1] > m[j + 2]);
        rotation = select(peakAfter, after - a[j + 1], rotation);
        covered = rising & (peakAfter | covered);
        p[j] = select(covered, a[j] + rotation, here);
        after = here;
    }
    s = {covered, rotation};
}

#if defined(__x86_64__)
typedef float PhaseLockingF8 __attribute__((vector_size(32)));
typedef int PhaseLockingI8 __attribute__((vector_size(32)));

template <typename V>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline V phaseLockingLoad(const float* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Eight floats from `p` on, last first.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline PhaseLockingF8 phaseLockingLoadReversed(
    const float* p) {
    const PhaseLockingF8 v = phaseLockingLoad<PhaseLockingF8>(p);
    return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
}

// The state of eight consecutive bins of one scan. `walk` is all ones where the bin
// continues or starts a walk (it falls from its predecessor in scan order), `start`
// where it starts one (that predecessor is a peak), `candidate` the rotation a start
// takes. Returns the covered mask and the rotations, and carries the last lane's state.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline PhaseLockingI8 phaseLockingScan8(PhaseLockingI8 walk, PhaseLockingI8 start,
                                                               PhaseLockingF8 candidate, PhaseLockingScan& s,
                                                               PhaseLockingF8& rotation) {
    const PhaseLockingI8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    const PhaseLockingI8 none = {-1, -1, -1, -1, -1, -1, -1, -1};
    // The lane that set each lane's state: the last one at or before it that starts or
    // ends a walk, -1 for none in this vector.
    PhaseLockingI8 source = ((start | ~walk) & (lane + 1)) - 1;
    source = (PhaseLockingI8)_mm256_max_epi32(
        (__m256i)source, (__m256i)__builtin_shufflevector(source, none, 8, 0, 1, 2, 3, 4, 5, 6));
    source = (PhaseLockingI8)_mm256_max_epi32(
        (__m256i)source, (__m256i)__builtin_shufflevector(source, none, 8, 8, 0, 1, 2, 3, 4, 5));
    source = (PhaseLockingI8)_mm256_max_epi32(
        (__m256i)source, (__m256i)__builtin_shufflevector(source, none, 8, 8, 8, 8, 0, 1, 2, 3));
    const PhaseLockingI8 fromHere = source >= 0;
    const __m256i index = (__m256i)(source & fromHere);
    const PhaseLockingI8 carriedCovered = s.covered ? none : PhaseLockingI8{};
    const PhaseLockingI8 covered =
        ((PhaseLockingI8)_mm256_permutevar8x32_epi32((__m256i)start, index) & fromHere) |
        (carriedCovered & ~fromHere);
    const PhaseLockingI8 pickedRotation =
        (PhaseLockingI8)_mm256_permutevar8x32_epi32((__m256i)(PhaseLockingI8)(candidate), index) & fromHere;
    PhaseLockingF8 carried = {s.rotation, s.rotation, s.rotation, s.rotation,
                              s.rotation, s.rotation, s.rotation, s.rotation};
    const PhaseLockingI8 carriedRotation = (PhaseLockingI8)(carried) & ~fromHere;
    const PhaseLockingI8 bits = pickedRotation | carriedRotation;
    rotation = (PhaseLockingF8)(bits);
    s.covered = covered[7] != 0;
    s.rotation = rotation[7];
    return covered;
}

__attribute__((target("avx2"))) void lockToPeaksAvx2(const float* m, const float* a, float* p, int bins) {
    // Up-walks: bins 2 .. bins - 2, eight at a time, the rest one at a time.
    PhaseLockingScan s;
    int j = 2;
    for (; j + 8 <= bins - 1; j += 8) {
        const PhaseLockingF8 m0 = phaseLockingLoad<PhaseLockingF8>(m + j);
        const PhaseLockingF8 m1 = phaseLockingLoad<PhaseLockingF8>(m + j - 1);
        const PhaseLockingF8 m2 = phaseLockingLoad<PhaseLockingF8>(m + j - 2);
        const PhaseLockingI8 falling = m0 < m1;
        const PhaseLockingI8 peakBefore = falling & (m1 > m2);
        const PhaseLockingF8 candidate =
            phaseLockingLoad<PhaseLockingF8>(p + j - 1) - phaseLockingLoad<PhaseLockingF8>(a + j - 1);
        PhaseLockingF8 rotation;
        const PhaseLockingI8 covered = phaseLockingScan8(falling, peakBefore, candidate, s, rotation);
        const PhaseLockingF8 locked = phaseLockingLoad<PhaseLockingF8>(a + j) + rotation;
        const PhaseLockingI8 here = phaseLockingLoad<PhaseLockingI8>(reinterpret_cast<const float*>(p + j));
        const PhaseLockingI8 out = ((PhaseLockingI8)(locked) & covered) | (here & ~covered);
        __builtin_memcpy(p + j, &out, sizeof out);
    }
    lockUpScalar(m, a, p, j, bins - 1, s);

    // Down-walks: bins bins - 3 .. 1, eight at a time from the top, lanes in scan order
    // (lane t is bin j - t).
    s = {};
    j = bins - 3;
    for (; j - 7 >= 1; j -= 8) {
        const int b = j - 7;
        const PhaseLockingF8 m0 = phaseLockingLoadReversed(m + b);
        const PhaseLockingF8 m1 = phaseLockingLoadReversed(m + b + 1);
        const PhaseLockingF8 m2 = phaseLockingLoadReversed(m + b + 2);
        const PhaseLockingI8 rising = m0 < m1;
        const PhaseLockingI8 peakAfter = rising & (m1 > m2);
        const PhaseLockingF8 candidate = phaseLockingLoadReversed(p + b + 1) - phaseLockingLoadReversed(a + b + 1);
        PhaseLockingF8 rotation;
        const PhaseLockingI8 covered = phaseLockingScan8(rising, peakAfter, candidate, s, rotation);
        const PhaseLockingF8 locked = phaseLockingLoadReversed(a + b) + rotation;
        const PhaseLockingF8 here = phaseLockingLoadReversed(p + b);
        const PhaseLockingI8 mixed = ((PhaseLockingI8)(locked) & covered) |
                                     ((PhaseLockingI8)(here) & ~covered);
        const PhaseLockingI8 out = __builtin_shufflevector(mixed, mixed, 7, 6, 5, 4, 3, 2, 1, 0);
        __builtin_memcpy(p + b, &out, sizeof out);
    }
    lockDownScalar(m, a, p, j, 0, s);
}

// GCC 12's AVX-512 headers build masked permutes and shifts on an undefined vector and
// then warn that it may be used uninitialized; nothing here reads it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The same scans sixteen bins at a time on AVX-512: compares give bit masks, the prefix
// maximum of lane numbers takes four shifted maxima, and the carried state enters the
// lanes before the first start or end of a walk.
struct PhaseLockingLanes16 {
    __m512 rotation;
    __mmask16 covered;
};

[[gnu::always_inline]] __attribute__((target("avx512f"))) inline PhaseLockingLanes16 phaseLockingScan16(
    __mmask16 walk, __mmask16 start, __m512 candidate, PhaseLockingScan& s) {
    const __m512i lane1 = _mm512_set_epi32(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m512i none = _mm512_set1_epi32(-1);
    // The lane that set each lane's state: the last one at or before it that starts or
    // ends a walk, -1 for none in this vector.
    const __mmask16 events = __mmask16(start | __mmask16(~walk));
    __m512i source = _mm512_sub_epi32(_mm512_maskz_mov_epi32(events, lane1), _mm512_set1_epi32(1));
    source = _mm512_max_epi32(source, _mm512_alignr_epi32(source, none, 15));
    source = _mm512_max_epi32(source, _mm512_alignr_epi32(source, none, 14));
    source = _mm512_max_epi32(source, _mm512_alignr_epi32(source, none, 12));
    source = _mm512_max_epi32(source, _mm512_alignr_epi32(source, none, 8));
    const __mmask16 fromHere = _mm512_cmpge_epi32_mask(source, _mm512_setzero_si512());
    const __m512i index = _mm512_maskz_mov_epi32(fromHere, source);
    const __m512i starts = _mm512_maskz_mov_epi32(start, none);
    const __m512i startAtSourceBits = _mm512_permutexvar_epi32(index, starts);
    const __mmask16 startAtSource = _mm512_test_epi32_mask(startAtSourceBits, startAtSourceBits);
    const __mmask16 carried = s.covered ? __mmask16(0xFFFF) : __mmask16(0);
    const __mmask16 covered = __mmask16((startAtSource & fromHere) | (carried & __mmask16(~fromHere)));
    const __m512 picked = _mm512_permutexvar_ps(index, candidate);
    const __m512 rotation = _mm512_mask_blend_ps(fromHere, _mm512_set1_ps(s.rotation), picked);
    s.covered = (covered >> 15) & 1;
    s.rotation = _mm512_cvtss_f32(_mm512_permutexvar_ps(_mm512_set1_epi32(15), rotation));
    return {rotation, covered};
}

// Sixteen floats from `q` on, last first.
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512 phaseLockingLoadReversed16(__m512i reverse,
                                                                                                  const float* q) {
    return _mm512_permutexvar_ps(reverse, _mm512_loadu_ps(q));
}

__attribute__((target("avx512f"))) void lockToPeaksAvx512(const float* m, const float* a, float* p, int bins) {
    // Up-walks: bins 2 .. bins - 2, sixteen at a time, the rest one at a time.
    PhaseLockingScan s;
    int j = 2;
    for (; j + 16 <= bins - 1; j += 16) {
        const __m512 m0 = _mm512_loadu_ps(m + j);
        const __m512 m1 = _mm512_loadu_ps(m + j - 1);
        const __m512 m2 = _mm512_loadu_ps(m + j - 2);
        const __mmask16 falling = _mm512_cmp_ps_mask(m0, m1, _CMP_LT_OQ);
        const __mmask16 peakBefore = __mmask16(falling & _mm512_cmp_ps_mask(m1, m2, _CMP_GT_OQ));
        const __m512 candidate = _mm512_sub_ps(_mm512_loadu_ps(p + j - 1), _mm512_loadu_ps(a + j - 1));
        const PhaseLockingLanes16 r = phaseLockingScan16(falling, peakBefore, candidate, s);
        const __m512 locked = _mm512_add_ps(_mm512_loadu_ps(a + j), r.rotation);
        _mm512_mask_storeu_ps(p + j, r.covered, locked);
    }
    lockUpScalar(m, a, p, j, bins - 1, s);

    // Down-walks: bins bins - 3 .. 1, sixteen at a time from the top, lanes in scan order
    // (lane t is bin j - t).
    const __m512i reverse = _mm512_set_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    s = {};
    j = bins - 3;
    for (; j - 15 >= 1; j -= 16) {
        const int b = j - 15;
        const __m512 m0 = phaseLockingLoadReversed16(reverse, m + b);
        const __m512 m1 = phaseLockingLoadReversed16(reverse, m + b + 1);
        const __m512 m2 = phaseLockingLoadReversed16(reverse, m + b + 2);
        const __mmask16 rising = _mm512_cmp_ps_mask(m0, m1, _CMP_LT_OQ);
        const __mmask16 peakAfter = __mmask16(rising & _mm512_cmp_ps_mask(m1, m2, _CMP_GT_OQ));
        const __m512 candidate = _mm512_sub_ps(phaseLockingLoadReversed16(reverse, p + b + 1), phaseLockingLoadReversed16(reverse, a + b + 1));
        const PhaseLockingLanes16 r = phaseLockingScan16(rising, peakAfter, candidate, s);
        const __m512 locked = _mm512_add_ps(phaseLockingLoadReversed16(reverse, a + b), r.rotation);
        const __m512 mixed = _mm512_mask_blend_ps(r.covered, phaseLockingLoadReversed16(reverse, p + b), locked);
        _mm512_storeu_ps(p + b, _mm512_permutexvar_ps(reverse, mixed));
    }
    lockDownScalar(m, a, p, j, 0, s);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

void lockToPeaks(const float* m, const float* a, float* p, int bins) {
    if (bins < 3) return;
#if defined(__x86_64__)
    if (dsp::simdLevel() >= dsp::SimdLevel::Avx512) {
        lockToPeaksAvx512(m, a, p, bins);
        return;
    }
    if (dsp::simdLevel() >= dsp::SimdLevel::Avx2) {
        lockToPeaksAvx2(m, a, p, bins);
        return;
    }
#endif
    PhaseLockingScan s;
    lockUpScalar(m, a, p, 2, bins - 1, s);
    s = {};
    lockDownScalar(m, a, p, bins - 3, 0, s);
}

void lockNeighboursOfPeaks(const float* m, const float* d, const float* a, float* p, int lastPeak) {
    for (int k = 1; k <= lastPeak; ++k) {
        if (!(m[k] > m[k - 1] && m[k] > m[k + 1]) || d[k] == 0.0f) continue;
        const float r = p[k] - a[k];
        for (int j : {k - 1, k + 1})
            if (std::abs(double(d[j]) / double(d[k]) - 1.0) < 0.01) p[j] = a[j] + r;
    }
}

void resetOnsets(const float* m, const float* prev, const float* a, float* p, int bins, int lowBins) {
    const int low = lowBins < bins - 1 ? lowBins : bins - 1;
    for (int k = 1; k <= low; ++k) p[k] = select(m[k] > 2.5f * prev[k], a[k], p[k]);
    for (int k = low + 1; k <= bins - 1; ++k) p[k] = select(m[k] > 1.3f * prev[k], a[k], p[k]);
}
