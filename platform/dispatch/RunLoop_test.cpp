/*
 * Checks RunLoop mostly on the main loop under a VirtualClock, where clock.advance() moves time
 * and pumps the loop, so elapsed times come out as exact milliseconds measured from the fixture's
 * t0. The RealClock tests use real time with generous timeouts and rely on wake-ups rather than
 * sleeps. One test drives another thread's loop, which must already be waiting before virtual time
 * moves.
 */
#include "platform/dispatch/RunLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"

using namespace dispatch;

namespace {

long toMs(double s) {
    // Rounds to whole milliseconds so that multiples of 1/30 s compare exactly: the fifteenth tick
    // at 0.5 s gives 500.
    return std::lround(s * 1000);
}

class RunLoopTest : public ::testing::Test {
protected:
    // Declared before t0, since members initialize in declaration order and t0 reads this clock.
    VirtualClock clock;
    const double t0 = clock.now();
    RunLoop& loop = RunLoop::main();
    long elapsedMs() const { return toMs(Clock::now() - t0); }
};

TEST_F(RunLoopTest, DebouncedPerformRunsOnceAfterTheLastRequest) {
    int owner = 0;
    std::vector<long> saves;
    auto requestSave = [&] {
        // Cancelling before each new request leaves at most one pending save, always 0.3 s after
        // the latest request.
        loop.cancelPrevious(&owner, "save");
        loop.performAfter(&owner, "save", 0.3, [&] { saves.push_back(elapsedMs()); });
    };
    requestSave();
    clock.advance(0.1);
    requestSave();
    clock.advance(0.1);
    // The third request comes at 0.2 s, so the save is due at 0.5 s: after 0.49 s nothing has run,
    // and at 0.5 s it runs once.
    requestSave();
    EXPECT_EQ(loop.pendingPerforms(&owner, "save"), 1u);
    clock.advance(0.29);
    EXPECT_TRUE(saves.empty());
    clock.advance(0.01);
    EXPECT_EQ(saves, std::vector<long>{500});
    EXPECT_EQ(loop.pendingPerforms(&owner), 0u);
}

TEST_F(RunLoopTest, PerformsAreKeyedByTargetActionAndArgument) {
    int a = 0, b = 0;
    std::vector<std::string> ran;
    auto perform = [&](const void* target, const char* action, fnd::Value arg, std::string name) {
        loop.performAfter(target, action, std::move(arg), 0.1, [&ran, name] { ran.push_back(name); });
    };
    perform(&a, "act", 1, "a-act-1");
    perform(&a, "act", 2, "a-act-2");
    perform(&a, "act", fnd::Value(), "a-act-null");
    perform(&a, "other", 1, "a-other-1");
    perform(&b, "act", 1, "b-act-1");

    EXPECT_EQ(loop.cancelPrevious(&a, "act", 1), 1u);    // only the perform with argument 1
    EXPECT_EQ(loop.cancelPrevious(&a, "act", 3), 0u);    // no perform with argument 3
    EXPECT_EQ(loop.cancelPrevious(&a, "act"), 1u);       // a null argument matches only null
    EXPECT_EQ(loop.cancelPrevious(&a, "act", 1.0), 0u);  // 1 == 1.0, already gone
    clock.advance(0.2);
    // The survivors, all due at 0.1 s, ran in the order they were scheduled.
    EXPECT_EQ(ran, (std::vector<std::string>{"a-act-2", "a-other-1", "b-act-1"}));

    perform(&a, "act", 1, "x");
    perform(&a, "other", 1, "y");
    perform(&b, "act", 1, "z");
    EXPECT_EQ(loop.cancelPrevious(&a), 2u);  // everything of a
    clock.advance(0.2);
    EXPECT_EQ(ran.back(), "z");
}

TEST_F(RunLoopTest, APerformCancelledByAnEarlierOneInTheSamePassDoesNotRun) {
    int owner = 0;
    bool secondRan = false;
    // Both performs fall due at 0.1 s in the same pass; cancelling the second from inside the
    // first must keep it from running.
    loop.performAfter(&owner, "first", 0.1, [&] { loop.cancelPrevious(&owner, "second"); });
    loop.performAfter(&owner, "second", 0.1, [&] { secondRan = true; });
    clock.advance(0.1);
    EXPECT_FALSE(secondRan);
}

TEST_F(RunLoopTest, RepeatingTimerTicksOnItsGridUntilInvalidated) {
    std::vector<long> ticks;
    auto t = Timer::schedule(1.0 / 30, true, [&](Timer&) { ticks.push_back(elapsedMs()); });
    clock.advance(1.0);
    // 30 ticks within 1 s, each on a multiple of 1/30 s: the first at 33 ms, the fifteenth at 500
    // and the last at 1000.
    ASSERT_EQ(ticks.size(), 30u);
    EXPECT_EQ(ticks.front(), 33);
    EXPECT_EQ(ticks[14], 500);
    EXPECT_EQ(ticks.back(), 1000);
    t->invalidate();
    EXPECT_FALSE(t->isValid());
    clock.advance(1.0);
    EXPECT_EQ(ticks.size(), 30u);
}

TEST_F(RunLoopTest, TimerCanInvalidateItselfAndBeMoved) {
    int runs = 0;
    Timer::schedule(0.1, true, [&](Timer& t) {
        // Fires at 0.1, 0.2 and 0.3 s, then invalidates itself from inside its own callback.
        if (++runs == 3) t.invalidate();
    });
    clock.advance(1.0);
    EXPECT_EQ(runs, 3);

    std::vector<long> fires;
    auto t = Timer::schedule(0.5, false, [&](Timer&) { fires.push_back(elapsedMs()); });
    // Time is 1.0 s past t0 by now, so a 0.5 s timer is due at 1500 ms.
    EXPECT_EQ(toMs(t->fireTime() - t0), 1500);
    // Moving the fire time to 0.2 s from now makes the single fire land at 1200 ms; a
    // non-repeating timer is invalid once it has fired.
    t->setFireTime(Clock::now() + 0.2);
    clock.advance(1.0);
    EXPECT_EQ(fires, std::vector<long>{1200});
    EXPECT_FALSE(t->isValid());
}

TEST_F(RunLoopTest, ObserversAndEventSourcesTakePartInEveryPass) {
    struct Source : EventSource {
        std::atomic<int> pending{0};
        int delivered = 0;
        bool dispatchPending() override {
            int n = pending.exchange(0);
            delivered += n;
            return n > 0;
        }
    };
    auto source = std::make_shared<Source>();
    loop.addEventSource(source);
    int beforeWaiting = 0, beforeTimers = 0;
    auto o1 = loop.addObserver(RunLoop::BeforeWaiting, [&](RunLoop::Activity a) {
        EXPECT_EQ(a, RunLoop::BeforeWaiting);
        ++beforeWaiting;
    });
    auto o2 = loop.addObserver(RunLoop::BeforeTimers, [&](RunLoop::Activity) { ++beforeTimers; });
    source->pending = 3;
    loop.pump();
    EXPECT_EQ(source->delivered, 3);
    EXPECT_GE(beforeWaiting, 1);
    EXPECT_GE(beforeTimers, 2);  // the pass that delivered and the one that found nothing
    loop.removeObserver(o1);
    loop.removeObserver(o2);
    loop.removeEventSource(source);
    // With the source removed its pending input is never delivered, and the removed observers are
    // not called.
    source->pending = 1;
    int before = beforeWaiting;
    loop.pump();
    EXPECT_EQ(source->delivered, 3);
    EXPECT_EQ(beforeWaiting, before);
}

TEST_F(RunLoopTest, OnePassDeliversInputThenTimersThenPostedWork) {
    std::vector<std::string> order;
    struct Input : EventSource {
        std::vector<std::string>* order;
        bool pending = false;
        bool dispatchPending() override {
            if (!pending) return false;
            pending = false;
            order->push_back("input");
            return true;
        }
    };
    auto input = std::make_shared<Input>();
    input->order = &order;
    loop.addEventSource(input);
    // A zero delay makes the timer due in the same pass as the input and the posted work.
    Timer::schedule(0, false, [&](Timer&) { order.push_back("timer"); });
    loop.post([&] { order.push_back("post"); });
    input->pending = true;
    loop.pump();
    EXPECT_EQ(order, (std::vector<std::string>{"input", "timer", "post"}));
    loop.removeEventSource(input);
}

TEST_F(RunLoopTest, RunUntilOnTheDrivingThreadMovesVirtualTime) {
    int fires = 0;
    auto t = Timer::schedule(0.25, true, [&](Timer&) { ++fires; });
    // On the driving thread runUntil moves virtual time itself: 0.25 s ticks fire at 0.25, 0.5,
    // 0.75 and 1.0, four in all.
    EXPECT_TRUE(loop.runUntil(Clock::now() + 1.0));
    EXPECT_EQ(elapsedMs(), 1000);
    EXPECT_EQ(fires, 4);
    bool flag = false;
    // The work hops from a global queue to the main queue 0.3 s later, so the predicate turns true
    // at 1.3 s, which is 1300 ms.
    Queue::global().after(0.3, [&] { Queue::main().async([&] { flag = true; }); });
    EXPECT_TRUE(loop.runUntil([&] { return flag; }, 60.0));
    EXPECT_EQ(elapsedMs(), 1300);
    t->invalidate();
}

TEST_F(RunLoopTest, StopEndsRunAndAStopBeforehandEndsTheNextRun) {
    loop.stop();
    loop.run();  // returns at once
    int fires = 0;
    auto t = Timer::schedule(0.1, true, [&](Timer&) {
        if (++fires == 5) loop.stop();
    });
    loop.run();
    EXPECT_EQ(fires, 5);
    // Five fires 0.1 s apart end the run at 500 ms.
    EXPECT_EQ(elapsedMs(), 500);
    t->invalidate();
}

TEST_F(RunLoopTest, LoopOfAnotherThreadRunsItsTimersInVirtualTime) {
    std::promise<RunLoop*> made;
    std::atomic<int> fires{0};
    std::vector<long> times;  // on the loop's thread until it ends
    std::thread th([&] {
        RunLoop& mine = RunLoop::current();
        EXPECT_NE(&mine, &RunLoop::main());
        Timer::schedule(0.5, true, [&](Timer&) {
            times.push_back(elapsedMs());
            ++fires;
        });
        made.set_value(&mine);
        mine.run();
    });
    RunLoop* other = made.get_future().get();
    while (!other->isWaiting()) std::this_thread::yield();  // its loop runs: now time may move
    clock.advance(1.6);                                     // waits for the other loop after every step
    // Advancing 1.6 s passes the fire times 0.5, 1.0 and 1.5 s, so three fires.
    EXPECT_EQ(fires, 3);
    std::atomic<bool> posted{false};
    other->post([&] { posted = true; });
    // Lets the other loop run the posted work before posted is checked.
    clock.runUntilIdle();
    EXPECT_TRUE(posted);
    other->stop();
    // times is read only after join, once the loop's thread has ended.
    th.join();
    EXPECT_EQ(times, (std::vector<long>{500, 1000, 1500}));
}

TEST(RunLoopRealClock, DescriptorSourceFiresWhenDataIsWrittenToAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    RunLoop& loop = RunLoop::main();
    std::string got;
    int writable = 0;
    auto src = loop.addFd(fds[0], [&] {
        char buf[64];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
    });
    // runOnce(0) handles nothing and does not wait, since the pipe is still empty.
    EXPECT_FALSE(loop.runOnce(0));  // nothing to read yet
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    EXPECT_TRUE(loop.runUntil([&] { return got == "hello"; }, 30.0));

    // The write end of an empty pipe is writable at once, so the next pump calls the write
    // handler.
    auto out = loop.addFd(fds[1], nullptr, [&] { ++writable; });
    loop.pump();
    EXPECT_GE(writable, 1);
    out->setWriteHandler(nullptr);
    int before = writable;
    loop.pump();
    EXPECT_EQ(writable, before);

    // After cancel the read handler is gone: the byte written next stays unread and got is
    // unchanged.
    src->cancel();
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    loop.pump();
    EXPECT_EQ(got, "hello");
    out->cancel();
    close(fds[0]);
    close(fds[1]);
}

TEST(RunLoopRealClock, WakeUpFromAnotherThreadEndsTheWait) {
    RunLoop& loop = RunLoop::main();
    std::atomic<bool> flag{false};
    std::thread waker([&] {
        while (!loop.isWaiting()) std::this_thread::yield();
        flag = true;
        loop.wakeUp();
    });
    const double start = Clock::realNow();
    // Without the wake-up this would wait the full minute.
    EXPECT_TRUE(loop.runUntil([&] { return flag.load(); }, 60.0));
    EXPECT_LT(Clock::realNow() - start, 30.0);
    waker.join();
}

TEST(RunLoopRealClock, PostFromAnotherThreadRunsOnTheLoopsThread) {
    RunLoop& loop = RunLoop::main();
    std::thread::id ranOn;
    std::thread poster([&] { loop.post([&] { ranOn = std::this_thread::get_id(); }); });
    // A default thread id means the posted work has not run yet.
    EXPECT_TRUE(loop.runUntil([&] { return ranOn != std::thread::id(); }, 60.0));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    poster.join();
}

TEST(RunLoopRealClock, TimerFiresOnTheRealClock) {
    RunLoop& loop = RunLoop::main();
    bool fired = false;
    // A 10 ms timer on real time; the 60 s timeout only bounds a failing run.
    Timer::schedule(0.01, false, [&](Timer&) { fired = true; });
    EXPECT_TRUE(loop.runUntil([&] { return fired; }, 60.0));
}

}  // namespace
