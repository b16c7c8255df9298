#pragma once
// dispatch::once — runs a function exactly once per flag, process-wide, whichever thread
// gets there first; other callers wait until it has finished. For shared instances
// prefer a function-local static; this is for once-blocks with side effects.

#include <mutex>
#include <utility>

namespace dispatch {

using OnceFlag = std::once_flag;

template <typename F>
void once(OnceFlag& flag, F&& fn) {
    std::call_once(flag, std::forward<F>(fn));
}

}  // namespace dispatch
