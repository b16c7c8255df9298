// Crashes in a child test process (this same program, started again) built as the project
// builds (-O2, no frame pointers): the parent compares each crashed stack in
// "signal.zvzrecord" with backtrace() taken just before the fault, and reads the child's
// "binary_images.zvzrecord".
#include <dlfcn.h>
#include <execinfo.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/ElfImage.h"
#include "platform/crash/ImageTracker.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/crash/unwind/ZVZBinaryImage.h"
#include "ruzoduve/utilities/SecondProcessTestSupport.h"

namespace {

// The fixture library that the library and images scenarios open, and that the images test copies
// into the framework folder.
const char* const kZVZUnwindCrashTestLibrary = LK_BINARY_DIR "/fixtures/unwind/libzvz-unwind-test.so";

// ---------------------------------------------------------------- the crashing child

std::string ZVZUnwindCrashTestDir() {
    // The parent passes the scratch directory in ZVZ_UNWIND_DIR; an empty result means this
    // process is not a crash child.
    const char* dir = std::getenv("ZVZ_UNWIND_DIR");
    return dir ? dir : "";
}

// Storing to and reloading from a volatile static hides the value from the optimizer. A constant 0
// stays an unknown pointer, and the call's result cannot be folded away, which keeps callers from
// turning their last call into a tail call.
__attribute__((noinline)) uintptr_t ZVZUnwindCrashTestOpaque(uintptr_t value) {
    static volatile uintptr_t sink;
    sink = value;
    return sink;
}

// backtrace() of the caller, one hex address a line, into <dir>/<name>.
__attribute__((noinline)) void ZVZUnwindCrashTestRecordBacktrace(const char* name) {
    // backtrace() fills at most 512 entries, innermost first; deeper stacks lose their outermost
    // frames.
    void* frames[512];
    int count = backtrace(frames, 512);
    // Frames before this function's own (a sanitizer's wrapper of backtrace()) are dropped:
    // frame 0 of the file is the return address into this function.
    const auto self = reinterpret_cast<uintptr_t>(&ZVZUnwindCrashTestRecordBacktrace);
    // Scans at most the first four entries for a return address within 1024 bytes past this
    // function's start, for example frames[1] when an interceptor owns frames[0]. If none matches,
    // every frame is kept from index 0.
    int first = 0;
    for (int i = 0; i < count && i < 4; ++i) {
        auto address = reinterpret_cast<uintptr_t>(frames[i]);
        if (address > self && address - self < 1024) {
            first = i;
            break;
        }
    }
    std::string text;
    for (int i = first; i < count; ++i) {
        char line[32];
        // Lowercase hex without a prefix, the form ZVZUnwindCrashTestReadAddresses parses in base
        // 16.
        std::snprintf(line, sizeof(line), "%lx\n", reinterpret_cast<unsigned long>(frames[i]));
        text += line;
    }
    // The temporary stream is flushed and closed at the end of this statement, before the caller
    // goes on to fault.
    std::ofstream(ZVZUnwindCrashTestDir() + "/" + name) << text;
}

// Writes through a pointer the compiler cannot prove null, so the store is kept and raises
// SIGSEGV.
__attribute__((noinline)) void ZVZUnwindCrashTestFault() {
    *reinterpret_cast<volatile int*>(ZVZUnwindCrashTestOpaque(0)) = 1;
}

// Starts the crash context with the scratch directory as both root paths and waits until it
// reports initialized.
void ZVZUnwindCrashTestArm() {
    ZVZContextInitData data;
    data.rootPath = ZVZUnwindCrashTestDir();
    data.previouslyCrashedFileRootPath = ZVZUnwindCrashTestDir();
    data.sessionId = "session";
    ASSERT_TRUE(ZVZContextInitializeWithData(data));
    ASSERT_TRUE(zvz_test::waitUntilContextInitialized());
    // An empty block run synchronously returns only after the blocks queued before it. The image
    // work queued during start-up has therefore run before the scenario crashes.
    ZVZContextBinaryImagesQueue().sync([] {});
}

// A crash at the earliest moment after start-up on a loaded machine: the binary-image
// queue has not recorded a single image yet (it is held for good), and the start-up's
// completion runs a second late (virtual time). The crash comes as soon as start-up
// returns, so every frame is found through the loader's list.
void ZVZUnwindCrashTestArmAtStartUp() {
    static dispatch::VirtualClock clock;
    dispatch::Semaphore held;
    // The hook runs at named start-up steps. The lambda keeps its own copy of held, which no code
    // here ever signals.
    ZVZContextSetInitializationStepHookForTesting([held](const char* step) {
        // Parks the binary-images queue behind a block that waits on held, so image work queued
        // after it cannot run.
        if (std::strcmp(step, "binary-images") == 0)
            ZVZContextBinaryImagesQueue().async([held] { held.wait(); });
        // A fresh semaphore that nothing signals, so the wait runs to its 1.0 timeout and delays
        // the initialized step.
        if (std::strcmp(step, "initialized") == 0) dispatch::Semaphore().wait(1.0);
    });
    ZVZContextInitData data;
    data.rootPath = ZVZUnwindCrashTestDir();
    data.previouslyCrashedFileRootPath = ZVZUnwindCrashTestDir();
    data.sessionId = "session";
    ASSERT_TRUE(ZVZContextInitializeWithData(data));
}

// f3 <- f2 <- f1: each adds to its callee's result, so no call is a tail call.
__attribute__((noinline)) int ZVZUnwindCrashTestF3(int value) {
    // Recorded before the faulting store, so the expected file's frame 1 lies in this function a
    // few bytes before the fault.
    ZVZUnwindCrashTestRecordBacktrace("expected");
    *reinterpret_cast<volatile int*>(ZVZUnwindCrashTestOpaque(0)) = value;
    return int(ZVZUnwindCrashTestOpaque(uintptr_t(value)));
}
// Each level adds the opaque helper's result after its call returns, so the call to the next level
// stays a real frame.
__attribute__((noinline)) int ZVZUnwindCrashTestF2(int value) {
    return ZVZUnwindCrashTestF3(value + 1) + int(ZVZUnwindCrashTestOpaque(2));
}
__attribute__((noinline)) int ZVZUnwindCrashTestF1(int value) {
    return ZVZUnwindCrashTestF2(value + 1) + int(ZVZUnwindCrashTestOpaque(1));
}

// As a qsort comparator, its callers include the C library's sorting frames. Only the first
// comparison records and faults.
int ZVZUnwindCrashTestCompare(const void* a, const void* b) {
    static bool recorded = false;
    if (!recorded) {
        recorded = true;
        ZVZUnwindCrashTestRecordBacktrace("expected");
        ZVZUnwindCrashTestFault();
    }
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

__attribute__((noinline)) int ZVZUnwindCrashTestSort() {
    int values[64];
    // (i * 37) % 64 is a permutation of 0 to 63 because 37 and 64 share no factor, so qsort has
    // comparisons to make.
    for (int i = 0; i < 64; ++i) values[i] = (i * 37) % 64;
    qsort(values, 64, sizeof(int), ZVZUnwindCrashTestCompare);
    return values[int(ZVZUnwindCrashTestOpaque(3))];
}

// Installed without SA_ONSTACK, so it runs on the thread's own stack, and the crashed walk has to
// cross the signal frame back into ZVZUnwindCrashTestRaise.
void ZVZUnwindCrashTestSignalHandler(int) {
    ZVZUnwindCrashTestRecordBacktrace("expected");
    ZVZUnwindCrashTestFault();
    ZVZUnwindCrashTestOpaque(7);  // keeps the fault a call, not a tail call
}

__attribute__((noinline)) int ZVZUnwindCrashTestRaise() {
    struct sigaction action {};
    action.sa_handler = ZVZUnwindCrashTestSignalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    // raise sends SIGUSR2 to the calling thread, and the handler runs, recording and faulting,
    // before raise returns.
    raise(SIGUSR2);
    return int(ZVZUnwindCrashTestOpaque(4));
}

// Each level adds to its recursive call's result, so all 5000 levels keep frames with the same
// return address. The walker folds them into a repeat count.
__attribute__((noinline)) int ZVZUnwindCrashTestRecurse(int depth) {
    if (depth == 0) {
        ZVZUnwindCrashTestFault();
        return 0;
    }
    return ZVZUnwindCrashTestRecurse(depth - 1) + int(ZVZUnwindCrashTestOpaque(uintptr_t(depth)));
}

__attribute__((noinline)) int ZVZUnwindCrashTestStartRecursion() {
    // Recorded from the recursion's caller, so the parent checks only that the crashed stack ends
    // with this function's callers.
    ZVZUnwindCrashTestRecordBacktrace("expected");
    return ZVZUnwindCrashTestRecurse(5000) + int(ZVZUnwindCrashTestOpaque(5));
}

// Workers increment this once started; the main thread waits for 20 before checking their states.
std::atomic<int> gZVZUnwindCrashTestReady{0};
int gZVZUnwindCrashTestPipe[2];

// Only worker 0 records, but every worker takes the same path from its thread start, so one file
// serves as the expected stack for each.
__attribute__((noinline)) void ZVZUnwindCrashTestWorker(int index) {
    if (index == 0) ZVZUnwindCrashTestRecordBacktrace("worker");
    ++gZVZUnwindCrashTestReady;
    char byte;
    // read returns 0 only at end of file. No code here writes to or closes the pipe, so each
    // worker stays blocked in read until the process dies.
    while (read(gZVZUnwindCrashTestPipe[0], &byte, 1) != 0) {
    }
    ZVZUnwindCrashTestOpaque(uintptr_t(index));
}

__attribute__((noinline)) void ZVZUnwindCrashTestTwentyThreads() {
    ASSERT_EQ(pipe(gZVZUnwindCrashTestPipe), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) threads.emplace_back(ZVZUnwindCrashTestWorker, i);
    while (gZVZUnwindCrashTestReady.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Wait until every worker sleeps in read(): its state in /proc turns to 'S'.
    for (int round = 0; round < 2000; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int sleeping = 0;
        std::string tasks = "/proc/self/task";
        for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // In a stat line the state letter sits two characters after the last ')'. rfind is
            // used because the command name in the parentheses may itself contain ')'.
            size_t close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') ++sleeping;
        }
        // Gives up after 2000 rounds of about 1 ms and crashes anyway.
        if (sleeping >= 20) break;
    }
    // The main thread faults, so it is the crashed thread and the 20 workers are recorded beside
    // it.
    ZVZUnwindCrashTestFault();
    for (auto& thread : threads) thread.join();
}

// Called back from inside the library, so expected's frame 1 is in this callback and frame 2 is in
// the library.
void ZVZUnwindCrashTestLibraryCallback() {
    ZVZUnwindCrashTestRecordBacktrace("expected");
}

__attribute__((noinline)) int ZVZUnwindCrashTestLibrary() {
    // Opened behind the tracker's back: no check runs before the crash.
    void* library = dlopen(kZVZUnwindCrashTestLibrary, RTLD_NOW);
    EXPECT_NE(library, nullptr) << dlerror();
    if (!library) return 0;
    using Crash = int (*)(void (*)(), volatile int*);
    auto crash = reinterpret_cast<Crash>(dlsym(library, "zvz_unwind_library_crash"));
    // The pointer handed to the library is null, produced by the opaque helper. The result is
    // added to, so the library call is not a tail call.
    return crash(ZVZUnwindCrashTestLibraryCallback,
                 reinterpret_cast<volatile int*>(ZVZUnwindCrashTestOpaque(0))) +
           int(ZVZUnwindCrashTestOpaque(6));
}

// Counts the slots whose base equals base: a nonzero size counts as live, and a zero size is added
// to dead.
int ZVZUnwindCrashTestLiveSlots(uintptr_t base, int* dead) {
    int live = 0;
    *dead = 0;
    for (auto& slot : gZVZWritableContext.load()->binaryImage.nodes) {
        if (slot.baseAddress.load() != base) continue;
        (slot.size.load() ? live : *dead) += 1;
    }
    return live;
}

// dlopen/dlclose through the platform: load and unload lines, lookups that fail after the
// unload, a new slot for the reload.
void ZVZUnwindCrashTestImages() {
    auto& tracker = crashrt::ImageTracker::shared();
    // Opened through ImageTracker, and the queue is drained before the image is looked up.
    void* library = crashrt::ImageTracker::openSharedObject(kZVZUnwindCrashTestLibrary, RTLD_NOW);
    ASSERT_NE(library, nullptr);
    uintptr_t function = reinterpret_cast<uintptr_t>(dlsym(library, "zvz_unwind_library_value"));
    ZVZContextBinaryImagesQueue().sync([] {});
    ZVZBinaryImageRuntimeNode node{};
    // The image holding the exported function must be found as an ELF image with an eh_frame
    // address.
    ASSERT_TRUE(ZVZBinaryImageSafeFindImageForAddress(function, &node));
    EXPECT_EQ(node.format, ZVZBinaryImageFormatELF);
    EXPECT_NE(node.ehFrame, 0u);
    const uintptr_t base = node.baseAddress;
    int dead = 0;
    EXPECT_EQ(ZVZUnwindCrashTestLiveSlots(base, &dead), 1);

    // After the close and a drain, the same address is no longer found and the old slot remains
    // with a zero size.
    ASSERT_EQ(crashrt::ImageTracker::closeSharedObject(library), 0);
    ZVZContextBinaryImagesQueue().sync([] {});
    EXPECT_FALSE(ZVZBinaryImageSafeFindImageForAddress(function, &node));
    EXPECT_EQ(ZVZUnwindCrashTestLiveSlots(base, &dead), 0);
    EXPECT_EQ(dead, 1);

    library = crashrt::ImageTracker::openSharedObject(kZVZUnwindCrashTestLibrary, RTLD_NOW);
    ASSERT_NE(library, nullptr);
    ZVZContextBinaryImagesQueue().sync([] {});
    function = reinterpret_cast<uintptr_t>(dlsym(library, "zvz_unwind_library_value"));
    ASSERT_TRUE(ZVZBinaryImageSafeFindImageForAddress(function, &node));
    // A new slot, whether the loader picked the same base or not; the dead one stays dead.
    int live = ZVZUnwindCrashTestLiveSlots(node.baseAddress, &dead);
    EXPECT_EQ(live, 1);
    if (node.baseAddress == base) {
        EXPECT_EQ(dead, 1);
    }
    // An address below every image or past an image's end is not found.
    EXPECT_FALSE(ZVZBinaryImageSafeFindImageForAddress(4096, &node));
    EXPECT_FALSE(tracker.check());  // nothing new since the platform's own check
    // Records the first and the second base, separated by a space, in the scratch directory.
    std::ofstream(ZVZUnwindCrashTestDir() + "/library-base") << base << " " << node.baseAddress;
    // A framework: its bundle's identity and versions join its load line.
    std::string framework = ZVZUnwindCrashTestDir() + "/Fixture.framework/Fixture";
    ASSERT_NE(crashrt::ImageTracker::openSharedObject(framework.c_str(), RTLD_NOW), nullptr) << dlerror();
    ZVZContextBinaryImagesQueue().sync([] {});
}

// The start-up scenario arms itself with the stalled queue and skips the normal arm. Every other
// scenario arms first and then runs the one whose name matches; images returns without a crash, so
// that child exits normally.
void ZVZUnwindCrashTestRunScenario(const std::string& scenario) {
    if (scenario == "start-up") {
        ZVZUnwindCrashTestArmAtStartUp();
        ZVZUnwindCrashTestF1(int(ZVZUnwindCrashTestOpaque(1)));
        return;
    }
    ZVZUnwindCrashTestArm();
    if (scenario == "chain") ZVZUnwindCrashTestF1(int(ZVZUnwindCrashTestOpaque(1)));
    if (scenario == "qsort") ZVZUnwindCrashTestSort();
    if (scenario == "signal-handler") ZVZUnwindCrashTestRaise();
    if (scenario == "recursion") ZVZUnwindCrashTestStartRecursion();
    if (scenario == "twenty-threads") ZVZUnwindCrashTestTwentyThreads();
    if (scenario == "library") ZVZUnwindCrashTestLibrary();
    if (scenario == "images") ZVZUnwindCrashTestImages();
}

TEST(ZVZUnwindCrashChild, Run) {
    // Skipped in the parent run and when no scratch directory is set, so only a child started by
    // runChild executes a scenario.
    if (!ruzoduve_test::isSecondProcess() || ZVZUnwindCrashTestDir().empty())
        GTEST_SKIP() << "runs in a crashing child";
    ZVZUnwindCrashTestRunScenario(std::getenv("ZVZ_UNWIND_SCENARIO"));
}

// ---------------------------------------------------------------- the reading parent

std::vector<uint64_t> ZVZUnwindCrashTestReadAddresses(const std::filesystem::path& path) {
    // One hex address per line, with empty lines skipped; a missing file gives an empty vector.
    std::vector<uint64_t> addresses;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) addresses.push_back(std::stoull(line, nullptr, 16));
    return addresses;
}

// The thread's stacktrace array, in stored order, as plain integers.
std::vector<uint64_t> ZVZUnwindCrashTestStack(const fnd::Value& thread) {
    std::vector<uint64_t> stack;
    const fnd::Value& frames = thread["stacktrace"];
    for (size_t i = 0; i < frames.count(); ++i) stack.push_back(frames[i].unsignedValue());
    return stack;
}

// True when stack ends with expected[from...].
bool ZVZUnwindCrashTestEndsWith(const std::vector<uint64_t>& stack, const std::vector<uint64_t>& expected,
                                size_t from) {
    // Example: with 6 expected entries and from 2, the last 4 stack entries are compared with
    // expected[2..5]. A from at or past the end gives false, not a match of an empty tail.
    if (from >= expected.size()) return false;
    size_t tail = expected.size() - from;
    if (stack.size() < tail) return false;
    return std::equal(expected.begin() + std::ptrdiff_t(from), expected.end(),
                      stack.end() - std::ptrdiff_t(tail));
}

std::string ZVZUnwindCrashTestHex(const std::vector<uint64_t>& values) {
    std::string text;
    for (uint64_t value : values) {
        char line[24];
        std::snprintf(line, sizeof(line), " %lx", static_cast<unsigned long>(value));
        text += line;
    }
    return text;
}

class ZVZUnwindCrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (ruzoduve_test::isSecondProcess()) GTEST_SKIP();
        dir_ = zvz_test::makeScratchDirectory("unwind");
    }
    // ThreadSanitizer defers signals to its own safe points: no crash is recorded under it.
    static bool crashesAreDeferred() {
#if defined(__SANITIZE_THREAD__)
        return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
        return true;
#endif
#endif
        return false;
    }
    // Reruns this test binary filtered to the child test, with the scratch directory and scenario
    // in its environment, plus HOME, PATH and UBSAN_OPTIONS when set. Returns -1 if the child
    // cannot start; otherwise it returns what waitExit reports.
    int runChild(const std::string& scenario) {
        std::vector<std::string> env{"ZVZ_UNWIND_DIR=" + dir_.string(), "ZVZ_UNWIND_SCENARIO=" + scenario,
                                     "LK_SECOND_PROCESS=1"};
        // AddressSanitizer is told not to handle the fault signals and to allow a user SIGSEGV
        // handler, so the crash reporter's handler records the crash. Leak checks are off because
        // the child dies. These options come after any inherited ones, so they win.
        std::string asan =
            "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0:"
            "handle_sigtrap=0:allow_user_segv_handler=1:detect_leaks=0";
        if (const char* existing = std::getenv("ASAN_OPTIONS")) asan = std::string(existing) + ":" + asan;
        env.push_back("ASAN_OPTIONS=" + asan);
        for (const char* name : {"HOME", "PATH", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        lktest::ChildProcess child;
        if (!child.start({"/proc/self/exe", "--gtest_filter=ZVZUnwindCrashChild.Run"}, env, 1)) return -1;
        return child.waitExit(60);
    }
    // The parsed sections of a record file in the scratch directory; an unreadable file gives an
    // empty array.
    fnd::Array lines(const char* file) const {
        auto lines = ZVZFileReadSections((dir_ / file).c_str(), false);
        return lines ? *lines : fnd::Array{};
    }
    // Returns the first thread marked crashed in any record line that holds a threads array, or
    // null.
    const fnd::Value* crashedThread() {
        for (const auto& line : records_)
            if (const fnd::Value* threads = line.dictionary().find("threads"))
                for (size_t i = 0; i < threads->count(); ++i)
                    if ((*threads)[i]["crashed"].boolValue()) return &(*threads)[i];
        return nullptr;
    }
    // backtrace() was taken in the recorder: its frame 1 lies in the function that called
    // the recorder, its frames 2... are that function's callers. The crashed stack ends
    // with exactly those callers, and the frame before them lies in the same function as
    // frame 1 (within 128 bytes: the fault may be that function's own or in a callee).
    // A callback that called the recorder (the library case) adds one frame between them.
    bool stackMatchesBacktrace(const std::vector<uint64_t>& stack, const std::vector<uint64_t>& expected,
                               size_t callbacks = 1) {
        // from 2 is the direct case, and each callback tries one more index. Example: with 8
        // expected entries and from 2, the last 6 stack entries must equal expected[2..7], and the
        // entry just before them, own, must lie within 128 bytes of expected[1].
        for (size_t from = 2; from <= 2 + callbacks; ++from) {
            // Skips an index that leaves nothing to compare or a stack too short to hold the tail
            // plus own.
            if (expected.size() <= from || stack.size() < expected.size() - from + 1) continue;
            if (!ZVZUnwindCrashTestEndsWith(stack, expected, from)) continue;
            uint64_t own = stack[stack.size() - (expected.size() - from) - 1];
            if ((own > expected[from - 1] ? own - expected[from - 1] : expected[from - 1] - own) < 128)
                return true;
        }
        return false;
    }
    // Loads the signal record into records_ first, so crashedThread reads this run.
    void expectCrashedStackMatchesBacktrace() {
        records_ = lines(kZVZSignalFile);
        const fnd::Value* thread = crashedThread();
        ASSERT_NE(thread, nullptr);
        std::vector<uint64_t> stack = ZVZUnwindCrashTestStack(*thread);
        std::vector<uint64_t> expected = ZVZUnwindCrashTestReadAddresses(dir_ / "expected");
        EXPECT_TRUE(stackMatchesBacktrace(stack, expected))
            << "crashed:" << ZVZUnwindCrashTestHex(stack)
            << "\nbacktrace:" << ZVZUnwindCrashTestHex(expected);
    }
    std::filesystem::path dir_;
    fnd::Array records_;
};

TEST_F(ZVZUnwindCrashTest, CrashesUnwindLikeBacktrace) {
    if (crashesAreDeferred()) GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points";
    struct Case {
        const char* scenario;
        const char* what;
    } cases[] = {
        {"chain", "f3 <- f2 <- f1 <- ... <- main"},
        {"qsort", "a qsort comparator, the C library's frames, its caller and main"},
        {"signal-handler", "a signal handler, through the signal frame into the interrupted code"},
        {"start-up", "f3 <- f2 <- f1 right after start-up, before any image is recorded"},
        {"library", "a library opened after the last check"},
    };
    // Each case gets a fresh directory. After the loop dir_ belongs to the library case, so the
    // binary-images check below reads that child's file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir_ = zvz_test::makeScratchDirectory("unwind");
        // Each child is expected to die of the fault, reported as 128 + SIGSEGV.
        EXPECT_EQ(runChild(c.scenario), 128 + SIGSEGV);
        expectCrashedStackMatchesBacktrace();
    }
    // The library was listed when the crash found it.
    bool listed = false;
    // A load line for the library must exist even though the scenario opened it with plain dlopen.
    for (const auto& line : lines(kZVZBinaryImagesFile))
        if (const fnd::Value* load = line.dictionary().find("load"))
            listed |= (*load)["path"].string() == kZVZUnwindCrashTestLibrary;
    EXPECT_TRUE(listed);
}

TEST_F(ZVZUnwindCrashTest, DeepRecursionFoldsIntoARepeatCount) {
    if (crashesAreDeferred()) GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points";
    EXPECT_EQ(runChild("recursion"), 128 + SIGSEGV);
    records_ = lines(kZVZSignalFile);
    const fnd::Value* thread = crashedThread();
    ASSERT_NE(thread, nullptr);
    // Of the 5000 recursive frames, at least 4990 must fold into the count, and a repeated pc must
    // be reported.
    EXPECT_GE((*thread)["repeat_count"].unsignedValue(), 4990u);
    EXPECT_NE((*thread)["repeated_pc"].unsignedValue(), 0u);
    std::vector<uint64_t> stack = ZVZUnwindCrashTestStack(*thread);
    std::vector<uint64_t> expected = ZVZUnwindCrashTestReadAddresses(dir_ / "expected");
    // Folding keeps the stored stack under 64 entries.
    EXPECT_LT(stack.size(), 64u);
    // Below the folded frames the walk goes on to the caller of the recursion and main.
    EXPECT_TRUE(ZVZUnwindCrashTestEndsWith(stack, expected, 2))
        << "crashed:" << ZVZUnwindCrashTestHex(stack) << "\nbacktrace:" << ZVZUnwindCrashTestHex(expected);
}

TEST_F(ZVZUnwindCrashTest, EveryThreadOfATwentyThreadChildUnwindsToItsStart) {
    if (crashesAreDeferred()) GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points";
    EXPECT_EQ(runChild("twenty-threads"), 128 + SIGSEGV);
    records_ = lines(kZVZSignalFile);
    std::vector<uint64_t> expected = ZVZUnwindCrashTestReadAddresses(dir_ / "worker");
    // At least four entries, so callers remain past the recorder and worker frames.
    ASSERT_GE(expected.size(), 4u);
    int workers = 0;
    size_t threads = 0;
    for (const auto& line : records_)
        if (const fnd::Value* all = line.dictionary().find("threads")) {
            // threads keeps the count from the last threads line read.
            threads = all->count();
            // With callbacks 0 only the direct case runs: each thread's frame in the worker, the
            // return from read, must lie within 128 bytes of the return after the recorder call.
            for (size_t i = 0; i < all->count(); ++i)
                workers += stackMatchesBacktrace(ZVZUnwindCrashTestStack((*all)[i]), expected, 0) ? 1 : 0;
        }
    // The 20 workers plus the crashing main thread.
    EXPECT_GE(threads, 21u);
    EXPECT_EQ(workers, 20) << "worker backtrace:" << ZVZUnwindCrashTestHex(expected);
}

// Builds a framework folder holding a copy of the fixture library and an Info.plist, then runs the
// images scenario, which exits without a crash.
TEST_F(ZVZUnwindCrashTest, ImagesAreListedAtStartAndFollowedThroughOpenAndClose) {
    std::filesystem::create_directories(dir_ / "Fixture.framework");
    std::filesystem::copy_file(kZVZUnwindCrashTestLibrary, dir_ / "Fixture.framework" / "Fixture");
    std::ofstream(dir_ / "Fixture.framework" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.fixture</string>"
           "<key>CFBundleVersion</key><string>7</string>"
           "<key>CFBundleShortVersionString</key><string>1.2</string></dict></plist>\n";
    EXPECT_EQ(runChild("images"), 0);
    fnd::Array records = lines(kZVZBinaryImagesFile);
    // Start-up: one "load" line per image loaded then, the C library among them, with its
    // build-id as uuid.
    crashrt::ImageFacts libc;
    // (a function no sanitizer intercepts, so its address is the C library's own)
    auto inLibc = reinterpret_cast<uintptr_t>(&gnu_get_libc_version);
    // The C library's image facts, for comparing its recorded uuid; dladdr supplies its path.
    ASSERT_TRUE(crashrt::loadedImageFactsForAddress(inLibc, libc));
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(inLibc), &info), 0);
    int loads = 0, unloads = 0, libraryLoads = 0, frameworkLoads = 0;
    bool libcListed = false;
    for (const auto& line : records) {
        const auto& d = line.dictionary();
        if (const fnd::Value* load = d.find("load")) {
            ++loads;
            // Every load line carries a 32-character uuid and a nonzero size.
            EXPECT_EQ((*load)["uuid"].string().size(), 32u);
            EXPECT_GT((*load)["size"].unsignedValue(), 0u);
            if ((*load)["path"].string() == info.dli_fname) {
                libcListed = true;
                EXPECT_EQ((*load)["uuid"].string(), libc.uuidText);
                EXPECT_TRUE(libc.uuidFromBuildId);
            }
            if ((*load)["path"].string() == kZVZUnwindCrashTestLibrary) {
                ++libraryLoads;
                // A plain library gets no bundle fields; the framework's fields come from its
                // Info.plist.
                EXPECT_FALSE(load->dictionary().contains("bundle_id"));
            }
            if ((*load)["path"].string() == (dir_ / "Fixture.framework" / "Fixture").string()) {
                ++frameworkLoads;
                EXPECT_EQ((*load)["bundle_id"].string(), "com.example.fixture");
                EXPECT_EQ((*load)["build_version"].string(), "7");
                EXPECT_EQ((*load)["display_version"].string(), "1.2");
            }
        }
        if (const fnd::Value* unload = d.find("unload")) {
            ++unloads;
            EXPECT_EQ((*unload)["path"].string(), kZVZUnwindCrashTestLibrary);
        }
    }
    // At least four load lines, with the library loaded twice (open and reopen), the framework
    // once, and one unload for the close.
    EXPECT_GE(loads, 4);
    EXPECT_TRUE(libcListed);
    EXPECT_EQ(libraryLoads, 2);
    EXPECT_EQ(frameworkLoads, 1);
    EXPECT_EQ(unloads, 1);
}

}  // namespace
