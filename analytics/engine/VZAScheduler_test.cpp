/*
 * Checks the worker queue's shape, per-thread order, exception and empty-block logging, the
 * main-thread guard and the self-deadlock assertion, then the alarm's re-arming, cancelling,
 * firing and destruction. Each fixture holds a virtual clock, which tests advance or run until
 * idle before checking, and a monitor capture whose codes and messages they compare.
 */
#include "analytics/engine/VZAScheduler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analytics/engine/VZAAlarm.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Error.h"

namespace {

class VZASchedulerTest : public ::testing::Test {
  protected:
    dispatch::VirtualClock clock_;
    VZAMonitorCapture capture_;
    VZAScheduler scheduler_{"com.vodade.ruro.worker"};
};

TEST_F(VZASchedulerTest, WorkerQueueIsLabelledSerialOnBackgroundPriority) {
    EXPECT_EQ("com.vodade.ruro.worker", scheduler_.workerQueue().label());
    EXPECT_TRUE(scheduler_.workerQueue().isSerial());
    EXPECT_EQ(dispatch::Queue::global(dispatch::Priority::Background), scheduler_.workerQueue().target());
}

// Four threads each queue 50 blocks; each block records t * 1000 + i, so thread 2's eighth block
// records 2007.
TEST_F(VZASchedulerTest, BlocksFromSeveralThreadsRunInSubmissionOrderPerThread) {
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                scheduler_.scheduleOnWorkerQueue("VZAMeasurement:1", [&, t, i] {
                    std::lock_guard lock(mutex);
                    ran.push_back(t * 1000 + i);
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    clock_.runUntilIdle();
    ASSERT_EQ(200u, ran.size());
    // v / 1000 picks the thread and v % 1000 the index; each index must exceed the last one seen
    // for its thread, while threads may interleave.
    int last[4] = {-1, -1, -1, -1};
    for (int v : ran) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
}

TEST_F(VZASchedulerTest, ThrowingBlocksAreLoggedAndTheQueueGoesOn) {
    struct Row {
        const char* what;
        std::function<void()> raise;
    };
    // One row per catch clause of the scheduler's exception helper: an fnd::Exception, a
    // std::exception and an int.
    const Row rows[] = {
        {"fnd", [] { throw fnd::Exception(fnd::kInvalidArgumentException, "bad"); }},
        {"std", [] { throw std::runtime_error("bad"); }},
        {"other", [] { throw 42; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        capture_.clear();
        bool nextRan = false;
        // The asynchronous path logs 30000 only, and the block queued after the throwing one still
        // runs.
        scheduler_.scheduleOnWorkerQueue("VZAMeasurement:7", row.raise);
        scheduler_.scheduleOnWorkerQueue("VZAMeasurement:8", [&] { nextRan = true; });
        clock_.runUntilIdle();
        EXPECT_TRUE(nextRan);
        EXPECT_EQ(std::vector<int64_t>{30000}, capture_.codes());
        EXPECT_EQ("Exception on worker queue. Block ID=VZAMeasurement:7. Exception",
                  capture_.records()[0].message);

        capture_.clear();
        nextRan = false;
        // The synchronous path logs 30003 for the throw, then 30004 because the block did not
        // complete; no clock run is needed since sync waits.
        scheduler_.dispatchSyncOnWorkerQueue("VZAMeasurement:9", row.raise);
        scheduler_.dispatchSyncOnWorkerQueue("VZAMeasurement:10", [&] { nextRan = true; });
        EXPECT_TRUE(nextRan);
        EXPECT_EQ((std::vector<int64_t>{30003, 30004}), capture_.codes());
    }
}

TEST_F(VZASchedulerTest, EmptyBlocksAreLoggedAndNotQueued) {
    // Both calls return at once with nothing queued, so the codes appear in call order without
    // running the clock.
    scheduler_.scheduleOnWorkerQueue("A", nullptr);
    scheduler_.dispatchSyncOnWorkerQueue("B", nullptr);
    EXPECT_EQ((std::vector<int64_t>{30005, 30002}), capture_.codes());
    EXPECT_EQ("Nil block dispatched asynchronously on worker queue. Block ID=A.",
              capture_.records()[0].message);
}

TEST_F(VZASchedulerTest, MainThreadGuardReportsOnlyTheMainThread) {
    // The test body runs on the main thread here, so the guard answers false and puts the
    // placeholder in place of the empty name.
    EXPECT_FALSE(VZAScheduler::checkOnBackgroundThreadWithMethodName(""));
    EXPECT_EQ("Method <empty method name> should execute on background thread",
              capture_.records().at(0).message);
    capture_.clear();
    bool answer = false;
    scheduler_.scheduleOnWorkerQueue("C", [&] {
        answer = VZAScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
    });
    clock_.runUntilIdle();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(capture_.codes().empty());
}

TEST(VZASchedulerDeathTest, SyncFromTheWorkerQueueAsserts) {
    // The threadsafe style re-runs the test in a fresh process, which suits a statement that
    // starts queue threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The inner synchronous dispatch runs on the worker queue itself, so the assertion aborts and
    // its text must contain the expected phrase.
    EXPECT_DEATH(
        {
            VZAScheduler scheduler("com.vodade.ruro.worker");
            scheduler.dispatchSyncOnWorkerQueue("outer",
                                                [&] { scheduler.dispatchSyncOnWorkerQueue("inner", [] {}); });
        },
        "would wait for itself forever");
}

// ---- VZAAlarm ----

class VZAAlarmTest : public ::testing::Test {
  protected:
    int count(const std::string& message) {
        int n = 0;
        for (const auto& record : capture_.records()) n += record.message == message;
        return n;
    }
    dispatch::VirtualClock clock_;
    VZAMonitorCapture capture_;
    dispatch::Queue queue_ = dispatch::Queue::serial("VZAAlarmTest");
};

TEST_F(VZAAlarmTest, EdgeCases) {
    struct Row {
        const char* name;
        std::function<void(VZAAlarm&, std::vector<std::string>&)> act;
        std::vector<std::string> ran;
        const char* logged;  // a message that must appear `times` times
        int times;
        bool armedAfter;
    };
    // Each row acts on a fresh alarm, then the clock moves 10 s; it lists the blocks that ran, a
    // message with its expected count and whether the alarm stays armed.
    const Row rows[] = {
        {"re-arming replaces the pending fire",
         [](VZAAlarm& a, auto& ran) {
             // The second arming replaces the first; the cancel message is expected twice, once
             // for the replaced fire and once around the 3 s fire, as the single-fire test also
             // expects one.
             a.runAfterDelay(5, [&] { ran.push_back("first"); });
             a.runAfterDelay(3, [&] { ran.push_back("second"); });
         },
         {"second"},
         "Measurement timer canceled",
         2,
         false},
        {"an empty block leaves the pending fire",
         [](VZAAlarm& a, auto& ran) {
             a.runAfterDelay(5, [&] { ran.push_back("first"); });
             // An empty block is refused and logged, and the 5 s fire stays armed and runs within
             // the 10 s.
             a.runAfterDelay(1, nullptr);
         },
         {"first"},
         "Measurement timer tried to schedule an empty block",
         1,
         false},
        {"cancel on an idle alarm is silent", [](VZAAlarm& a, auto&) { a.cancel(); }, {}, nullptr, 0, false},
        {"cancel stops the fire",
         [](VZAAlarm& a, auto& ran) {
             a.runAfterDelay(5, [&] { ran.push_back("first"); });
             a.cancel();
         },
         {},
         "Measurement timer canceled",
         1,
         false},
        {"a negative delay fires at once",
         [](VZAAlarm& a, auto& ran) { a.runAfterDelay(-4, [&] { ran.push_back("now"); }); },
         {"now"},
         "Measurement timer fired",
         1,
         false},
        {"the block re-arms its own alarm, which is idle by then",
         [](VZAAlarm& a, auto& ran) {
             // Inside its own fire the alarm reports no scheduled time; the 100 s re-arm lies past
             // the 10 s advance and stays armed.
             a.runAfterDelay(2, [&a, &ran] {
                 ran.push_back(a.scheduledTimestamp() ? "armed" : "idle");
                 a.runAfterDelay(100, [&] { ran.push_back("late"); });
             });
         },
         {"idle"},
         "Measurement timer fired",
         1,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture_.clear();
        std::vector<std::string> ran;
        {
            // The alarm lives only in this scope, so it is destroyed before the check that a
            // silent row logged no code at all.
            VZAAlarm alarm(queue_, "Measurement timer");
            queue_.sync([&] { row.act(alarm, ran); });
            clock_.advance(10);
            EXPECT_EQ(row.ran, ran);
            if (row.logged) {
                EXPECT_EQ(row.times, count(row.logged));
            }
            EXPECT_EQ(row.armedAfter, alarm.scheduledTimestamp().has_value());
            EXPECT_EQ(row.armedAfter, alarm.hasActiveTimer());
        }
        if (!row.logged) {
            EXPECT_TRUE(capture_.codes().empty());
        }
    }
}

TEST_F(VZAAlarmTest, FiresAtItsWallClockDeadlineAndAnEmptyNameIsTimer) {
    VZAAlarm alarm(queue_, "");
    bool fired = false;
    fnd::Date start = dispatch::Clock::date();
    alarm.runAfterDelay(30, [&] { fired = true; });
    ASSERT_TRUE(alarm.scheduledTimestamp());
    // The deadline is 30 s of clock time after start; at 29.999 s it has not fired and the last
    // 0.001 s fires it.
    EXPECT_DOUBLE_EQ(30, alarm.scheduledTimestamp()->secondsSince(start));
    EXPECT_TRUE(alarm.hasActiveTimer());
    clock_.advance(29.999);
    EXPECT_FALSE(fired);
    clock_.advance(0.001);
    EXPECT_TRUE(fired);
    EXPECT_EQ(1, count("Timer fired"));
    EXPECT_EQ(1, count("Timer scheduled to fire in approx. (s)"));
    EXPECT_EQ(1, count("Timer canceled"));
}

TEST_F(VZAAlarmTest, DestructionCancels) {
    bool fired = false;
    {
        VZAAlarm alarm(queue_, "Session timer");
        // The alarm goes out of scope 1 s before its deadline, so advancing 2 s fires nothing.
        alarm.runAfterDelay(1, [&] { fired = true; });
    }
    clock_.advance(2);
    EXPECT_FALSE(fired);
}

}  // namespace
