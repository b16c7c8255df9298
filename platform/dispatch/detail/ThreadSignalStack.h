#pragma once
// A signal stack of its own for each thread dispatch starts, so a crash handler still runs
// when the thread has overflowed its stack. The stack sits above an inaccessible guard
// page (a handler that overruns it faults instead of writing over other memory) and is
// taken down when the thread ends.

namespace dispatch::detail {

// Called first thing on a new thread; keeps a stack the thread already has.
void installThreadSignalStack() noexcept;

}  // namespace dispatch::detail
