#include "engine/PhaseLocking.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>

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
void lockToPeaks(const float* m, const float* a, float* p, int bins) {
    if (bins < 3) return;
    // Up-walks: bin j (2 .. bins - 2) is covered when it falls from j - 1 and j - 1 is a
    // peak or is covered itself. The previous bin's phase is carried from before it was
    // written (a peak's is never written), so no iteration waits for the last one's store.
    bool covered = false;
    float rotation = 0.0f;
    float before = p[1];
    for (int j = 2; j <= bins - 2; ++j) {
        const float here = p[j];
        const bool falling = m[j] < m[j - 1];
        const bool peakBefore = falling & (m[j - 1] > m[j - 2]);
        rotation = select(peakBefore, before - a[j - 1], rotation);
        covered = falling & (peakBefore | covered);
        p[j] = select(covered, a[j] + rotation, here);
        before = here;
    }
    // Down-walks: bin j (1 .. bins - 3) is covered when it rises to j + 1 and j + 1 is a
    // peak (at most bins - 2) or is covered itself. Peaks were left alone by the first scan.
    covered = false;
    rotation = 0.0f;
    float after = p[bins - 2];
    for (int j = bins - 3; j >= 1; --j) {
        const float here = p[j];
        const bool rising = m[j] < m[j + 1];
        const bool peakAfter = rising & (m[j + 1] > m[j + 2]);
        rotation = select(peakAfter, after - a[j + 1], rotation);
        covered = rising & (peakAfter | covered);
        p[j] = select(covered, a[j] + rotation, here);
        after = here;
    }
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
