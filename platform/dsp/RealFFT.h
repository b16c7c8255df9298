#pragma once
// dsp::RealFFT — radix-2 transforms of real frames in the packed split-complex layout.
//
// Layout. For a real frame of n = 2^log2n samples the spectrum has n/2 entries:
//   entry 0:      real = DC term, imag = Nyquist term (both real-valued),
//   entry k >= 1: the complex DFT bin k.
// Scaling. forward() yields twice the mathematical DFT, X[k] = 2 * sum x[t] e^(-2 pi i k t / n).
// inverse() is unscaled: it sums the full Hermitian spectrum, x[t] = sum X[k] e^(+2 pi i k t / n),
// so inverse(forward(x)) = 2n * x.
//
// setup() prepares every size from 2 to 2^log2Capacity (it allocates and plans; call it
// outside the audio path). forward() and inverse() never allocate or lock. One object is
// used by one thread at a time; distinct objects may run on different threads.

#include <vector>

#include "platform/dsp/SplitComplex.h"

namespace dsp {

class RealFFT {
  public:
    static constexpr int kMaxLog2Size = 20;

    RealFFT() = default;
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    // Makes sizes 2^1 .. 2^log2Capacity available (1 <= log2Capacity <= kMaxLog2Size).
    // Calling it again with a capacity not above the current one does nothing.
    void setup(int log2Capacity);
    int log2Capacity() const { return log2Capacity_; }

    // in: n real samples. out: n/2 packed entries (see above). in and out may not overlap.
    void forward(const float* in, SplitComplex out, int log2n);
    // in: n/2 packed entries (left unchanged). out: n real samples.
    void inverse(SplitComplex in, float* out, int log2n);

  private:
    void release();

    int log2Capacity_ = 0;
    float* time_ = nullptr;            // 2^log2Capacity real samples
    float* freq_ = nullptr;            // 2^(log2Capacity-1) + 1 complex values, interleaved
    // cos and sin of 2 pi k / n, k < n/2, for every size n, at offset n/2 - 1.
    std::vector<float> twiddleCos_;
    std::vector<float> twiddleSin_;
    std::vector<float> scratchReal_;  // the forward transform's complex result taken apart
    std::vector<float> scratchImag_;
    std::vector<void*> forwardPlans_;  // index log2n
    std::vector<void*> inversePlans_;
};

}  // namespace dsp
