#include "ruzoduve/crash/capture/ZVZSignal.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crash/SignalTable.h"
#include "platform/crash/ThreadCapture.h"
#include "platform/dispatch/CurrentQueueLabel.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/capture/ZVZProcess.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"

static_assert(crashrt::kFatalSignalCount == sizeof(ZVZSignalReadOnlyContext::hasPrevious));

namespace {

// The thread writing the signal record, 0 before the first fatal signal.
std::atomic<pid_t> gZVZSignalRecordingTid{0};
// How long another thread's fault waits for the record before ending the process.
constexpr int kZVZSignalSecondFaultWaitMilliseconds = 10000;

bool ZVZSignalIsAddress(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer) >= 4096;
}

// Faults that happen again when the handler returns: the kernel reports them for the
// instruction that failed. Traps (int3), seccomp's SIGSYS and everything sent by kill,
// raise or abort (si_code <= 0) are over once delivered and must be sent again.
bool ZVZSignalRunsAgainOnReturn(int signal, const siginfo_t* info) {
    if (!info || info->si_code <= 0) return false;
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

void ZVZSignalRecordSignal(ZVZSignalReadOnlyContext* signalContext, int savedErrno, const siginfo_t* info,
                           const void* uap) {
    ZVZFile file;
    if (!ZVZFileInitWithPathMode(&file, signalContext->path, true, false)) {
        ZVZSDKLOG_WARN("Unable to open signal file\n");
        return;
    }
    ZVZFileWriteSectionStart(&file, "signal");
    ZVZFileWriteHashStart(&file);
    if (info) {
        ZVZFileWriteHashEntryUint64(&file, "number", uint64_t(info->si_signo));
        // Unsigned as the record promises: a negative code (kill, raise, abort) is written
        // sign-extended, as its 64-bit two's complement.
        ZVZFileWriteHashEntryUint64(&file, "code", uint64_t(int64_t(info->si_code)));
        ZVZFileWriteHashEntryUint64(&file, "address", reinterpret_cast<uintptr_t>(info->si_addr));
        ZVZFileWriteHashEntryString(&file, "name", crashrt::signalName(info->si_signo));
        ZVZFileWriteHashEntryString(&file, "code_name", crashrt::signalCodeName(info->si_signo));
    }
    ZVZFileWriteHashEntryUint64(&file, "errno", uint64_t(int64_t(savedErrno)));
    ZVZFileWriteHashEntryUint64(&file, "time", uint64_t(time(nullptr)));
    ZVZFileWriteHashEnd(&file);
    ZVZFileWriteSectionEnd(&file);
    ZVZHandler(&file, crashrt::ThreadCapture::currentTid(), uap);
    ZVZFileClose(&file);
}

// A fatal signal after the first one was recorded (or while it is).
// Returns only on the recording thread, for a fault that ends the process when it runs again.
void ZVZSignalSecondFault(int signal, const siginfo_t* info) {
    ZVZSDKLOG_WARN("Error: aborting signal handler because crash has already occurred");
    pid_t self = crashrt::ThreadCapture::currentTid();
    if (gZVZSignalRecordingTid.load(std::memory_order_acquire) == self) {
        // The record itself faulted: end by the signal, not by re-entering.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, signal);
        sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
        if (!ZVZSignalRunsAgainOnReturn(signal, info)) {
            raise(signal);
            _exit(1);
        }
        // Returning re-runs the fault into the default action.
        return;
    }
    // Leave the recording thread its record; the process ends when it is written.
    for (int waited = 0; waited < kZVZSignalSecondFaultWaitMilliseconds; waited += 10) {
        timespec pause{0, 10 * 1000000};
        nanosleep(&pause, nullptr);
    }
    _exit(1);
}

}  // namespace

bool ZVZSignalInstallAltStack(ZVZSignalReadOnlyContext* signalContext, void* stack) {
    std::memset(&signalContext->previousStack, 0, sizeof(signalContext->previousStack));
    if (!stack) {
        ZVZSDKLOG_WARN("Unable to setup stack %s\n", "no stack");
        return false;
    }
    stack_t ours{};
    ours.ss_sp = stack;
    ours.ss_size = kZVZStackSize;
    ours.ss_flags = 0;
    stack_t previous{};
    if (sigaltstack(&ours, &previous) != 0) {
        ZVZSDKLOG_WARN("Unable to setup stack %s\n", strerror(errno));
        return false;
    }
    if (!(previous.ss_flags & SS_DISABLE)) signalContext->previousStack = previous;
    return true;
}

bool ZVZSignalInstallHandlers(ZVZSignalReadOnlyContext* signalContext) {
    bool ok = true;
    for (size_t i = 0; i < crashrt::kFatalSignalCount; ++i) {
        int signal = crashrt::kFatalSignals[i];
        struct sigaction action {};
        action.sa_sigaction = ZVZSignalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_ONSTACK | SA_SIGINFO;
        struct sigaction previous {};
        if (sigaction(signal, &action, &previous) != 0) {
            ZVZSDKLOG_WARN("Unable to install handler for %d (%s)\n", signal, strerror(errno));
            signalContext->hasPrevious[i] = false;
            ok = false;
            continue;
        }
        bool isHandler = (previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction != nullptr
                                                          : previous.sa_handler != SIG_DFL;
        signalContext->hasPrevious[i] = isHandler;
        signalContext->previousActions[i] = previous;
    }
    crashrt::ThreadCapture::setQueueLabelReader(dispatch::currentQueueLabel);
    if (!crashrt::ThreadCapture::installHandler()) {
        ZVZSDKLOG_WARN("Unable to install handler for %d (%s)\n", crashrt::ThreadCapture::captureSignal(),
                       strerror(errno));
        ok = false;
    }
    return ok;
}

void ZVZSignalInitialize(ZVZSignalReadOnlyContext* signalContext, void* stack) {
    if (!ZVZUnlinkIfExists(signalContext->path))
        ZVZSDKLOG_WARN("Unable to reset the signal log file %s\n", strerror(errno));
    ZVZSignalInstallAltStack(signalContext, stack);
    ZVZSignalInstallHandlers(signalContext);
}

void ZVZSignalSafeRemoveHandlers(bool includingAbort) {
    for (int signal : crashrt::kFatalSignals) {
        if (signal == SIGABRT && !includingAbort) continue;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        if (sigaction(signal, &fallback, nullptr) != 0)
            ZVZSDKLOG_WARN("Unable to set default handler for %d (%s)\n", signal, strerror(errno));
    }
}

bool ZVZSignalSafeInstallPreexistingHandlers(ZVZSignalReadOnlyContext* signalContext) {
    bool ok = true;
    ZVZSignalSafeRemoveHandlers(true);
    if (signalContext->previousStack.ss_sp) {
        stack_t current{};
        // The kernel refuses a new alternate stack while a handler runs on the old one;
        // the earlier stack only matters to threads outside this handler anyway.
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_ONSTACK)) {
            if (sigaltstack(&signalContext->previousStack, nullptr) != 0) {
                ZVZSDKLOG_WARN("Unable to setup stack %s\n", strerror(errno));
                ok = false;
            }
        }
    }
    for (size_t i = 0; i < crashrt::kFatalSignalCount; ++i) {
        if (!signalContext->hasPrevious[i]) continue;
        int signal = crashrt::kFatalSignals[i];
        if (sigaction(signal, &signalContext->previousActions[i], nullptr) != 0) {
            ZVZSDKLOG_WARN("Unable to install handler for %d (%s)\n", signal, strerror(errno));
            ok = false;
        }
    }
    return ok;
}

void ZVZSignalHandler(int signal, siginfo_t* info, void* uapVoid) {
    int savedErrno = errno;
    errno = 0;
    ZVZSDKLOG_WARN("Signal: %d\n", signal);
    sigset_t all;
    sigfillset(&all);
    if (sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0)
        ZVZSDKLOG_WARN("Unable to unmask signals - we risk infinite recursion here\n");
    ZVZReadOnlyContext* context = gZVZContext.load(std::memory_order_acquire);
    if (!context) {
        ZVZSignalSafeRemoveHandlers(true);
        errno = savedErrno;
        if (!ZVZSignalRunsAgainOnReturn(signal, info)) raise(signal);
        return;
    }
    if (ZVZContextMarkAndCheckIfCrashed()) {
        ZVZSignalSecondFault(signal, info);
        errno = savedErrno;
        return;
    }
    gZVZSignalRecordingTid.store(crashrt::ThreadCapture::currentTid(), std::memory_order_release);
    const siginfo_t* validInfo = ZVZSignalIsAddress(info) ? info : nullptr;
    const void* validUap = ZVZSignalIsAddress(uapVoid) ? uapVoid : nullptr;
    ZVZSignalRecordSignal(&context->signal, savedErrno, validInfo, validUap);
    ZVZSignalSafeInstallPreexistingHandlers(&context->signal);
    errno = savedErrno;
    if (ZVZSignalRunsAgainOnReturn(signal, validInfo)) return;  // into the restored action
    // Over once delivered: send it again, with its own information, to this thread, where
    // the restored action takes it once.
    if (validInfo) {
        siginfo_t again = *validInfo;
        syscall(SYS_rt_tgsigqueueinfo, getpid(), crashrt::ThreadCapture::currentTid(), signal, &again);
    } else {
        raise(signal);
    }
    errno = savedErrno;
}

void ZVZSignalCheckHandlers() {
    ZVZReadOnlyContext* context = gZVZContext.load(std::memory_order_acquire);
    if (context && context->debuggerAttached) return;
    for (int signal : crashrt::kFatalSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) {
            fputs("Unable to read signal handler\n", stderr);
            continue;
        }
        void* handler = (current.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(current.sa_sigaction)
                                                        : reinterpret_cast<void*>(current.sa_handler);
        if (handler == reinterpret_cast<void*>(ZVZSignalHandler)) continue;
        Dl_info found{};
        const char* symbol = nullptr;
        if (handler && dladdr(handler, &found) != 0) symbol = found.dli_sname;
        fprintf(stderr,
                "[Zerozidevez] The signal %s has a non-Zerozidevez handler (%s).  This will interfere with "
                "reporting.\n",
                crashrt::signalName(signal), symbol ? symbol : "(null)");
    }
}
