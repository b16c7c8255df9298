/*
 * Tests VZAUploadScheduler on its own. The fixture builds a planner over the shared test database
 * with a connected network, counts calls to its upload handler and to its
 * terminate-background-task hook, and reads the armed alarm as Unix seconds. The tests cover when
 * the alarm is set and kept, unreadable tables, the next-upload time after a success, real-time
 * data and each retry step, the server back-off, a suspension measured in uptime, loss of network
 * and an empty queue.
 */
#include "analytics/engine/VZAUploadScheduler.h"

#include <gtest/gtest.h>

#include "analytics/engine/VZAPipelineTestSupport.h"

namespace {

using namespace vzapipelinetest;

class VZAUploadSchedulerTest : public Fixture {
  protected:
    void SetUp() override {
        Fixture::SetUp();
        network_ = makeNetwork(true);
        VZAUploadScheduleHooks hooks;
        // Each call the planner makes to end the background task is counted, so a test can check
        // that a stop happened.
        hooks.terminateBackgroundTask = [this] { ++terminated_; };
        planner_ = VZAUploadScheduler::create(*database_, persisted_, VZAPipelineSettings(makeConfig({})),
                                              network_, scheduler_, hooks);
        // The handler only counts; no upload is sent, so a test sees exactly when the planner
        // decided an upload was due.
        planner_->setUploadHandler([this] { ++uploads_; });
    }
    void TearDown() override {
        // The planner is released before the remaining scheduled work runs, so nothing left on the
        // clock reaches it.
        planner_.reset();
        clock_.runUntilIdle();
        Fixture::TearDown();
    }
    double now() const { return VZADatabase::now(); }
    void storeAt(double timestamp, bool realtime = false) {
        store(makeMetadata(kAppID), {makeEvent("level_up", timestamp)}, realtime);
    }
    // Returns nullopt when no alarm is armed, which the tests use to check that planning stopped.
    std::optional<double> alarmAt() {
        auto at = planner_->alarm().scheduledTimestamp();
        return at ? std::optional<double>(at->unixSeconds()) : std::nullopt;
    }
    void plan() {
        // Planning runs on the worker queue, like the rest of the pipeline.
        onWorker([&] { planner_->updateSchedule(); });
    }

    std::shared_ptr<VDUNetwork> network_;
    std::shared_ptr<VZAUploadScheduler> planner_;
    int uploads_ = 0;
    int terminated_ = 0;
};

// Traced: data at t arms t+15. Data at t+5 leaves that alarm, because the earlier data already set
// the time. After 5+9.9 = 14.9 s nothing has fired; at 15.1 s exactly one upload has run.
TEST_F(VZAUploadSchedulerTest, TheFirstEventPlansAnUploadFifteenSecondsAfterItAndLaterOnesLeaveTheAlarm) {
    const double first = now();
    storeAt(first);
    plan();
    ASSERT_TRUE(alarmAt());
    EXPECT_DOUBLE_EQ(first + 15, *alarmAt());
    EXPECT_TRUE(capture_.containsCode(23028));

    clock_.advance(5);
    storeAt(now());
    capture_.clear();
    plan();
    EXPECT_DOUBLE_EQ(first + 15, *alarmAt());
    EXPECT_TRUE(capture_.containsCode(23027));
    clock_.advance(9.9);
    EXPECT_EQ(0, uploads_);
    clock_.advance(0.2);
    EXPECT_EQ(1, uploads_);
}

// A table that cannot be read counts as no data: nothing is planned, and the failure is
// logged as the controller's own probe logs it.
TEST_F(VZAUploadSchedulerTest, AnUnreadableTableIsNoDataAndIsLogged) {
    struct Row {
        const char* table;
        int64_t code;
    };
    // Each table is renamed aside so reading it fails. It is renamed back inside the same worker
    // block, so the next row and teardown find it again. Each table has its own log code.
    for (const Row& row : {Row{"queue", 23117}, Row{"raw_events", 23118}}) {
        SCOPED_TRACE(row.table);
        storeAt(now());
        capture_.clear();
        onWorker([&] {
            ASSERT_TRUE(database_->store()->executeSQL(std::string("ALTER TABLE ") + row.table +
                                                           " RENAME TO " + row.table + "_aside",
                                                       nullptr));
            planner_->updateSchedule();
            EXPECT_FALSE(planner_->hasDataToUpload());
            ASSERT_TRUE(database_->store()->executeSQL(
                std::string("ALTER TABLE ") + row.table + "_aside RENAME TO " + row.table, nullptr));
        });
        EXPECT_FALSE(alarmAt());
        EXPECT_TRUE(capture_.containsCode(row.code));
        EXPECT_TRUE(capture_.containsCode(23024));
    }
}

// Times are relative to L, the data time. The retry gaps 1800, 5400, 12600, 27000, 55800 and
// 113400 grow by 3600, 7200, 14400, 28800 and 57600. After the last one the planner returns 0.
TEST_F(VZAUploadSchedulerTest, NextUploadingTimeFollowsSuccessRealtimeDataAndTheRetrySchedule) {
    struct Case {
        const char* what;
        double success, failure;  // relative to the data time L (0: none)
        bool realtime;
        double dataAgo;              // L = now - dataAgo
        std::optional<double> next;  // relative to L; nullopt: no upload due
        std::optional<double> nextFromSuccess = std::nullopt;
    };
    // Trace of the first row: data is 10 s old and the success was 50 s before it, so the next
    // upload is due at success + 3600. The "after the fifth" failure at L+60000 falls between the
    // fifth retry and the sixth, so the sixth (15 + 113400) is next.
    const Case cases[] = {
        {"success within the hour", -50, 0, false, 10, std::nullopt, 3600},
        {"real-time within 10 s of the success", -3, 0, true, 2, std::nullopt, 10},
        {"real-time later than that", -100, 0, true, 1, 15},
        // Retries follow the planned time (data + 15 s) by 1,800, 5,400, ... 113,400 s.
        {"failure at the data time", 0, 1e-3, false, 10, 15 + 1800},
        {"after the first retry", 0, 15 + 1800, false, 10, 15 + 5400},
        {"after the third", 0, 15 + 12600, false, 10, 15 + 27000},
        {"after the fifth", 0, 60000, false, 10, 15 + 113400},
        {"after the last", 0, 15 + 113400, false, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The database is emptied for each case so only this case's single event decides the
        // result.
        ASSERT_TRUE(database_->reset(nullptr));
        const double latest = now() - c.dataAgo;
        storeAt(latest, c.realtime);
        // A zero offset means "none", and 0 is stored as an unset timestamp.
        persisted_->setLastSuccessfulUploadTimestamp(c.success ? latest + c.success : 0);
        persisted_->setLastFailedUploadTimestamp(c.failure ? latest + c.failure : 0);
        const double next = onWorker([&] { return planner_->nextUploadingTime(); });
        if (c.nextFromSuccess)
            EXPECT_DOUBLE_EQ(latest + c.success + *c.nextFromSuccess, next);
        else if (*c.next == 0)
            EXPECT_EQ(0, next);
        else
            EXPECT_DOUBLE_EQ(latest + *c.next, next);
    }
}

// Real-time data does not shorten a back-off: the alarm sits 43200 s (12 h) after the back-off
// time and fires exactly at 43200 s, not 1 s before.
TEST_F(VZAUploadSchedulerTest, AServerBackOffHoldsEveryUploadForItsPeriod) {
    const double backoffAt = now();
    persisted_->setLastBackoffTimestamp(backoffAt);
    storeAt(now(), true);
    plan();
    ASSERT_TRUE(alarmAt());
    EXPECT_DOUBLE_EQ(backoffAt + 43200, *alarmAt());
    clock_.advance(43199);
    EXPECT_EQ(0, uploads_);
    clock_.advance(1);
    EXPECT_EQ(1, uploads_);
}

TEST_F(VZAUploadSchedulerTest, ASuspensionHoldsPlanningForAnHourOfUptime) {
    storeAt(now());
    planner_->setSuspendedUploadTimestamp(VZAUploadScheduler::deviceUptime());
    // Steps are cumulative: after 0, 1800 and 3599 s of uptime the planning is still held each
    // time. The final second reaches 3600 s, which clears the suspension.
    for (double step : {0.0, 1800.0, 1799.0}) {
        clock_.advance(step);
        capture_.clear();
        plan();
        EXPECT_TRUE(capture_.containsCode(23023)) << step;
        EXPECT_FALSE(alarmAt());
    }
    clock_.advance(1);
    capture_.clear();
    plan();
    EXPECT_EQ(0, planner_->suspendedUploadTimestamp());
    EXPECT_TRUE(capture_.containsCode(23028));
    // The event stored at the start is now 3600 s old, past its 15 s delay, so the planning itself
    // starts the upload instead of arming an alarm.
    EXPECT_EQ(1, uploads_) << "the data is an hour old: the upload is due at once";
}

TEST_F(VZAUploadSchedulerTest, WithoutNetworkNothingIsPlannedUntilReachabilityReturns) {
    setConnected(*network_, false);
    storeAt(now());
    plan();
    EXPECT_TRUE(capture_.containsCode(23026));
    EXPECT_FALSE(alarmAt());
    // Stopping for lack of network also ends the background task.
    EXPECT_GE(terminated_, 1);
    clock_.advance(3600);
    EXPECT_EQ(0, uploads_);

    capture_.clear();
    setConnected(*network_, true);
    // Only the reachability change is made here; the re-planning and the upload it starts come
    // from the planner itself.
    clock_.runUntilIdle();
    EXPECT_TRUE(capture_.containsCode(23028)) << "the reachability change re-planned";
    EXPECT_EQ(1, uploads_);
}

// With an empty database, one planning ends the background task exactly once and arms nothing.
TEST_F(VZAUploadSchedulerTest, NothingToUploadStopsPlanning) {
    plan();
    EXPECT_TRUE(capture_.containsCode(23024));
    EXPECT_FALSE(alarmAt());
    EXPECT_EQ(1, terminated_);
}

}  // namespace
