#pragma once
// Which thread is the main thread. The main thread is the process's initial thread: the
// one the UI and the main run loop belong to.

namespace dispatch {

bool isMainThread();

// Names the calling thread (visible in debuggers and crash reports; truncated to 15 bytes).
void setCurrentThreadName(const char* name);

}  // namespace dispatch
