#pragma once
// crashrt::ThreadCapture — stops every other thread of the process at crash time and
// copies its registers, name and queue label, without ptrace and without allocating.
//
// How: the dumping thread lists /proc/self/task (getdents64) and sends each other thread
// a reserved real-time signal (tgkill). That signal's handler copies its user context,
// its name (PR_GET_NAME) and the queue label the thread is running under into a
// preallocated slot, wakes the dumper (futex) and waits in the handler until resume.
//
// What a caller may rely on:
// - installHandler() is called once at start-up (outside any crash); everything else is
//   async-signal-safe: raw system calls, static slots, no locks.
// - suspendOthers() returns the number of threads listed (the calling thread included, in
//   the kernel's order, at most kMaxThreads). A thread that does not answer within
//   kAnswerMilliseconds (generous: a loaded machine can keep a runnable thread off the
//   processor for tens of milliseconds) is left running and its slot keeps a zero context
//   (captured false); the other threads are unaffected by one failure.
// - resumeOthers() lets every stopped thread go and returns once all have left the
//   handler (bounded to about a second); it returns false when one stayed inside.
// - One dump at a time: a second concurrent suspendOthers() returns 0.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/crash/MachineContext.h"

namespace crashrt {

struct CapturedThread {
    pid_t tid;
    bool isCurrent;
    bool captured;
    MachineContext context;
    const char* queueLabel;
    char name[16];
};

// Reads the label of the queue whose work the calling thread is running; called inside
// the capture handler, so it must be async-signal-safe (an initial-exec thread-local read).
using QueueLabelReader = const char* (*)();

class ThreadCapture {
  public:
    static constexpr size_t kMaxThreads = 512;
    static constexpr int kAnswerMilliseconds = 500;

    // Installs the real-time signal's handler (on the alternate stack when one is set).
    // Returns false with errno set when it cannot.
    static bool installHandler();
    static int captureSignal();
    static void setQueueLabelReader(QueueLabelReader reader);

    static size_t suspendOthers();
    static bool resumeOthers();
    // Slot i of the last suspendOthers(); i < the count it returned.
    static CapturedThread& thread(size_t index);
    // The calling thread's id (gettid).
    static pid_t currentTid();
};

}  // namespace crashrt
