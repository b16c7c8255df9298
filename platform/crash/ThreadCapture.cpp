/*
 * Stops and copies the process's other threads at crash time through a per-thread slot handshake.
 * suspendOthers() lists /proc/self/task into static slots, marks each other thread Requested and
 * signals it; the handler copies registers, name and queue label, marks its slot Done, wakes the
 * dumper and waits on a resume generation. resumeOthers() abandons unanswered slots, bumps the
 * generation and polls until no handler remains. A busy flag admits one dump at a time.
 */
#include "platform/crash/ThreadCapture.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace crashrt {

namespace {

// The dumper sets Requested (Idle for itself); the handler moves Requested to Copying to Done; the
// dumper sets Abandoned when tgkill fails, the deadline passes or a resume comes first.
// Compare-exchange from Requested lets only one side win.
enum ThreadCaptureState : uint32_t {
    kThreadCaptureIdle = 0,
    kThreadCaptureRequested = 1,
    kThreadCaptureCopying = 2,
    kThreadCaptureDone = 3,
    kThreadCaptureAbandoned = 4,
};

struct ThreadCaptureSlot {
    std::atomic<int32_t> tid;
    std::atomic<uint32_t> state;
};

CapturedThread gThreadCaptureThreads[ThreadCapture::kMaxThreads];
ThreadCaptureSlot gThreadCaptureSlots[ThreadCapture::kMaxThreads];
// Published with release once the slots are filled; the handler scans only this many.
std::atomic<uint32_t> gThreadCaptureSlotCount{0};
// Each resumeOthers() adds one; a handler waits while it still equals the value read before its
// copy.
std::atomic<uint32_t> gThreadCaptureResumeGeneration{0};
// Handlers between starting a copy and leaving; resumeOthers() polls this down to zero.
std::atomic<int32_t> gThreadCaptureInHandler{0};
std::atomic<bool> gThreadCaptureBusy{false};
std::atomic<QueueLabelReader> gThreadCaptureLabelReader{nullptr};
int gThreadCaptureSignal = 0;

// Passes the atomic's storage as the 32-bit futex word; private operations suffice because only
// this process waits on it.
long threadCaptureFutex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

int64_t threadCaptureNowNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void threadCaptureSleepMicroseconds(long microseconds) {
    timespec pause{0, microseconds * 1000};
    nanosleep(&pause, nullptr);
}

void threadCaptureHandler(int, siginfo_t*, void* userContext) {
    // Saved and restored because the system calls below can change errno under the interrupted
    // code.
    int savedErrno = errno;
    pid_t self = ThreadCapture::currentTid();
    uint32_t count = gThreadCaptureSlotCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        ThreadCaptureSlot& slot = gThreadCaptureSlots[i];
        // A thread created after the listing, or beyond kMaxThreads, finds no slot and returns at
        // once.
        if (slot.tid.load(std::memory_order_acquire) != self) continue;
        uint32_t expected = kThreadCaptureRequested;
        // Only a Requested slot is copied: one already abandoned, or copied by an earlier signal,
        // makes the handler leave.
        if (!slot.state.compare_exchange_strong(expected, kThreadCaptureCopying)) break;
        // Read the generation before announcing the copy: a resume can only follow it.
        uint32_t generation = gThreadCaptureResumeGeneration.load(std::memory_order_acquire);
        gThreadCaptureInHandler.fetch_add(1, std::memory_order_acq_rel);
        CapturedThread& out = gThreadCaptureThreads[i];
        machineContextFromUserContext(userContext, &out.context);
        std::memset(out.name, 0, sizeof(out.name));
        prctl(PR_GET_NAME, reinterpret_cast<unsigned long>(out.name), 0, 0, 0);
        QueueLabelReader reader = gThreadCaptureLabelReader.load(std::memory_order_acquire);
        out.queueLabel = reader ? reader() : nullptr;
        // Set before the release store of Done, so a dumper that loads Done sees the whole copy.
        out.captured = true;
        slot.state.store(kThreadCaptureDone, std::memory_order_release);
        threadCaptureFutex(&slot.state, FUTEX_WAKE_PRIVATE, 1, nullptr);
        // Hold still until the dump is over; bounded so that a dumper that died with the
        // process's other threads blocked cannot leave this one here for ever.
        int64_t deadline = threadCaptureNowNanoseconds() + int64_t(60) * 1000000000;
        while (gThreadCaptureResumeGeneration.load(std::memory_order_acquire) == generation &&
               threadCaptureNowNanoseconds() < deadline) {
            // One-second waits let the 60 s deadline be rechecked; the futex returns at once if
            // the generation has already moved.
            timespec wait{1, 0};
            threadCaptureFutex(&gThreadCaptureResumeGeneration, FUTEX_WAIT_PRIVATE, generation, &wait);
        }
        gThreadCaptureInHandler.fetch_sub(1, std::memory_order_acq_rel);
        break;
    }
    errno = savedErrno;
}

// Fills slots from /proc/self/task; the number listed.
uint32_t threadCaptureListThreads(pid_t self) {
    int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0) return 0;
    // getdents64 records are 8-byte aligned, so this alignment lets them be read through Entry.
    alignas(8) char buffer[4096];
    uint32_t count = 0;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        for (long offset = 0; offset < n;) {
            struct Entry {
                uint64_t inode;
                int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(buffer + offset);
            if (entry->length == 0) break;
            offset += entry->length;
            pid_t tid = 0;
            const char* c = entry->name;
            if (*c < '0' || *c > '9') continue;
            for (; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
            // Entries past kMaxThreads are still drained but get no slot, so those threads are
            // never stopped.
            if (count >= ThreadCapture::kMaxThreads) continue;
            CapturedThread& thread = gThreadCaptureThreads[count];
            std::memset(&thread, 0, sizeof(thread));
            thread.tid = tid;
            thread.isCurrent = tid == self;
            // The dumper gets no signal: its name and label are read here, its context stays zero
            // with captured false, and its Idle slot is skipped by the wait loop.
            if (thread.isCurrent) {
                prctl(PR_GET_NAME, reinterpret_cast<unsigned long>(thread.name), 0, 0, 0);
                QueueLabelReader reader = gThreadCaptureLabelReader.load(std::memory_order_acquire);
                thread.queueLabel = reader ? reader() : nullptr;
            }
            // Relaxed stores suffice because suspendOthers() publishes them with the release store
            // of the slot count.
            gThreadCaptureSlots[count].state.store(
                thread.isCurrent ? kThreadCaptureIdle : kThreadCaptureRequested, std::memory_order_relaxed);
            gThreadCaptureSlots[count].tid.store(tid, std::memory_order_relaxed);
            ++count;
        }
    }
    syscall(SYS_close, fd);
    return count;
}

}  // namespace

bool ThreadCapture::installHandler() {
    if (gThreadCaptureSignal == 0) gThreadCaptureSignal = SIGRTMIN + 6;
    struct sigaction action {};
    action.sa_sigaction = threadCaptureHandler;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK uses the alternate stack when one is set; SA_RESTART restarts system calls the
    // capture interrupted in the target thread.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    return sigaction(gThreadCaptureSignal, &action, nullptr) == 0;
}

int ThreadCapture::captureSignal() {
    return gThreadCaptureSignal;
}

void ThreadCapture::setQueueLabelReader(QueueLabelReader reader) {
    gThreadCaptureLabelReader.store(reader, std::memory_order_release);
}

pid_t ThreadCapture::currentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

CapturedThread& ThreadCapture::thread(size_t index) {
    return gThreadCaptureThreads[index];
}

size_t ThreadCapture::suspendOthers() {
    bool busy = false;
    // A second dump finds the flag set and returns 0; the flag stays set until resumeOthers().
    if (!gThreadCaptureBusy.compare_exchange_strong(busy, true)) return 0;
    pid_t self = currentTid();
    pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
    // Zero while the slots are rewritten, so a stray capture signal matches no slot.
    gThreadCaptureSlotCount.store(0, std::memory_order_release);
    uint32_t count = threadCaptureListThreads(self);
    if (count == 0) {
        // An empty listing releases the flag here, since no resume will follow.
        gThreadCaptureBusy.store(false, std::memory_order_release);
        return 0;
    }
    gThreadCaptureSlotCount.store(count, std::memory_order_release);
    for (uint32_t i = 0; i < count; ++i) {
        // Without an installed signal no thread is signalled, and each listed slot stays Requested
        // until the deadline abandons it.
        if (gThreadCaptureThreads[i].isCurrent || gThreadCaptureSignal == 0) continue;
        // tgkill fails, for example, when the thread has already exited; its slot is abandoned at
        // once.
        if (syscall(SYS_tgkill, pid, gThreadCaptureThreads[i].tid, gThreadCaptureSignal) != 0)
            gThreadCaptureSlots[i].state.store(kThreadCaptureAbandoned, std::memory_order_release);
    }
    // Every request went out at once; all answers share one deadline.
    int64_t deadline = threadCaptureNowNanoseconds() + int64_t(kAnswerMilliseconds) * 1000000;
    for (uint32_t i = 0; i < count; ++i) {
        ThreadCaptureSlot& slot = gThreadCaptureSlots[i];
        for (;;) {
            uint32_t state = slot.state.load(std::memory_order_acquire);
            if (state == kThreadCaptureIdle || state == kThreadCaptureDone ||
                state == kThreadCaptureAbandoned)
                break;
            int64_t left = deadline - threadCaptureNowNanoseconds();
            // Only a still-Requested slot times out; if the handler has just moved it to Copying,
            // the exchange fails and the loop waits for Done.
            if (state == kThreadCaptureRequested && left <= 0) {
                uint32_t expected = kThreadCaptureRequested;
                if (slot.state.compare_exchange_strong(expected, kThreadCaptureAbandoned)) break;
                continue;
            }
            // A thread already copying finishes within microseconds.
            if (left < 1000000) left = 1000000;
            // left is in nanoseconds and floored at 1 ms; with a 500 ms deadline it stays under
            // one second, so it fits tv_nsec.
            timespec wait{0, long(left)};
            threadCaptureFutex(&slot.state, FUTEX_WAIT_PRIVATE, state, &wait);
        }
    }
    // The count includes the calling thread and abandoned slots; captured tells which were copied.
    return count;
}

bool ThreadCapture::resumeOthers() {
    uint32_t count = gThreadCaptureSlotCount.load(std::memory_order_acquire);
    // Late answers find their slot abandoned and return at once.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t expected = kThreadCaptureRequested;
        gThreadCaptureSlots[i].state.compare_exchange_strong(expected, kThreadCaptureAbandoned);
    }
    // The new generation releases every handler waiting on the old one.
    gThreadCaptureResumeGeneration.fetch_add(1, std::memory_order_acq_rel);
    threadCaptureFutex(&gThreadCaptureResumeGeneration, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
    bool allLeft = false;
    for (int i = 0; i < 1000; ++i) {
        if (gThreadCaptureInHandler.load(std::memory_order_acquire) == 0) {
            allLeft = true;
            break;
        }
        threadCaptureSleepMicroseconds(1000);
    }
    // Cleared even if a handler stayed inside, so a later dump can start.
    gThreadCaptureBusy.store(false, std::memory_order_release);
    return allLeft;
}

}  // namespace crashrt
