#include "platform/dsp/RealFFT.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

#include "platform/foundation/Assert.h"

namespace dsp {
namespace {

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
    auto* freq = reinterpret_cast<fftwf_complex*>(freq_);
    for (int l = 1; l <= log2Capacity; ++l) {
        const int size = 1 << l;
        // The c2r transform may overwrite its input; freq_ is our own scratch, so that is fine.
        forwardPlans_[l] = fftwf_plan_dft_r2c_1d(size, time_, freq, FFTW_ESTIMATE);
        inversePlans_[l] = fftwf_plan_dft_c2r_1d(size, freq, time_, FFTW_ESTIMATE);
        LK_ASSERT(forwardPlans_[l] && inversePlans_[l], "FFT planning failed");
    }
    log2Capacity_ = log2Capacity;
}

void RealFFT::forward(const float* in, SplitComplex out, int log2n) {
    LK_ASSERT(log2n >= 1 && log2n <= log2Capacity_, "FFT size not set up");
    const int n = 1 << log2n;
    const int half = n / 2;
    std::memcpy(time_, in, size_t(n) * sizeof(float));
    fftwf_execute(static_cast<fftwf_plan>(forwardPlans_[log2n]));
    const float* f = freq_;
    out.real[0] = 2.0f * f[0];
    out.imag[0] = 2.0f * f[2 * half];
    for (int k = 1; k < half; ++k) {
        out.real[k] = 2.0f * f[2 * k];
        out.imag[k] = 2.0f * f[2 * k + 1];
    }
}

void RealFFT::inverse(SplitComplex in, float* out, int log2n) {
    LK_ASSERT(log2n >= 1 && log2n <= log2Capacity_, "FFT size not set up");
    const int n = 1 << log2n;
    const int half = n / 2;
    float* f = freq_;
    f[0] = in.real[0];
    f[1] = 0.0f;
    f[2 * half] = in.imag[0];
    f[2 * half + 1] = 0.0f;
    for (int k = 1; k < half; ++k) {
        f[2 * k] = in.real[k];
        f[2 * k + 1] = in.imag[k];
    }
    fftwf_execute(static_cast<fftwf_plan>(inversePlans_[log2n]));
    std::memcpy(out, time_, size_t(n) * sizeof(float));
}

}  // namespace dsp
