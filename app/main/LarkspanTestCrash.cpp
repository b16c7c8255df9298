/*
 * Crashes the app on request for the crash reporter's tests. installLarkspanTestCrash reads
 * LARKSPAN_TEST_CRASH into a plan once, then adds an observer on the configure notification. At
 * the first notification the observer logs whether the reporter saw a crash in the previous run
 * and, if there is a plan, runs it. The plan runs either right inside the notification or on the
 * next main-queue turn, and either on this thread or on a joined worker thread. The crash itself
 * is raised three non-inlined frames deep, so that the report shows the chain First → Second →
 * Third.
 */
#include "app/main/LarkspanTestCrash.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/crash/RUZZerozidevez.h"

namespace {

// The crash kinds that the parser accepts, one kind per keyword.
enum class LarkspanTestCrashKind { Segv, Abort, Assert, Throw, FndException, Overflow };

struct LarkspanTestCrashPlan {
    // The default kind is never used as it stands, because parsing succeeds only when a kind
    // keyword has set it.
    LarkspanTestCrashKind kind = LarkspanTestCrashKind::Segv;
    bool startup = false;
    bool worker = false;
};

// Keeps the frames apart: nothing here may be inlined, merged or turned into a tail call,
// or the report would not show the chain.
#define LARKSPAN_TEST_CRASH_FRAME __attribute__((noinline, noclone))

// Volatile, so the recursion's result has to be stored and the calls cannot be removed as dead
// code.
volatile int gLarkspanTestCrashSink = 0;
// Never reached: the stack runs out first. (It keeps the recursion from being endless to
// the compiler's eye.)
volatile int gLarkspanTestCrashDepthLimit = -1;

LARKSPAN_TEST_CRASH_FRAME int LarkspanTestCrashRecurse(int depth) {
    if (depth == gLarkspanTestCrashDepthLimit) return 0;
    // A volatile 256-byte array in each frame makes every level use real stack, so the stack runs
    // out after a bounded number of levels.
    volatile char frame[256];
    frame[depth % sizeof frame] = char(depth);
    int below = LarkspanTestCrashRecurse(depth + 1);
    // Reading the frame after the recursive call means the call is not the function's last action,
    // so it cannot become a loop.
    return below + frame[(depth + 1) % sizeof frame];
}

}  // namespace

// The assertion fails in every build type: it is the C library's assert() that is tried.
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <assert.h>
namespace {
LARKSPAN_TEST_CRASH_FRAME void LarkspanTestCrashAssert(LarkspanTestCrashKind kind) {
    // Fails only for the Assert kind, which is the only kind that calls this function.
    assert(kind != LarkspanTestCrashKind::Assert && "a test crash asserted on purpose");
    // An empty asm with a memory clobber after the call keeps the call from being the function's
    // last action, so the caller's frame stays on the stack.
    asm volatile("" ::: "memory");
}
}  // namespace
#pragma pop_macro("NDEBUG")
#include <assert.h>

namespace {

LARKSPAN_TEST_CRASH_FRAME void LarkspanTestCrashThird(LarkspanTestCrashKind kind) {
    switch (kind) {
        case LarkspanTestCrashKind::Segv:
            *static_cast<volatile int*>(nullptr) = 1;
            break;
        case LarkspanTestCrashKind::Abort:
            std::abort();
        case LarkspanTestCrashKind::Assert:
            LarkspanTestCrashAssert(kind);
            break;
        case LarkspanTestCrashKind::Throw:
            throw std::runtime_error("Larkspan test crash");
        case LarkspanTestCrashKind::FndException:
            throw fnd::Exception("LarkspanTestCrash", "A test crash raised on purpose");
        case LarkspanTestCrashKind::Overflow:
            gLarkspanTestCrashSink = LarkspanTestCrashRecurse(0);
            break;
    }
    asm volatile("" ::: "memory");
}

LARKSPAN_TEST_CRASH_FRAME void LarkspanTestCrashSecond(LarkspanTestCrashKind kind) {
    LarkspanTestCrashThird(kind);
    asm volatile("" ::: "memory");
}

LARKSPAN_TEST_CRASH_FRAME void LarkspanTestCrashFirst(LarkspanTestCrashKind kind) {
    LarkspanTestCrashSecond(kind);
    asm volatile("" ::: "memory");
}

// Logs first, so the console shows the crash was on purpose before the process dies.
void LarkspanTestCrashRun(const LarkspanTestCrashPlan& plan) {
    fnd::log(fnd::LogLevel::Notice, "larkspan: crashing on purpose now");
    if (!plan.worker) {
        LarkspanTestCrashFirst(plan.kind);
        return;
    }
    // The worker gets a copy of the kind, so it does not depend on the plan outliving this call.
    std::thread worker([kind = plan.kind] { LarkspanTestCrashFirst(kind); });
    // The process ends with the worker's crash; the main thread waits for it.
    worker.join();
}

// Reads comma-separated words into plan. For example, "abort,worker" gives kind Abort with worker
// on. Repeated kinds are allowed and the last one wins. Any unknown word makes the whole parse
// fail.
bool LarkspanTestCrashParse(const std::string& text, LarkspanTestCrashPlan& plan) {
    bool haveKind = false;
    size_t start = 0;
    // With <=, a trailing comma such as "segv," produces an empty last word, which matches nothing
    // and is rejected.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (word == "segv")
            plan.kind = LarkspanTestCrashKind::Segv, haveKind = true;
        else if (word == "abort")
            plan.kind = LarkspanTestCrashKind::Abort, haveKind = true;
        else if (word == "assert")
            plan.kind = LarkspanTestCrashKind::Assert, haveKind = true;
        else if (word == "throw")
            plan.kind = LarkspanTestCrashKind::Throw, haveKind = true;
        else if (word == "fnd-exception")
            plan.kind = LarkspanTestCrashKind::FndException, haveKind = true;
        else if (word == "overflow")
            plan.kind = LarkspanTestCrashKind::Overflow, haveKind = true;
        else if (word == "startup")
            plan.startup = true;
        else if (word == "worker")
            plan.worker = true;
        else
            return false;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Modifiers with no kind, such as "startup,worker", count as not understood.
    return haveKind;
}

}  // namespace

void installLarkspanTestCrash() {
    std::optional<LarkspanTestCrashPlan> plan;
    // An unset or empty variable means no plan. The observer is still added, so the "previous
    // execution" line is logged anyway.
    if (const char* value = std::getenv("LARKSPAN_TEST_CRASH"); value && *value) {
        LarkspanTestCrashPlan parsed;
        if (LarkspanTestCrashParse(value, parsed))
            plan = parsed;
        else
            fnd::log(fnd::LogLevel::Error,
                     std::string("larkspan: LARKSPAN_TEST_CRASH not understood: ") + value);
    }
    // The notification comes once the default app's components, the crash reporter among
    // them, have been made: configure has done its work.
    static fnd::NotificationCenter::Token& token = *new fnd::NotificationCenter::Token(fnd::NotificationCenter::defaultCenter().addObserver(
        kVIROzoReadyToConfigureSDKNotification, VIROzo::classObject(), [plan](const fnd::Notification&) {
            // Guards against the notification arriving again, so the log line and the crash happen
            // at most once.
            static bool fired = false;
            if (fired) return;
            fired = true;
            auto crashReporter = RUZZerozidevez::zerozidevez();
            fnd::log(fnd::LogLevel::Notice,
                     std::string("larkspan: configured; crashed during the previous execution: ") +
                         (crashReporter && crashReporter->didCrashDuringPreviousExecution() ? "YES" : "NO"));
            if (!plan) return;
            // startup runs the crash inside the notification callback itself. Without it, the
            // crash is posted to the main queue and comes on its next turn.
            if (plan->startup)
                LarkspanTestCrashRun(*plan);
            else
                dispatch::Queue::main().async([plan = *plan] { LarkspanTestCrashRun(plan); });
        }));
}
