#pragma once
// crashrt::AbortMessage — the text the C library leaves behind before it aborts the
// process: assert()'s "prog: file:line: function: Assertion `expr' failed." and the
// library's own fatal checks ("double free or corruption", "*** stack smashing detected
// ***", ...). glibc keeps it in its private `__abort_msg`, a pointer to {size, text} that
// is set just before abort(); a C library without it has no message (copy() gives 0).
//
// What a caller may rely on:
// - locate() finds the pointer once (a dynamic-linker look-up: not async-signal-safe; call
//   it at start-up). Calling it again does nothing.
// - copy() is async-signal-safe: every byte is read through the kernel, so a record that is
//   unmapped or being replaced gives a short or empty text, never a fault.
// - A plain abort() with no message before it copies nothing.

#include <cstddef>

namespace crashrt {

class AbortMessage {
  public:
    static void locate();
    // Copies the current message into out (at most capacity - 1 bytes, then a 0 byte) and
    // returns its length; 0 (and an empty out) when there is none.
    static size_t copy(char* out, size_t capacity);
};

}  // namespace crashrt
