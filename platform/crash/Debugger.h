#pragma once
// crashrt::debuggerAttached — whether a tracer (a debugger, strace, a parent that traces
// us) is attached: the TracerPid line of /proc/self/status is not 0. Async-signal-safe
// (raw system calls, a stack buffer). False when the status cannot be read.

namespace crashrt {

bool debuggerAttached();

}  // namespace crashrt
