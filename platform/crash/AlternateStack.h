#pragma once
// crashrt::AlternateStack — a signal stack of the calling thread's own, so that a crash
// handler still runs when the thread has overflowed its stack. The stack lies in a guarded
// mapping: a page below it is inaccessible, so a handler that overruns it faults instead
// of writing over other memory.
//
// What a caller may rely on:
// - installOnCurrentThread() is called at a thread's start (it allocates a mapping); it
//   keeps an alternate stack the thread already has and returns true then.
// - The stack is taken down when the thread ends.

#include <cstddef>

namespace crashrt {

class AlternateStack {
  public:
    static constexpr size_t kSize = 64 * 1024;
    static bool installOnCurrentThread();
};

}  // namespace crashrt
