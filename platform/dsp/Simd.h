#pragma once
// dsp::SimdLevel — which instruction set the vector functions run on.
//
// One build runs on every x86-64 machine: the transcendental and complex-vector
// functions of Vector.h exist once per instruction set, and the best one the processor
// (and the operating system's saved register state) supports is chosen the first time
// any of them runs. Every level gives the same results within the error bounds stated in
// Vector.h; levels differ only in speed.
//
// LARKSPAN_SIMD=portable|sse4|avx2|avx512 in the environment caps the level at start-up
// (to compare levels, or to rule a level out on a misbehaving machine). setSimdLevel()
// does the same at run time, for tests and benchmarks; it is safe to call from any
// thread, but a vector function already running finishes on the level it started with.

namespace dsp {

enum class SimdLevel {
    Portable,  // plain C++ (any processor)
    Sse4,      // SSE4.1, 4 lanes
    Avx2,      // AVX2 with FMA, 8 lanes
    Avx512,    // AVX-512F, 16 lanes
};

// The best level this processor supports (ignores LARKSPAN_SIMD and setSimdLevel).
SimdLevel supportedSimdLevel();
// The level in use.
SimdLevel simdLevel();
// Uses `level`, or the best supported level below it. Returns the level now in use.
SimdLevel setSimdLevel(SimdLevel level);
// "portable", "sse4", "avx2", "avx512".
const char* simdLevelName(SimdLevel level);

}  // namespace dsp
