#include "platform/dsp/Simd.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/dsp/simd/Kernels.h"

namespace dsp {
namespace {

SimdLevel detect() {
#if defined(__x86_64__) || defined(_M_X64)
    // The compiler's CPU check also asks the operating system whether it saves the wide
    // registers (XGETBV), so a level reported here is usable.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return SimdLevel::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdLevel::Avx2;
    if (__builtin_cpu_supports("sse4.1")) return SimdLevel::Sse4;
#endif
    return SimdLevel::Portable;
}

const simd::MathKernels* kernelsFor(SimdLevel level) {
    switch (level) {
#if defined(__x86_64__) || defined(_M_X64)
        case SimdLevel::Avx512:
            return &simd::kAvx512Kernels;
        case SimdLevel::Avx2:
            return &simd::kAvx2Kernels;
        case SimdLevel::Sse4:
            return &simd::kSse4Kernels;
#endif
        default:
            return &simd::kPortableKernels;
    }
}

SimdLevel clampToSupported(SimdLevel wanted) {
    const SimdLevel best = supportedSimdLevel();
    return int(wanted) < int(best) ? wanted : best;
}

SimdLevel levelFromEnvironment() {
    SimdLevel level = supportedSimdLevel();
    if (const char* env = std::getenv("LARKSPAN_SIMD")) {
        for (SimdLevel l : {SimdLevel::Portable, SimdLevel::Sse4, SimdLevel::Avx2, SimdLevel::Avx512})
            if (std::strcmp(env, simdLevelName(l)) == 0) level = clampToSupported(l);
    }
    return level;
}

struct Selection {
    std::atomic<int> level;
    std::atomic<const simd::MathKernels*> kernels;
    Selection() {
        const SimdLevel l = levelFromEnvironment();
        level.store(int(l));
        kernels.store(kernelsFor(l));
    }
};

Selection& selection() {
    static Selection& s = *new Selection;
    return s;
}

// Chosen at start-up, so that the first vector call on an audio thread does not run the
// detection (or wait on the guard of the static above).
[[maybe_unused]] const bool kSelectedAtStartUp = (selection(), true);

}  // namespace

SimdLevel supportedSimdLevel() {
    static const SimdLevel best = detect();
    return best;
}

SimdLevel simdLevel() {
    return SimdLevel(selection().level.load(std::memory_order_relaxed));
}

SimdLevel setSimdLevel(SimdLevel level) {
    const SimdLevel l = clampToSupported(level);
    Selection& s = selection();
    s.kernels.store(kernelsFor(l), std::memory_order_release);
    s.level.store(int(l), std::memory_order_relaxed);
    return l;
}

const char* simdLevelName(SimdLevel level) {
    switch (level) {
        case SimdLevel::Sse4:
            return "sse4";
        case SimdLevel::Avx2:
            return "avx2";
        case SimdLevel::Avx512:
            return "avx512";
        default:
            return "portable";
    }
}

namespace simd {

const MathKernels& kernels() {
    return *selection().kernels.load(std::memory_order_acquire);
}

}  // namespace simd
}  // namespace dsp
