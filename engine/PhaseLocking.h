#pragma once
// The phase-locking passes of StereoLockedVocoder over one spectrum, as free functions
// so that each can be checked on its own. All arrays hold `bins` entries: M the
// magnitudes, A the analysis phases, P the synthesis phases (updated in place), D the
// phase rates. A bin k is a peak when M[k] > M[k - 1] and M[k] > M[k + 1]; its rotation
// is P[k] - A[k]. None of these allocate; all may run on the audio thread.

// Every bin from a peak down and up to the next trough (the trough included) takes the
// peak's rotation: P[j] = A[j] + rotation, for peaks 1 .. bins - 2. A trough between two
// peaks takes the higher-numbered peak's rotation. Peaks themselves are unchanged.
// Does nothing for fewer than 3 bins.
void lockToPeaks(const float* mags, const float* analysis, float* synth, int bins);

// Slow rates: for peaks k in 1 .. lastPeak (skipping those with D[k] = 0), the immediate
// neighbours whose phase rate is within 1 % of the peak's (compared in double) take the
// peak's rotation. lastPeak must be at most bins - 2.
void lockNeighboursOfPeaks(const float* mags, const float* rates, const float* analysis, float* synth,
                           int lastPeak);

// Onsets: for bins 1 .. bins - 1, P[k] = A[k] where M[k] > t x prevMags[k], with t = 2.5 up
// to bin lowBins and 1.3 above it.
void resetOnsets(const float* mags, const float* prevMags, const float* analysis, float* synth, int bins,
                 int lowBins);
