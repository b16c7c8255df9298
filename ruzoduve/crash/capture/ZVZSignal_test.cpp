// Fatal signals end a child test process (the same test program, started again: never a
// fork of a threaded program); the parent reads the child's "signal.zvzrecord".
#include "ruzoduve/crash/capture/ZVZSignal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/AlternateStack.h"
#include "platform/crash/SignalTable.h"
#include "platform/crash/ThreadCapture.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZException.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZProcess.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/utilities/SecondProcessTestSupport.h"

extern char** environ;

namespace {

// ---------------------------------------------------------------- the crashing child

std::string ZVZSignalTestDir() {
    // The scratch directory the parent passes to the child in ZVZ_CRASH_DIR. It is empty when
    // unset, which is how the child test knows it was not started by a parent and skips.
    const char* dir = std::getenv("ZVZ_CRASH_DIR");
    return dir ? dir : "";
}

// Hides a value from the optimizer, so a deliberate fault is compiled as written.
__attribute__((noinline)) uintptr_t ZVZSignalTestOpaque(uintptr_t value) {
    // A volatile static must be stored and reloaded, so the compiler cannot prove the result
    // equals the argument (for example that 0 is still a null pointer) and fold a deliberate fault
    // away.
    static volatile uintptr_t sink;
    sink = value;
    return sink;
}

// Leaves a small file for the parent, such as "survived", "allocations" or "thrower". If the file
// cannot be opened, nothing is written, and the parent then finds it missing.
void ZVZSignalTestWriteFile(const std::string& name, const std::string& text) {
    FILE* f = std::fopen((ZVZSignalTestDir() + "/" + name).c_str(), "w");
    if (!f) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

}  // namespace

// An assert() that fails whatever the build type defines: the C library's own assertion path,
// which leaves its message for the crash report before it aborts.
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <assert.h>
namespace {
// The identifier's address is never 0, so the assertion always fails. The literal puts a
// parenthesised 36-character group into the C library's message, which the runtime section must
// then show blanked by ZVZRedactUUID.
__attribute__((noinline)) void ZVZSignalTestFailAssertion(const char* identifier) {
    assert(ZVZSignalTestOpaque(reinterpret_cast<uintptr_t>(identifier)) == 0 &&
           "(7f3a9c2e-41b8-4d6a-9e05-c8d1b2a3f4e6) must be gone");
}
}  // namespace
#pragma pop_macro("NDEBUG")
#include <assert.h>

namespace {

// Arms the whole crash reporter as the app does.
void ZVZSignalTestArmFully() {
    // Full start-up with the scratch directory as both roots. Waiting for initialization keeps the
    // scenario's crash from arriving before the reporter is ready.
    ZVZContextInitData data;
    data.rootPath = ZVZSignalTestDir();
    data.previouslyCrashedFileRootPath = ZVZSignalTestDir();
    data.sessionId = "session";
    ASSERT_TRUE(ZVZContextInitializeWithData(data));
    ASSERT_TRUE(zvz_test::waitUntilContextInitialized());
}

// Arms only the signal handlers over contexts of the test's own, so the process holds
// exactly the threads the test starts.
ZVZReadOnlyContext gZVZSignalTestReadOnly{};
ZVZReadWriteContext gZVZSignalTestWritable{};
// The strings live for the whole process because the context keeps only their c_str() pointers.
std::string gZVZSignalTestPaths[3];
// Static storage, so the alternate stack exists from arming through the crash and needs no
// allocation.
alignas(16) char gZVZSignalTestStack[kZVZStackSize];

// Fills in the record, marker and log paths and sets internal logging to level 1 with no
// descriptor (-1). The writable context is published before gZVZContext, so a handler that finds
// gZVZContext set also finds the writable one; only then are the handlers and the alternate stack
// installed.
void ZVZSignalTestArmHandlersOnly() {
    gZVZSignalTestPaths[0] = ZVZSignalTestDir() + "/" + kZVZSignalFile;
    gZVZSignalTestPaths[1] = ZVZSignalTestDir() + "/" + kZVZCrashedMarkerFile;
    gZVZSignalTestPaths[2] = ZVZSignalTestDir() + "/" + kZVZInternalLogFile;
    gZVZSignalTestReadOnly.signal.path = gZVZSignalTestPaths[0].c_str();
    gZVZSignalTestReadOnly.previouslyCrashedFileFullPath = gZVZSignalTestPaths[1].c_str();
    gZVZSignalTestReadOnly.logPath = gZVZSignalTestPaths[2].c_str();
    gZVZSignalTestWritable.internalLogging.logFd.store(-1);
    gZVZSignalTestWritable.internalLogging.logLevel.store(1);
    gZVZWritableContext.store(&gZVZSignalTestWritable);
    gZVZContext.store(&gZVZSignalTestReadOnly);
    ZVZSignalInitialize(&gZVZSignalTestReadOnly.signal, gZVZSignalTestStack);
}

// Each thread's own queue label. The three-of-five scenario registers ZVZSignalTestReadLabel as
// the thread-capture reader in place of the dispatch one.
thread_local const char* tZVZSignalTestLabel = nullptr;
const char* ZVZSignalTestReadLabel() {
    return tZVZSignalTestLabel;
}

// Writes through a null pointer the optimizer cannot see as null, giving a SIGSEGV with a positive
// si_code: a fault that happens again when the handler returns.
__attribute__((noinline)) void ZVZSignalTestNullWrite() {
    *reinterpret_cast<volatile int*>(ZVZSignalTestOpaque(0)) = 1;
}

// Recurses until the stack runs out (the depth check never stops it in practice).
__attribute__((noinline)) int ZVZSignalTestRecurse(int depth) {
    // 1 KiB of volatile padding per frame uses up the stack in few calls. Adding pad[0] after the
    // call keeps the call from becoming a tail call.
    volatile char pad[1024];
    pad[0] = char(depth);
    // The recursion stops only at an all-ones value, which a depth counted up from 0 does not
    // reach before the stack is gone.
    if (ZVZSignalTestOpaque(uintptr_t(depth)) == ~uintptr_t(0)) return 0;
    return ZVZSignalTestRecurse(depth + 1) + pad[0];
}

// Faults at address 0 with a known value in a register the record must show.
[[noreturn]] void ZVZSignalTestFaultWithMarker() {
#if defined(__x86_64__)
    // Puts a marker constant in r15, zeroes rax and stores through it. The test then expects those
    // two values in the crashed thread's registers and the first stack frame equal to its pc.
    asm volatile("movabs $0xc0ffee1234, %%r15\n\txor %%eax, %%eax\n\tmovl $1, (%%rax)" ::
                     : "rax", "r15", "memory");
#else
    // The arm64 form has the same shape, with x28 as the marker register and x0 as the null
    // address; the test checks registers only on x86-64.
    asm volatile("movz x28, #0x1234\n\tmov x0, #0\n\tstr w0, [x0]" ::: "x0", "x28", "memory");
#endif
    __builtin_unreachable();
}

void ZVZSignalTestSigbus() {
    std::string path = ZVZSignalTestDir() + "/empty";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // A read-only shared mapping of a freshly truncated empty file: reading a page wholly beyond
    // the file's end is reported as SIGBUS, not SIGSEGV.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    (void)*static_cast<volatile char*>(page);
}

void ZVZSignalTestDivide() {
#if defined(__x86_64__)
    // Divides 1 by a zero ecx, which traps in hardware as SIGFPE. Elsewhere the signal is sent
    // with raise, which makes it a sent signal the handler must send again.
    asm volatile("xor %%edx, %%edx\n\tmov $1, %%eax\n\txor %%ecx, %%ecx\n\tidivl %%ecx" ::
                     : "rax", "rcx", "rdx");
#else
    raise(SIGFPE);
#endif
}

// Starts four detached threads after this one, each named and labelled, and the third (zvz-t3)
// faults. The test expects all five in the dump at the index of their start order, only the third
// marked crashed, and every one with registers and a stack.
void ZVZSignalTestThreeOfFive() {
    ZVZSignalTestArmHandlersOnly();
    crashrt::ThreadCapture::setQueueLabelReader(ZVZSignalTestReadLabel);
    pthread_setname_np(pthread_self(), "zvz-t1");
    tZVZSignalTestLabel = "label.t1";
    // Nothing is ever written to this pipe, so zvz-t2 stays blocked in read() for good.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Starts one thread and waits until it has set its name and label before resetting the
    // counter. Threads therefore come into being one after another in a fixed order.
    auto start = [&](const char* name, const char* label, auto body) {
        std::thread([&, name, label, body] {
            pthread_setname_np(pthread_self(), name);
            tZVZSignalTestLabel = label;
            ready.fetch_add(1);
            body();
        }).detach();
        while (ready.load() < 1) std::this_thread::yield();
        ready.store(0);
    };
    start("zvz-t2", "label.t2", [&] {
        char c;
        (void)!read(pipeFds[0], &c, 1);  // blocked for good
    });
    // zvz-t3 waits for go, which is set only after zvz-t4 and zvz-t5 exist, so the crash happens
    // with all five threads present.
    start("zvz-t3", "label.t3", [&] {
        while (!go.load()) std::this_thread::yield();
        ZVZSignalTestFaultWithMarker();
    });
    start("zvz-t4", "label.t4", [&] {
        // Never blocks in the kernel: the stop request must reach it while it runs user code.
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;  // spinning
    });
    start("zvz-t5", "label.t5", [&] {
        for (;;) pause();
    });
    go.store(true);
    for (;;) pause();  // the capture signal interrupts pause(); the crash ends the process
}

// Installed before the crash reporter: records each call's arguments and what it finds
// SIGBUS set to, then lets the default action end the process.
int gZVZSignalTestEarlierFd = -1;
// Writes the signal, si_code, faulting address and whether SIGBUS is ignored now, as one line
// through a plain write. It then sets its own signal to the default action, so the fault that runs
// again on return ends the process instead of coming back here.
void ZVZSignalTestEarlierHandler(int signal, siginfo_t* info, void*) {
    struct sigaction bus {};
    sigaction(SIGBUS, nullptr, &bus);
    char line[128];
    int n = snprintf(line, sizeof(line), "%d %d %lu %d\n", signal, info->si_code,
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->si_addr)),
                     bus.sa_handler == SIG_IGN ? 1 : 0);
    (void)!write(gZVZSignalTestEarlierFd, line, size_t(n));

    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
}

// An earlier SIGSEGV handler and an ignored SIGBUS are set before the reporter saves them. Writing
// to address 16 then faults with SEGV_MAPERR there, and the earlier handler must run once and find
// SIGBUS put back to ignore.
void ZVZSignalTestEarlierHandlerScenario() {
    gZVZSignalTestEarlierFd =
        open((ZVZSignalTestDir() + "/earlier").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct sigaction earlier {};
    earlier.sa_sigaction = ZVZSignalTestEarlierHandler;
    earlier.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &earlier, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGBUS, &ignore, nullptr);
    ZVZSignalTestArmHandlersOnly();
    *reinterpret_cast<volatile int*>(ZVZSignalTestOpaque(16)) = 1;
}

// A signal sent by raise(): the earlier handler takes it (once, with raise's own
// information) and the process carries on, as it would without the crash reporter.
int gZVZSignalTestSentCalls = 0;
// Counts its calls and writes the signal, si_code and whether si_pid is this process. It returns
// normally, so a second delivery would show as a count of 2.
void ZVZSignalTestSentHandler(int signal, siginfo_t* info, void*) {
    ++gZVZSignalTestSentCalls;
    char line[128];
    int n = snprintf(line, sizeof(line), "%d %d %d\n", signal, info->si_code, int(info->si_pid == getpid()));
    (void)!write(gZVZSignalTestEarlierFd, line, size_t(n));
}

// raise() gives si_code SI_TKILL, and the handler sends the signal again with that same
// information. The child reaches _exit with 7 only if the earlier handler ran exactly once, and
// with 8 otherwise.
void ZVZSignalTestEarlierHandlerSentSignal() {
    gZVZSignalTestEarlierFd =
        open((ZVZSignalTestDir() + "/earlier").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct sigaction earlier {};
    earlier.sa_sigaction = ZVZSignalTestSentHandler;
    earlier.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &earlier, nullptr);
    ZVZSignalTestArmHandlersOnly();
    raise(SIGSEGV);
    _exit(gZVZSignalTestSentCalls == 1 ? 7 : 8);
}

// The main thread faults first. The second thread waits until ZVZProcessDumpingTid reports a dump
// in progress and then faults too, so its handler meets a crash that is already being recorded.
void ZVZSignalTestSecondCrash() {
    ZVZSignalTestArmHandlersOnly();
    std::thread([] {
        // Unreachable for the stop request, so it runs on while the record is written.
        sigset_t capture;
        sigemptyset(&capture);
        sigaddset(&capture, crashrt::ThreadCapture::captureSignal());
        pthread_sigmask(SIG_BLOCK, &capture, nullptr);
        while (ZVZProcessDumpingTid() == 0) std::this_thread::yield();
        ZVZSignalTestNullWrite();
    }).detach();
    ZVZSignalTestNullWrite();
}

// Throws on a thread of its own, where nothing catches it (the test framework would).
template <typename Thrower>
void ZVZSignalTestThrowUncaught(Thrower thrower) {
    // join() returns only if the thread ends normally; an uncaught throw on it calls
    // std::terminate instead.
    std::thread([thrower] { thrower(); }).join();
}

__attribute__((noinline)) void ZVZSignalTestThrowFnd() {
    // Kept out of line so that its address, written to "thrower", bounds the first frame recorded
    // for the throw.
    throw fnd::Exception(fnd::kInvalidArgumentException, "bad argument");
}

// The dump under the allocation counter (LD_PRELOAD), while four threads churn malloc.
void ZVZSignalTestAllocationFree() {
    using Begin = void (*)();
    using End = long (*)();
    // These functions exist only when the child runs with the counter library in LD_PRELOAD.
    // Without them the scenario fails its assertion.
    auto begin = reinterpret_cast<Begin>(dlsym(RTLD_DEFAULT, "zvz_allocation_counter_begin"));
    auto end = reinterpret_cast<End>(dlsym(RTLD_DEFAULT, "zvz_allocation_counter_end"));
    ASSERT_TRUE(begin && end) << "run with the allocation counter preloaded";
    ZVZSignalTestArmHandlersOnly();
    std::atomic<bool> stop{false};
    std::atomic<long> churned{0};
    std::vector<std::thread> churners;
    for (int i = 0; i < 4; ++i) {
        churners.emplace_back([&] {
            // Each churner locks a mutex of its own and builds and frees sixteen 100-byte strings
            // per loop, keeping malloc and locks busy on other threads during the dump.
            std::mutex own;
            while (!stop.load()) {
                std::lock_guard<std::mutex> lock(own);  // locks of their own too
                std::vector<std::string> garbage(16, std::string(100, 'x'));
                churned.fetch_add(long(garbage.size()));
            }
        });
    }
    while (churned.load() < 1000) std::this_thread::yield();
    ZVZFile file;
    ASSERT_TRUE(ZVZFileInitWithPathMode(&file, gZVZSignalTestPaths[0].c_str(), true, false));
    // Only the dump is counted, since the file is opened before begin() and closed after end().
    // ZVZHandler is called directly with no user context, so this thread's registers come from its
    // own snapshot; the parent expects a count of 0.
    begin();
    ZVZHandler(&file, crashrt::ThreadCapture::currentTid(), nullptr);
    long calls = end();
    ZVZFileClose(&file);
    stop.store(true);
    for (auto& churner : churners) churner.join();
    ZVZSignalTestWriteFile("allocations", std::to_string(calls));
}

// Scenarios that arm only the handlers run from the early returns. All others arm the full
// reporter and then run the branch whose name matches. One that does not end the process falls
// through and leaves "survived", which the parent checks is absent.
void ZVZSignalTestRunScenario(const std::string& scenario) {
    if (scenario == "allocation-free") return ZVZSignalTestAllocationFree();
    if (scenario == "three-of-five") return ZVZSignalTestThreeOfFive();
    if (scenario == "earlier-handler") return ZVZSignalTestEarlierHandlerScenario();
    if (scenario == "earlier-handler-raise") return ZVZSignalTestEarlierHandlerSentSignal();
    if (scenario == "second-crash") return ZVZSignalTestSecondCrash();
    ZVZSignalTestArmFully();
    if (scenario == "no-information" || scenario == "low-information") {
        // The handler as a caller without signal information would enter it: none at all,
        // or a pointer too low to be one.
        ZVZSignalTestArmHandlersOnly();
        // A pointer below 4096 counts as no information, the same as null.
        siginfo_t* info =
            scenario == "no-information" ? nullptr : reinterpret_cast<siginfo_t*>(uintptr_t(16));
        // Called directly, the handler records without info and then, having no info to resend,
        // uses raise(), so SIGABRT still ends the child.
        ZVZSignalHandler(SIGABRT, info, nullptr);
    }
    if (scenario == "null-write") ZVZSignalTestNullWrite();
    if (scenario == "sigbus") ZVZSignalTestSigbus();
    if (scenario == "divide") ZVZSignalTestDivide();
    if (scenario == "ud2") __builtin_trap();
#if defined(__x86_64__)
    // int3 and brk are traps, over once delivered and not re-run on return, so the handler must
    // send SIGTRAP again itself.
    if (scenario == "int3") asm volatile("int3");
#else
    if (scenario == "int3") asm volatile("brk #0");
#endif
    // abort, assert and raise send their signal to the calling thread. The test expects si_code
    // SI_TKILL for these, and "ABORT" as code_name only for SIGABRT.
    if (scenario == "abort") abort();
    if (scenario == "assert") ZVZSignalTestFailAssertion(scenario.c_str());
    if (scenario == "raise-sigsys") raise(SIGSYS);
    // Overflow on the main thread: the handler can run only on the alternate stack installed at
    // arming.
    if (scenario == "overflow-main") ZVZSignalTestRecurse(0);
    if (scenario == "overflow-worker") {
        // Work of a dispatch queue: its thread has a signal stack of its own.
        dispatch::Queue::serial("zvz.overflow").async([] { ZVZSignalTestRecurse(0); });
        // The main thread just waits. The overflow on the queue's thread ends the process, and the
        // test expects that thread labelled with the queue's name.
        for (;;) pause();
    }
    if (scenario == "overflow-own-thread") {
        std::thread([] {
            // A plain std::thread has no alternate stack unless it installs one, and an
            // overflowing thread's handler needs one to run on.
            crashrt::AlternateStack::installOnCurrentThread();
            ZVZSignalTestRecurse(0);
        }).join();
    }
    // Each throw dies on its own thread. The parent reads exception.zvzrecord for the type and the
    // hex-encoded name and reason, and expects the same terminate message in both records.
    if (scenario == "throw-cstring") ZVZSignalTestThrowUncaught([] { throw "x"; });
    if (scenario == "throw-string") ZVZSignalTestThrowUncaught([] { throw std::string("x"); });
    if (scenario == "throw-runtime") ZVZSignalTestThrowUncaught([] { throw std::runtime_error("x"); });
    if (scenario == "throw-int") ZVZSignalTestThrowUncaught([] { throw 42; });
    if (scenario == "throw-fnd") {
        // Writes the thrower's address in decimal so the parent can check that the first recorded
        // frame lies within 4096 bytes after it.
        ZVZSignalTestWriteFile("thrower",
                               std::to_string(reinterpret_cast<uintptr_t>(&ZVZSignalTestThrowFnd)));
        ZVZSignalTestThrowUncaught([] { ZVZSignalTestThrowFnd(); });
    }
    // Prints "ready" and waits. The parent then stops the child with SIGSEGV from outside: a sent
    // signal, not a fault.
    if (scenario == "outside-kill") {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    ZVZSignalTestWriteFile("survived", scenario);
}

// Runs only as a child started as a second process with a scratch directory; in a plain test run
// it skips.
TEST(ZVZSignalChild, Run) {
    if (!ruzoduve_test::isSecondProcess() || ZVZSignalTestDir().empty())
        GTEST_SKIP() << "runs in a crashing child";
    ZVZSignalTestRunScenario(std::getenv("ZVZ_CRASH_SCENARIO"));
}

// ---------------------------------------------------------------- the reading parent

struct ZVZSignalTestRecord {
    fnd::Array lines;
    // Each line of the record is one dictionary. section returns the value under name from the
    // occurrence-th line that holds it (0 for the first), and count tells how many lines hold it,
    // which catches a section written twice.
    const fnd::Value* section(const char* name, int occurrence = 0) const {
        for (const auto& line : lines)
            if (const fnd::Value* value = line.dictionary().find(name))
                if (occurrence-- == 0) return value;
        return nullptr;
    }
    int count(const char* name) const {
        int n = 0;
        for (const auto& line : lines) n += line.dictionary().contains(name) ? 1 : 0;
        return n;
    }
};

class ZVZSignalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The parent side only: a child started from this binary skips here. Under
        // ThreadSanitizer, which defers signals, the test skips too; otherwise each test gets its
        // own scratch directory.
        if (ruzoduve_test::isSecondProcess()) GTEST_SKIP();
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
        GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points";
#endif
#endif
        dir_ = zvz_test::makeScratchDirectory("signal");
    }
    std::vector<std::string> childEnvironment(const std::string& scenario) const {
        std::vector<std::string> env{"ZVZ_CRASH_DIR=" + dir_.string(), "ZVZ_CRASH_SCENARIO=" + scenario};
        // The sanitizers' own fatal-signal handling would take the signals first.
        std::string asan =
            "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0:"
            "handle_sigtrap=0:allow_user_segv_handler=1:detect_leaks=0";
        // Keeps any options the parent was run with and appends these after them.
        if (const char* existing = std::getenv("ASAN_OPTIONS")) asan = std::string(existing) + ":" + asan;
        env.push_back("ASAN_OPTIONS=" + asan);
        return env;
    }
    // The child's end: 128 + signal when a signal ended it.
    int runChild(const std::string& scenario, const std::vector<std::string>& extraEnvironment = {}) {
        auto env = childEnvironment(scenario);
        env.push_back("LK_SECOND_PROCESS=1");
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        // preload_ is set only by the allocation test, to load the counter library into the child.
        if (!preload_.empty()) env.push_back(preload_);
        // Besides the variables built above, only these four are copied from the parent's
        // environment into the list.
        for (const char* name : {"HOME", "PATH", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        lktest::ChildProcess child;
        if (!child.start({"/proc/self/exe", "--gtest_filter=ZVZSignalChild.Run"}, env, 1)) return -1;
        // For outside-kill, the parent waits for the child's "ready" line, then stops the child
        // with SIGSEGV and returns how it ended.
        if (scenario == "outside-kill") {
            if (child.waitFor("ready", 30).empty()) return -1;
            return child.stop(SIGSEGV, 30);
        }
        return child.waitExit(60);
    }
    ZVZSignalTestRecord record() const {
        ZVZSignalTestRecord r;
        // A missing or unreadable record leaves lines empty, so every section lookup returns null
        // and the caller's ASSERT reports it.
        if (auto lines = ZVZFileReadSections((dir_ / kZVZSignalFile).c_str(), false)) r.lines = *lines;
        return r;
    }
    std::filesystem::path dir_;
    std::string preload_;
};

// A complete dump: every section, one "crashed" thread, per-thread arrays that agree.
void ZVZSignalTestExpectCompleteDump(const ZVZSignalTestRecord& r) {
    // threads, thread_names and dispatch_queue_names are parallel arrays, one entry per thread at
    // the same index, so their counts must match. Exactly one thread is marked crashed, and each
    // has a pc.
    const fnd::Value* threads = r.section("threads");
    const fnd::Value* names = r.section("thread_names");
    const fnd::Value* labels = r.section("dispatch_queue_names");
    ASSERT_TRUE(threads && names && labels);
    EXPECT_GE(threads->count(), 1u);
    EXPECT_EQ(threads->count(), names->count());
    EXPECT_EQ(threads->count(), labels->count());
    int crashed = 0;
    for (size_t i = 0; i < threads->count(); ++i) {
        crashed += (*threads)[i]["crashed"].boolValue() ? 1 : 0;
        EXPECT_TRUE((*threads)[i]["registers"].dictionary().contains("pc"));
    }
    EXPECT_EQ(crashed, 1);
    const fnd::Value* runtime = r.section("runtime");
    ASSERT_TRUE(runtime);
    // The runtime section must have an empty objc_selector and a crash_info_entries array however
    // many messages there are.
    EXPECT_EQ((*runtime)["objc_selector"].string(), "");
    EXPECT_TRUE((*runtime)["crash_info_entries"].isArray());
    const fnd::Value* stats = r.section("process_stats");
    ASSERT_TRUE(stats);
    // Non-zero figures show that the process and storage queries produced values.
    EXPECT_GT((*stats)["resident"].unsignedValue(), 0u);
    EXPECT_GT((*stats)["free_mem"].unsignedValue(), 0u);
    const fnd::Value* storage = r.section("storage");
    ASSERT_TRUE(storage);
    EXPECT_GT((*storage)["total"].unsignedValue(), 0u);
}

// The messages of the dump's "runtime" section, decoded from their hex.
std::vector<std::string> ZVZSignalTestCrashMessages(const ZVZSignalTestRecord& r) {
    std::vector<std::string> messages;
    const fnd::Value* runtime = r.section("runtime");
    if (!runtime) return messages;
    for (const auto& entry : (*runtime)["crash_info_entries"].array()) {
        const std::string& hex = entry.string();
        std::string text;
        // Each byte is two hex digits, for example "78" becomes "x"; an odd trailing digit is
        // dropped by the i + 1 bound.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) text += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        messages.push_back(text);
    }
    return messages;
}

struct ZVZSignalTestCase {
    const char* scenario;
    int signal;
    const char* name;
    // Only the SIGABRT cases expect the code name "ABORT"; for every other signal code_name must
    // be null.
    bool hasCodeName;
};

// Each scenario runs in a fresh child and directory. The child must end by the signal itself (128
// + signal, as runChild reports it), leaving exactly one signal section, a complete dump, the
// crashed marker and no "survived" file.
TEST_F(ZVZSignalTest, EachFatalSignalIsRecordedWithTheWholeProcessAndEndsTheChildByIt) {
    const ZVZSignalTestCase cases[] = {
        {"null-write", SIGSEGV, "SIGSEGV", false},
        {"sigbus", SIGBUS, "SIGBUS", false},
        {"divide", SIGFPE, "SIGFPE", false},
        {"ud2", SIGILL, "SIGILL", false},
        {"int3", SIGTRAP, "SIGTRAP", false},
        {"abort", SIGABRT, "SIGABRT", true},
        {"assert", SIGABRT, "SIGABRT", true},
        {"raise-sigsys", SIGSYS, "SIGSYS", false},
        {"outside-kill", SIGSEGV, "SIGSEGV", false},
        {"overflow-main", SIGSEGV, "SIGSEGV", false},
        {"overflow-worker", SIGSEGV, "SIGSEGV", false},
        {"overflow-own-thread", SIGSEGV, "SIGSEGV", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        dir_ = zvz_test::makeScratchDirectory("signal");
        EXPECT_EQ(runChild(c.scenario), 128 + c.signal);
        auto r = record();
        const fnd::Value* signal = r.section("signal");
        // On failure, the child's internal log is printed to show why no record was written.
        ASSERT_TRUE(signal) << zvz_test::readFile(dir_ / kZVZInternalLogFile);
        EXPECT_EQ((*signal)["number"].integerValue(), c.signal);
        EXPECT_EQ((*signal)["name"].string(), c.name);
        if (c.hasCodeName)
            EXPECT_EQ((*signal)["code_name"].string(), "ABORT");
        else
            EXPECT_TRUE((*signal)["code_name"].isNull());
        EXPECT_TRUE((*signal)["time"].isInteger());
        EXPECT_EQ(r.count("signal"), 1);
        ZVZSignalTestExpectCompleteDump(r);
        const std::string scenario = c.scenario;
        const std::string text = zvz_test::readFile(dir_ / kZVZSignalFile);
        // "code" and "errno" are unsigned: a sent signal's negative code is written as its
        // 64-bit two's complement, never with a minus sign.
        EXPECT_EQ(text.find("\"code\":-"), std::string::npos) << text.substr(0, 200);
        EXPECT_EQ(text.find("\"errno\":-"), std::string::npos) << text.substr(0, 200);
        // These three are sent by the process itself, so their code is SI_TKILL, which is
        // negative.
        if (scenario == "abort" || scenario == "assert" || scenario == "raise-sigsys") {
            EXPECT_EQ((*signal)["code"].unsignedValue(), uint64_t(int64_t(SI_TKILL)));
            EXPECT_NE(text.find("\"code\":" + std::to_string(uint64_t(int64_t(SI_TKILL)))), std::string::npos);
        }
        const auto messages = ZVZSignalTestCrashMessages(r);
        if (scenario == "assert") {
            // The C library's own words, with the identifier in them blanked.
            ASSERT_EQ(messages.size(), 1u);
            // Matched as fragments, so the file name and line number the C library also prints do
            // not matter.
            EXPECT_NE(messages[0].find("ZVZSignalTestFailAssertion("), std::string::npos) << messages[0];
            EXPECT_NE(messages[0].find("): Assertion `ZVZSignalTestOpaque("), std::string::npos) << messages[0];
            EXPECT_NE(messages[0].find("(********-****-****-****-************) must be gone\"' failed."),
                      std::string::npos)
                << messages[0];
        } else {
            // A bare abort() and every fault leave no message.
            EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages[0]);
        }
        EXPECT_TRUE(std::filesystem::exists(dir_ / kZVZCrashedMarkerFile));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "survived"));
        if (std::string(c.scenario) == "overflow-worker") {
            // The crashed thread is named by the queue whose work overflowed.
            const fnd::Value* threads = r.section("threads");
            const fnd::Value* labels = r.section("dispatch_queue_names");
            ASSERT_TRUE(threads && labels);
            for (size_t i = 0; i < threads->count(); ++i) {
                if ((*threads)[i]["crashed"].boolValue()) {
                    EXPECT_EQ((*labels)[i].string(), "zvz.overflow");
                }
            }
        }
    }
}

// Expects the threads listed as zvz-t1 to zvz-t5 with their names and labels at the same index. On
// x86-64, the crashed thread's r15 and rax are those its faulting code set, and its first frame is
// its pc.
TEST_F(ZVZSignalTest, CrashOnThreadThreeOfFiveRecordsAllFiveAndOnlyThatOneCrashed) {
    EXPECT_EQ(runChild("three-of-five"), 128 + SIGSEGV);
    auto r = record();
    ZVZSignalTestExpectCompleteDump(r);
    const fnd::Value* threads = r.section("threads");
    const fnd::Value* names = r.section("thread_names");
    const fnd::Value* labels = r.section("dispatch_queue_names");
    ASSERT_TRUE(threads && names && labels);
    ASSERT_EQ(threads->count(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        std::string expectedName = "zvz-t" + std::to_string(i + 1);
        EXPECT_EQ((*names)[i].string(), expectedName);
        EXPECT_EQ((*labels)[i].string(), "label.t" + std::to_string(i + 1));
        const fnd::Value& thread = (*threads)[i];
        EXPECT_EQ(thread["crashed"].boolValue(), i == 2) << expectedName;
        // Every thread was stopped and read: blocked, spinning or crashed alike.
        EXPECT_NE(thread["registers"]["pc"].unsignedValue(), 0u) << expectedName;
        // A zero pc or sp would mean a thread did not answer the stop request and was recorded
        // with a zero context.
        EXPECT_NE(thread["registers"]["sp"].unsignedValue(), 0u) << expectedName;
        EXPECT_GE(thread["stacktrace"].count(), 1u) << expectedName;
    }
#if defined(__x86_64__)
    const fnd::Value& registers = (*threads)[2]["registers"];
    EXPECT_EQ(registers["r15"].unsignedValue(), 0xc0ffee1234u);
    EXPECT_EQ(registers["rax"].unsignedValue(), 0u);
    EXPECT_EQ((*threads)[2]["stacktrace"][0].unsignedValue(), registers["pc"].unsignedValue());
#endif
}

// The earlier SIGSEGV handler must see the real fault's arguments exactly once and find SIGBUS
// ignored again. That shows the saved actions were put back before the fault ran again.
TEST_F(ZVZSignalTest, AnEarlierHandlerRunsOnceWithTheSignalsArgumentsAndIgnoreIsRestoredNotRun) {
    EXPECT_EQ(runChild("earlier-handler"), 128 + SIGSEGV);
    std::string calls = zvz_test::readFile(dir_ / "earlier");
    // One call: SIGSEGV, SEGV_MAPERR, the faulting address 16, and SIGBUS back to "ignore".
    EXPECT_EQ(calls, "11 1 16 1\n");
    auto r = record();
    const fnd::Value* signal = r.section("signal");
    ASSERT_TRUE(signal);
    // The record's own address agrees with what the earlier handler saw.
    EXPECT_EQ((*signal)["address"].unsignedValue(), 16u);
    ZVZSignalTestExpectCompleteDump(r);
}

// Without signal information the "signal" section holds only what the handler knows by
// itself, "errno" and "time"; the dump follows, and the signal still ends the process.
TEST_F(ZVZSignalTest, ASignalWithoutInformationRecordsOnlyErrnoAndTime) {
    // This test keeps one directory for both scenarios, so the previous record is removed first
    // and cannot be read in place of the new one.
    for (const char* scenario : {"no-information", "low-information"}) {
        SCOPED_TRACE(scenario);
        std::filesystem::remove(dir_ / kZVZSignalFile);
        EXPECT_EQ(runChild(scenario), 128 + SIGABRT);
        auto r = record();
        const fnd::Value* signal = r.section("signal");
        ASSERT_TRUE(signal);
        std::vector<std::string> keys;
        // Sorted, the keys must be exactly errno and time, so no number, code, address or names
        // were written without information.
        for (const auto& [key, value] : signal->dictionary()) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"errno", "time"}));
        EXPECT_GT((*signal)["time"].unsignedValue(), 1'700'000'000u);
        EXPECT_TRUE(r.section("threads"));
    }
}

TEST_F(ZVZSignalTest, ARaisedSignalReachesTheEarlierHandlerOnceWithItsOwnInformation) {
    // Exit 7 comes from the child itself after raise() returned, so the process carried on. The
    // single signal section shows the crash was still recorded.
    EXPECT_EQ(runChild("earlier-handler-raise"), 7);
    // SIGSEGV, SI_TKILL (raise), sent by this process.
    EXPECT_EQ(zvz_test::readFile(dir_ / "earlier"), "11 " + std::to_string(SI_TKILL) + " 1\n");
    auto r = record();
    EXPECT_EQ(r.count("signal"), 1);
    ZVZSignalTestExpectCompleteDump(r);
}

TEST_F(ZVZSignalTest, ASecondCrashDuringTheDumpLeavesOneCompleteRecord) {
    // The second thread must get to crash before the first dump ends, which a busy machine
    // may not give it time for: the child runs again (a few times at most) until the log shows
    // the second crash was turned away while the first was being written.
    const auto turnedAway = [&] {
        return zvz_test::readFile(dir_ / kZVZInternalLogFile).find("crash has already occurred") !=
               std::string::npos;
    };
    // Each attempt clears the record and the log, so turnedAway and the counts below see only that
    // attempt's files.
    for (int attempt = 0; attempt < 10 && !turnedAway(); ++attempt) {
        std::filesystem::remove(dir_ / kZVZSignalFile);
        std::filesystem::remove(dir_ / kZVZInternalLogFile);
        EXPECT_EQ(runChild("second-crash"), 128 + SIGSEGV);
    }
    ASSERT_TRUE(turnedAway()) << "the second crash never came during the dump";
    auto r = record();
    // One of each section: the second fault wrote nothing into the record, though it came while
    // the dump was running.
    EXPECT_EQ(r.count("signal"), 1);
    EXPECT_EQ(r.count("threads"), 1);
    EXPECT_EQ(r.count("storage"), 1);
    ZVZSignalTestExpectCompleteDump(r);
}

// Lowercase two-digit hex of each byte, the form in which the exception record stores names and
// reasons; for example "x" becomes "78".
std::string ZVZSignalTestHex(const std::string& text) {
    std::string hex;
    char pair[3];
    for (unsigned char c : text) {
        std::snprintf(pair, sizeof(pair), "%02x", c);
        hex += pair;
    }
    return hex;
}

// The exception record holds the type, the hex name and reason, and a complete dump. The signal
// record from the abort that follows has code_name ABORT. Both records must hold the same
// terminate message.
TEST_F(ZVZSignalTest, AnUncaughtExceptionIsRecordedWithTheDumpAndThenItsAbort) {
    struct Case {
        const char* scenario;
        const char* type;
        const char* name;
        const char* reason;
        const char* message;
    };
    const Case cases[] = {
        {"throw-cstring", "c++", "const char *", "x", "terminating due to uncaught exception of type const char *: x"},
        {"throw-string", "c++", "std::string", "x", "terminating due to uncaught exception of type std::string: x"},
        {"throw-runtime", "c++", "std::runtime_error", "x",
         "terminating due to uncaught exception of type std::runtime_error: x"},
        {"throw-int", "c++", "int", "", "terminating due to uncaught exception of type int"},
        {"throw-fnd", "objective-c", "NSInvalidArgumentException", "bad argument",
         "*** Terminating app due to uncaught exception 'NSInvalidArgumentException', reason: 'bad argument'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        dir_ = zvz_test::makeScratchDirectory("signal");
        EXPECT_EQ(runChild(c.scenario), 128 + SIGABRT);
        ZVZSignalTestRecord exception;
        if (auto lines = ZVZFileReadSections((dir_ / kZVZExceptionFile).c_str(), false))
            exception.lines = *lines;
        const fnd::Value* section = exception.section("exception");
        ASSERT_TRUE(section) << zvz_test::readFile(dir_ / kZVZInternalLogFile);
        EXPECT_EQ((*section)["type"].string(), c.type);
        EXPECT_EQ((*section)["name"].string(), ZVZSignalTestHex(c.name));
        EXPECT_EQ((*section)["reason"].string(), ZVZSignalTestHex(c.reason));
        ZVZSignalTestExpectCompleteDump(exception);
        if (std::string(c.type) == "objective-c") {
            // The throw site's return addresses: the first is inside the throwing function.
            const fnd::Value& frames = (*section)["frames"];
            ASSERT_GE(frames.count(), 2u);
            uintptr_t thrower = std::stoull(zvz_test::readFile(dir_ / "thrower"));
            EXPECT_GT(frames[0]["pc"].unsignedValue(), thrower);
            EXPECT_LT(frames[0]["pc"].unsignedValue(), thrower + 4096);
            EXPECT_EQ(frames[0]["line"].unsignedValue(), 0u);
        } else {
            // The other exception types carry no frames key at all.
            EXPECT_FALSE((*section).dictionary().contains("frames"));
        }
        auto r = record();
        const fnd::Value* signal = r.section("signal");
        ASSERT_TRUE(signal);
        EXPECT_EQ((*signal)["code_name"].string(), "ABORT");
        // Both records of the crash carry the exception's message.
        EXPECT_EQ(ZVZSignalTestCrashMessages(exception), std::vector<std::string>{c.message});
        EXPECT_EQ(ZVZSignalTestCrashMessages(r), std::vector<std::string>{c.message});
    }
}

// The child runs with the allocation counter preloaded and exits 0 after its direct dump. The
// counter must report no allocation calls during the dump, and the threads section must list at
// least the main thread and the four churners.
TEST_F(ZVZSignalTest, TheDumpNeitherAllocatesNorLocksWhileOtherThreadsChurnTheAllocator) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers own the allocator";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizers own the allocator";
#endif
#endif
    // The counter library is found in the tests directory next to the directory holding this
    // binary.
    auto counter = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tests" /
                   "zvz-allocation-counter.so";
    ASSERT_TRUE(std::filesystem::exists(counter)) << counter;
    preload_ = "LD_PRELOAD=" + counter.string();
    EXPECT_EQ(runChild("allocation-free"), 0);
    EXPECT_EQ(zvz_test::readFile(dir_ / "allocations"), "0");
    auto r = record();
    EXPECT_EQ(r.count("threads"), 1);
    EXPECT_GE(r.section("threads")->count(), 5u);
}

// Names follow this system's signal numbers: an unhandled number such as SIGKILL gives "UNKNOWN",
// SIGABRT has the code name "ABORT", and SIGSEGV's code name is null.
TEST(ZVZSignalTables, NamesFollowTheSignalNumbersOfThisSystem) {
    EXPECT_STREQ(crashrt::signalName(SIGBUS), "SIGBUS");
    EXPECT_STREQ(crashrt::signalName(SIGSYS), "SIGSYS");
    EXPECT_STREQ(crashrt::signalName(SIGKILL), "UNKNOWN");
    EXPECT_STREQ(crashrt::signalCodeName(SIGABRT), "ABORT");
    EXPECT_EQ(crashrt::signalCodeName(SIGSEGV), nullptr);
}

}  // namespace
