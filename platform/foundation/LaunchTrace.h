#pragma once
// Timestamps for measuring start-up and the quit. With LARKSPAN_LAUNCH_TRACE set (to
// anything non-empty) each mark writes one line to standard error:
//
//   launch-trace <name> <CLOCK_MONOTONIC seconds>
//
// A harness that reads the same clock just before it starts the process gets every step's
// time since process start (bench/launch does). Without the variable a mark costs one
// cached flag test. The first mark of a process is written before the shared libraries'
// initialisers run, the second before the executable's own static initialisers; both come
// from this file's registration, so a program only needs to link it.

namespace fnd {

class LaunchTrace {
public:
    // Writes the line for `name` (a literal: no spaces) when tracing is on. Any thread; once
    // enabled() has been asked (or any mark made), also a signal handler.
    static void mark(const char* name);
    static bool enabled();
    // Writes the line for `name` with a time taken earlier (now() of the thread that saw the
    // event): for events seen where writing is not allowed, such as an audio device's thread.
    static void markAt(const char* name, double monotonicSeconds);
    // The clock the lines carry, in seconds. Any thread; does not block.
    static double now();
};

}  // namespace fnd
