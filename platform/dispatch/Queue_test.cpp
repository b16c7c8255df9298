/*
 * Tests Queue behaviour: serial order and exclusion, including through a shared serial target, and
 * concurrency. Also sync results, exceptions and deadlock asserts, counted suspension, and
 * current() and specifics along targets. Then after() ordering and cancellation, forked children,
 * and once. An atomic counter raised on entry and lowered on exit detects overlap. Tests that need
 * time use a VirtualClock, and the others wait on Semaphores with 30-second limits, so a hang
 * fails instead of stalling.
 */
#include "platform/dispatch/Queue.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Once.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"

using namespace dispatch;

namespace {

TEST(SerialQueue, KeepsEachProducersOrderAndRunsOneItemAtATime) {
    auto q = Queue::serial("test.serial");
    constexpr int kProducers = 8, kItems = 2000;
    std::vector<std::pair<int, int>> seen;  // touched only on the queue
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                q.async([&, p, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    seen.emplace_back(p, i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    // An empty sync returns only after every earlier item on the serial queue has run, so seen is
    // complete and no longer touched.
    q.sync([] {});

    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), size_t(kProducers * kItems));
    // Items from different producers may interleave; only each producer's own sequence must run 0,
    // 1, 2 and on in order.
    std::vector<int> next(kProducers, 0);
    for (auto [p, i] : seen) {
        ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
        ++next[p];
    }
}

TEST(SerialQueue, TargetingASerialQueueExcludesItsWork) {
    auto base = Queue::serial("test.base");
    auto a = Queue::serial("test.a", base);
    auto b = Queue::serial("test.b", base);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto work = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();  // give another queue the chance to overlap
        inside.fetch_sub(1);
    };
    // Items on a, b and base all pass through base, so none of the 900 may overlap.
    for (int i = 0; i < 300; ++i) {
        a.async(work);
        b.async(work);
        base.async(work);
    }
    // Syncing each of the three queues in turn waits until all their items have run.
    base.sync([] {});
    a.sync([] {});
    b.sync([] {});
    EXPECT_FALSE(overlapped);
}

TEST(ConcurrentQueue, RunsItemsAtTheSameTime) {
    auto q = Queue::concurrent("test.concurrent");
    Semaphore first, second, done;
    // Each item needs the other to be running: a serial queue would time out here.
    q.async([&] {
        second.signal();
        if (first.wait(30)) done.signal();
    });
    q.async([&] {
        first.signal();
        if (second.wait(30)) done.signal();
    });
    EXPECT_TRUE(done.wait(30));
    EXPECT_TRUE(done.wait(30));
}

TEST(QueueSync, ReturnsTheResultAndPassesExceptionsBack) {
    auto q = Queue::serial("test.sync");
    int v = q.sync([] { return 42; });
    EXPECT_EQ(v, 42);
    std::string s = q.sync([] { return std::string("text"); });
    EXPECT_EQ(s, "text");
    std::string stored = "kept";
    // The callable returns a reference, but sync returns a decayed copy. So ref binds to that
    // temporary, kept alive by the const reference, not to stored.
    const std::string& ref = q.sync([&]() -> const std::string& { return stored; });
    EXPECT_EQ(ref, "kept");
    // A move-only result works because sync moves it out of its optional.
    auto moved = q.sync([] { return std::make_unique<int>(9); });
    EXPECT_EQ(*moved, 9);
    // The exception thrown on the queue comes back out of sync in the calling thread.
    EXPECT_THROW(q.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue still works after an exception went back through sync.
    EXPECT_EQ(q.sync([] { return 7; }), 7);
}

TEST(QueueSync, BetweenTwoQueuesWorksBothWays) {
    auto q1 = Queue::serial("test.q1");
    auto q2 = Queue::serial("test.q2");
    int stateOnQ2 = 5;
    // q1 -> q2 while q2 is busy with queued work, and q2 -> q1.
    q2.async([&] { stateOnQ2 = 6; });
    // q2 is serial, so its earlier async runs before the nested sync, and the value read is 6.
    int seen = q1.sync([&] { return q2.sync([&] { return stateOnQ2; }); });
    EXPECT_EQ(seen, 6);
    // Inside the nested sync the thread holds both queues; the innermost one is current.
    bool onQ1 = q2.sync([&] { return q1.sync([&] { return Queue::current() == q1 && q2.isCurrent(); }); });
    EXPECT_TRUE(onQ1);
}

TEST(QueueSync, FromAWorkerOntoTheMainQueueRunsOnThePumpingThread) {
    VirtualClock clock;
    auto q = Queue::serial("test.tomain");
    std::thread::id mainRan;
    bool done = false;
    q.async([&] {
        // This item runs when the driving thread pumps the main queue in runUntilIdle, so the
        // worker blocks in sync until then and sets done after.
        Queue::main().sync([&] { mainRan = std::this_thread::get_id(); });
        done = true;
    });
    clock.runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(mainRan, std::this_thread::get_id());
}

using QueueSyncDeathTest = ::testing::Test;

// Each case syncs onto a serial queue the thread already holds: itself, its target, and the main
// queue from the main thread, where main is always current.
TEST(QueueSyncDeathTest, OntoTheCurrentQueueAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto q = Queue::serial("test.self");
            q.sync([&] { q.sync([] {}); });
        },
        "would never return");
    EXPECT_DEATH(
        {
            auto base = Queue::serial("test.base");
            auto child = Queue::serial("test.child", base);
            child.sync([&] { base.sync([] {}); });
        },
        "would never return");
    EXPECT_DEATH(Queue::main().sync([] {}), "would never return");
}

TEST(QueueSync, OntoTheCurrentConcurrentQueueIsAllowed) {
    auto q = Queue::concurrent("test.cself");
    int v = q.sync([&] { return q.sync([] { return 3; }); });
    EXPECT_EQ(v, 3);
}

TEST(Queue, SuspendIsCountedAndHoldsBackNewItems) {
    VirtualClock clock;
    // The same steps run on a serial and a concurrent queue. After two suspends, one resume leaves
    // the count at 1, so both items wait for the second resume.
    for (auto q : {Queue::serial("test.susp.serial"), Queue::concurrent("test.susp.concurrent")}) {
        std::atomic<int> ran{0};
        q.suspend();
        q.suspend();
        q.async([&] { ++ran; });
        q.async([&] { ++ran; });
        clock.runUntilIdle();
        EXPECT_EQ(ran, 0) << q.label();
        q.resume();
        clock.runUntilIdle();
        EXPECT_EQ(ran, 0) << q.label();
        EXPECT_TRUE(q.isSuspended());
        q.resume();
        clock.runUntilIdle();
        EXPECT_EQ(ran, 2) << q.label();
        EXPECT_FALSE(q.isSuspended());
    }
}

TEST(Queue, SuspendingTheMainQueueHoldsItsItems) {
    VirtualClock clock;
    int ran = 0;
    Queue::main().suspend();
    Queue::main().async([&] { ++ran; });
    clock.runUntilIdle();
    EXPECT_EQ(ran, 0);
    Queue::main().resume();
    clock.runUntilIdle();
    EXPECT_EQ(ran, 1);
}

TEST(Queue, CurrentAndSpecificsFollowTheTargetChain) {
    // Keys are compared by address, so three distinct statics act as three keys whatever they
    // hold.
    static const int kBaseKey = 0, kChildKey = 0, kMissingKey = 0;
    int baseValue = 1, childValue = 2;
    auto base = Queue::serial("test.specific.base");
    auto child = Queue::serial("test.specific.child", base);
    base.setSpecific(&kBaseKey, &baseValue);
    child.setSpecific(&kChildKey, &childValue);

    struct Seen {
        bool currentIsChild, onBase, onChild, onOther;
        void *base, *child, *missing;
    };
    auto other = Queue::serial("test.specific.other");
    // An item of child runs through base, so both are current. base's key is found through the
    // target chain, and other is not current.
    Seen s = child.sync([&] {
        return Seen{Queue::current() == child,
                    base.isCurrent(),
                    child.isCurrent(),
                    other.isCurrent(),
                    Queue::getSpecific(&kBaseKey),
                    Queue::getSpecific(&kChildKey),
                    Queue::getSpecific(&kMissingKey)};
    });
    EXPECT_TRUE(s.currentIsChild);
    EXPECT_TRUE(s.onBase);
    EXPECT_TRUE(s.onChild);
    EXPECT_FALSE(s.onOther);
    EXPECT_EQ(s.base, &baseValue);
    EXPECT_EQ(s.child, &childValue);
    EXPECT_EQ(s.missing, nullptr);
    // Outside: the child's value is not visible from the base queue's own items.
    EXPECT_EQ(base.sync([] { return Queue::getSpecific(&kChildKey); }), nullptr);
    EXPECT_EQ(child.specific(&kChildKey), &childValue);
}

TEST(Queue, MainIsCurrentOnTheMainThreadOnly) {
    EXPECT_TRUE(Queue::main().isCurrent());
    EXPECT_TRUE(Queue::current() == Queue::main());
    bool onWorker = true;
    // A fresh std::thread runs no queue item and is not the main thread, so current() is null
    // there.
    std::thread([&] { onWorker = Queue::main().isCurrent() || bool(Queue::current()); }).join();
    EXPECT_FALSE(onWorker);
}

TEST(Queue, GlobalQueuesOfEveryPriorityRunWork) {
    VirtualClock clock;
    std::atomic<int> ran{0};
    for (auto p : {Priority::High, Priority::Default, Priority::Low, Priority::Background})
        Queue::global(p).async([&] { ++ran; });
    clock.runUntilIdle();
    EXPECT_EQ(ran, 4);
}

struct AfterCase {
    double delay;
    bool cancel;
};

TEST(QueueAfter, RunsInDeadlineOrderAndSkipsCancelledWork) {
    VirtualClock clock;
    const double t0 = clock.now();
    const std::vector<AfterCase> cases = {
        {0.50, false}, {0.10, false}, {0.30, true}, {0.10, false}, {0.0, false}, {1.50, false}, {0.70, true},
    };
    auto q = Queue::serial("test.after");
    std::vector<std::pair<int, long>> fired;  // (case, clock time in ms), on q
    std::vector<Cancellable> handles;
    for (int i = 0; i < int(cases.size()); ++i)
        handles.push_back(q.after(
            cases[i].delay, [&, i] { fired.emplace_back(i, std::lround((Clock::now() - t0) * 1000)); }));
    for (int i = 0; i < int(cases.size()); ++i)
        if (cases[i].cancel) handles[i].cancel();

    // Cancelled cases 2 and 6 never fire. By 0.2, case 4 has fired at 0, then cases 1 and 3 at 100
    // ms, in the order after() was called.
    clock.advance(0.2);
    std::vector<std::pair<int, long>> expectEarly = {{4, 0}, {1, 100}, {3, 100}};
    EXPECT_EQ(fired, expectEarly);
    clock.advance(1.0);  // up to 1.2: case 5 (1.5) not yet
    std::vector<std::pair<int, long>> expectMid = {{4, 0}, {1, 100}, {3, 100}, {0, 500}};
    EXPECT_EQ(fired, expectMid);
    // By 2.2, case 5 fires at 1500 ms; case 6 at 0.7 was cancelled, so five entries remain.
    clock.advance(1.0);
    ASSERT_EQ(fired.size(), 5u);
    EXPECT_EQ(fired.back().first, 5);
    EXPECT_EQ(fired.back().second, 1500);
    // Case 2 was cancelled before its deadline and never reached the queue, so it reports not
    // started.
    EXPECT_TRUE(handles[2].isCancelled());
    EXPECT_FALSE(handles[2].hasStarted());
    EXPECT_TRUE(handles[0].hasStarted());
}

TEST(QueueAfter, CancelAfterHandOverStillStopsTheItem) {
    VirtualClock clock;
    auto q = Queue::serial("test.after.handover");
    bool ran = false;
    // On a suspended queue the deadline hands the item over without running it, which tests the
    // cancelled check inside the queued item.
    q.suspend();
    auto h = q.after(0.1, [&] { ran = true; });
    clock.advance(0.2);  // handed to the suspended queue, not started
    h.cancel();
    q.resume();
    clock.runUntilIdle();
    EXPECT_FALSE(ran);
    // started is set when the queued item runs, even though the cancel then skips the work.
    EXPECT_TRUE(h.hasStarted());
}

TEST(QueueAfter, WorkScheduledFromWorkersIsTimedFromWhenItWasScheduled) {
    VirtualClock clock;
    const double t0 = clock.now();
    auto q = Queue::serial("test.after.chain");
    std::vector<long> times;  // ms
    std::function<void(int)> step = [&](int left) {
        times.push_back(std::lround((Clock::now() - t0) * 1000));
        // Each step schedules the next from inside a queue item. Steps 250 ms apart give 0, 250,
        // 500 and 750, so each delay counts from when after() was called.
        if (left > 0) q.after(0.25, [&, left] { step(left - 1); });
    };
    q.async([&] { step(3); });
    clock.advance(10);
    EXPECT_EQ(times, (std::vector<long>{0, 250, 500, 750}));
}

#if defined(__SANITIZE_THREAD__)
// Fork tests are skipped under ThreadSanitizer, which these macros detect for both GCC and Clang.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// So that the process has worker and clock threads before a test forks it.
void startWorkerAndClockThreads() {
    // The sync shows a worker thread runs global items, and the timer firing shows deadlines are
    // being served before the fork.
    Queue::global().sync([] {});
    Semaphore warm;
    Queue::global().after(0.001, [&] { warm.signal(); });
    ASSERT_TRUE(warm.wait(30));
}

TEST(Queue, AForkedChildRunsQueuesAndTimersOfItsOwn) {
    if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer cannot start threads after a multi-threaded fork";
    ASSERT_NO_FATAL_FAILURE(startWorkerAndClockThreads());

    // The child only ever ends with _exit, so it never returns into the test runner. Exit codes 2
    // and 3 name the check that failed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Semaphore ran, timed;
        Queue::serial("child").async([&] { ran.signal(); });
        Queue::global().after(0.001, [&] { timed.signal(); });
        if (!ran.wait(20)) _exit(2);
        _exit(timed.wait(20) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: queue work did not run, 3: the timer did not fire";
}

// A library that forks only to exec a helper (a bus daemon's launcher, say) must find the
// child as fork left it: one thread, not the clock's too, running the parent's deadlines
// beside code that may only make async-signal-safe calls.
TEST(Queue, AForkedChildThatSetsNoDeadlineStartsNoThread) {
    if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not follow a multi-threaded process into its child";
    // The parent has worker and clock threads, and a deadline pending, when it forks.
    ASSERT_NO_FATAL_FAILURE(startWorkerAndClockThreads());
    // A deadline an hour away, so the parent's schedule holds an entry when it forks. It is
    // cancelled after the child is reaped.
    Cancellable pending = Queue::global().after(3600, [] {});

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A thread started by the fork exists as fork() returns here.
        int tasks = 0;
        // Each entry under /proc/self/task that does not start with a dot is one thread of the
        // child. The exit status carries the count, which must be 1.
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d)) tasks += e->d_name[0] != '.';
            closedir(d);
        }
        _exit(tasks);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pending.cancel();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "threads in the child";
}

TEST(Once, RunsOnceAcrossThreads) {
    OnceFlag flag;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    // Eight threads race on one flag, and call_once runs the function for only one of them.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { once(flag, [&] { ++calls; }); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls, 1);
}

}  // namespace
