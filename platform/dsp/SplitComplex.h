#pragma once
// dsp::SplitComplex — a view of a complex vector stored as two float arrays, one for the
// real parts and one for the imaginary parts. It owns nothing: the caller keeps both
// arrays alive and large enough for the element count an operation is given.

namespace dsp {

struct SplitComplex {
    float* real = nullptr;
    float* imag = nullptr;
};

}  // namespace dsp
