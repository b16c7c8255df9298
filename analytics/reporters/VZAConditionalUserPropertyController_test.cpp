/*
 * Exercises the conditional user property controller against a real measurement database in a
 * fresh temporary directory, with its own scheduler and an event sink that records every event the
 * controller writes. Requests go through the any-thread methods, and each test then waits on the
 * worker queue with flush() so the database rows and recorded events can be checked at once.
 * Logged events are fed to processEventOnWorkerQueue on that queue, as the event pipeline would
 * feed them. Time moves only through clock_.advance(), and the timeout and expiry expectations
 * below depend on those steps.
 */
#include "analytics/reporters/VZAConditionalUserPropertyController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <filesystem>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"

namespace {

class VZAConditionalUserPropertyControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vza-cup-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the buffer must be writable; a null result
        // stops the test before any database is opened.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        db_ = VZADatabase::createAtPath(root_ + "/m.sql", nullptr, nullptr);
        ASSERT_TRUE(db_);
        scheduler_ = std::make_shared<VZAScheduler>("com.larkspan.test.cup");
        VZAConditionalUserPropertyController::Environment environment;
        // The environment lambdas capture this, so the fixture must outlive every block still
        // queued on the worker queue; TearDown flushes before anything is destroyed for that
        // reason.
        environment.database = [this] { return db_.get(); };
        // enabled_ is atomic because the controller reads it from the worker queue while a test
        // may flip it on the main thread.
        environment.isEnabled = [this] { return enabled_.load(); };
        // Events arrive on the worker queue; the mutex keeps the appends apart from the reads in
        // writtenNames().
        environment.writeEvent = [this](VZAEvent event) {
            std::lock_guard lock(mutex_);
            written_.push_back(std::move(event));
        };
        environment.scheduler = [this] { return scheduler_; };
        controller_ = std::make_shared<VZAConditionalUserPropertyController>(std::move(environment));
    }
    void TearDown() override {
        // Waits out queued worker work first, so no block runs against a database or controller
        // that has already been reset.
        flush();
        controller_.reset();
        db_.reset();
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    void flush() {
        // An empty synchronous block returns only after the blocks queued ahead of it have run,
        // which is how each test waits for set and clear work.
        scheduler_->dispatchSyncOnWorkerQueue("test", [] {});
    }
    // Origin "app" with an empty parameter list; the dereference assumes these fixed names always
    // pass the event rules.
    static VZAEvent event(const std::string& name, double time = 0) {
        return *VZAEvent::make("app", false, name, time, 0, {});
    }
    // Leaves the name empty on purpose: set() passes the name separately, and IntervalBounds sets
    // it by hand before validating.
    static VZAConditionalUserProperty record(const std::string& trigger, double timeout = 60,
                                             double ttl = 3600, const std::string& value = "gold") {
        VZAConditionalUserProperty r;
        r.setOrigin("zc");
        r.setValue(VZAValue(value));
        r.setTriggerEventName(trigger);
        r.setTriggerTimeout(timeout);
        r.setTimeToLive(ttl);
        r.setTriggeredEvent(event("on_trigger"));
        r.setTimedOutEvent(event("on_timeout"));
        r.setExpiredEvent(event("on_expiry"));
        return r;
    }
    void set(const VZAConditionalUserProperty& r, const std::string& name) {
        controller_->setConditionalUserProperty(&r, name);
        flush();
    }
    // Runs one logged event through the controller on the worker queue.
    std::optional<std::vector<VZAEvent>> logEvent(const std::string& name) {
        std::optional<std::vector<VZAEvent>> out;
        scheduler_->dispatchSyncOnWorkerQueue("test", [&] {
            out = controller_->processEventOnWorkerQueue(event(name, VZADatabase::now()), *db_,
                                                         [this](VZAEvent e) {
                                                             std::lock_guard lock(mutex_);
                                                             written_.push_back(std::move(e));
                                                         });
        });
        return out;
    }
    std::optional<VZAConditionalUserProperty> stored(const std::string& name) {
        // Reads straight from the database, bypassing the controller, so the result shows what was
        // committed.
        return db_->conditionalProperties().conditionalUserPropertyWithName(name, nullptr);
    }
    std::optional<VZAUserAttribute> property(const std::string& name) {
        return db_->userProperties().userAttributeWithName(name, nullptr);
    }
    std::vector<std::string> writtenNames() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& e : written_) out.push_back(e.name());
        return out;
    }

    dispatch::VirtualClock clock_;
    std::string root_;
    std::unique_ptr<VZADatabase> db_;
    std::shared_ptr<VZAScheduler> scheduler_;
    std::shared_ptr<VZAConditionalUserPropertyController> controller_;
    std::atomic<bool> enabled_{true};
    std::mutex mutex_;
    std::vector<VZAEvent> written_;
};

// The upper bound is 180 days: 180 × 86 400 = 15 552 000 s, so 15 552 001 is one second past it,
// and 0.0005 is below the 0.001 s floor. A bad trigger timeout logs 11000 and a bad time to live
// 11001.
TEST_F(VZAConditionalUserPropertyControllerTest, IntervalBounds) {
    struct Case {
        double timeout, ttl;
        bool accepted;
        int64_t code;
    } cases[] = {
        {0.0005, 60, false, 11000}, {15'552'001, 60, false, 11000}, {60, 0.0005, false, 11001},
        {60, 15'552'000, true, 0},  {0.001, 0.001, true, 0},        {15'552'000, 60, true, 0},
    };
    for (const auto& c : cases) {
        VZAMonitorCapture capture;
        auto r = record("go", c.timeout, c.ttl);
        // The lambda names a copy "p", because validation needs a name and record() leaves it
        // empty.
        EXPECT_EQ(VZAIsValidConditionalUserProperty([&] {
                      r.setName("p");
                      return r;
                  }()),
                  c.accepted)
            << c.timeout << " " << c.ttl;
        if (c.code) {
            EXPECT_TRUE(capture.containsCode(c.code));
        }
    }
    set(record("go", 0.0005), "p");
    EXPECT_FALSE(stored("p"));
    set(record("go", 60, 15'552'000), "p");
    EXPECT_TRUE(stored("p"));
}

TEST_F(VZAConditionalUserPropertyControllerTest, Transitions) {
    // absent → Active without a trigger name: property set at creation, triggered event then.
    const double created = VZADatabase::now();
    set(record(""), "now_on");
    ASSERT_TRUE(stored("now_on"));
    EXPECT_TRUE(stored("now_on")->isActive());
    ASSERT_TRUE(property("now_on"));
    // With no trigger event name the record is active from the start, so the property's set time
    // equals the creation time read just before the set.
    EXPECT_DOUBLE_EQ(property("now_on")->lastSetTimestamp(), created);
    ASSERT_EQ(writtenNames(), std::vector<std::string>{"on_trigger"});
    EXPECT_DOUBLE_EQ(written_[0].timestamp(), created);
    // The written triggered event carries the record's origin "zc", not the "app" origin it was
    // built with.
    EXPECT_EQ(written_[0].origin(), "zc");

    // absent → Pending; Pending set again → replaced, timeout counted from the new creation.
    set(record("go", 60), "pend");
    EXPECT_FALSE(stored("pend")->isActive());
    clock_.advance(50);
    set(record("go", 60, 3600, "silver"), "pend");
    clock_.advance(50);
    // 50 + 50 = 100 s since the first set exceeds the 60 s timeout, but only 50 s have passed
    // since the replacing set, so the event still triggers and the new value "silver" becomes the
    // property.
    auto triggered = logEvent("go");
    ASSERT_TRUE(triggered);
    ASSERT_EQ(triggered->size(), 1u);
    EXPECT_EQ((*triggered)[0].name(), "on_trigger");
    EXPECT_TRUE(stored("pend")->isActive());
    EXPECT_EQ(property("pend")->value().stringValue(), "silver");

    // Active set again: value row replaced, trigger history kept.
    const double triggeredAt = stored("pend")->triggeredTimestamp();
    set(record("other", 10, 3600, "bronze"), "pend");
    // The second set's trigger name "other" and timeout 10 are ignored for an active record; only
    // its value replaces the old one.
    EXPECT_EQ(stored("pend")->triggerEventName(), "go");
    EXPECT_DOUBLE_EQ(stored("pend")->triggeredTimestamp(), triggeredAt);
    EXPECT_EQ(stored("pend")->value()->stringValue(), "bronze");

    // Active past its time to live: property and row go, expired event written.
    clock_.advance(3601);
    written_.clear();
    // 3601 s exceeds the 3600 s time to live of both active records, so one event removes both and
    // writes two expired events.
    ASSERT_TRUE(logEvent("anything"));
    EXPECT_FALSE(stored("pend"));
    EXPECT_FALSE(property("pend"));
    EXPECT_FALSE(stored("now_on"));
    EXPECT_EQ(writtenNames(), (std::vector<std::string>{"on_expiry", "on_expiry"}));

    // Clearing a Pending record logs the clear event and deletes no user property.
    ASSERT_TRUE(db_->userProperties().updateUserAttribute(
        *VZAUserAttribute::make("app", "waiting", VZAValue("x"), 1), nullptr));
    set(record("go"), "waiting");
    written_.clear();
    controller_->clearConditionalUserPropertyWithClearEvent(event("cleared"), "waiting");
    flush();
    EXPECT_FALSE(stored("waiting"));
    // The user property was written directly beforehand; clearing a pending record must leave it
    // untouched, because a pending record never set it.
    EXPECT_TRUE(property("waiting"));
    EXPECT_EQ(writtenNames(), std::vector<std::string>{"cleared"});

    // Clearing a name without a record logs 11018 and no event.
    VZAMonitorCapture capture;
    written_.clear();
    controller_->clearConditionalUserPropertyWithClearEvent(event("cleared"), "nobody");
    flush();
    // Clearing a name that has no record logs 11018 and writes no clear event.
    EXPECT_TRUE(capture.containsCode(11018));
    EXPECT_TRUE(writtenNames().empty());

    // A nil value clears an Active record and its property.
    set(record(""), "gone");
    ASSERT_TRUE(property("gone"));
    auto nilValue = record("");
    nilValue.setValue(std::nullopt);
    nilValue.setExpiredEvent(event("nil_clear"));
    set(nilValue, "gone");
    EXPECT_FALSE(stored("gone"));
    EXPECT_FALSE(property("gone"));
}

TEST_F(VZAConditionalUserPropertyControllerTest, TriggerAtTheTimeoutAndTimeOutASecondLater) {
    set(record("go", 60), "edge");
    // Exactly 60 s after creation still triggers, so the timeout bound is inclusive.
    clock_.advance(60);
    auto atTimeout = logEvent("go");
    ASSERT_TRUE(atTimeout);
    EXPECT_EQ(atTimeout->size(), 1u);
    EXPECT_TRUE(stored("edge")->isActive());

    set(record("go", 60), "late");
    // 61 s exceeds the 60 s timeout: the record is removed and its timed-out event written during
    // the call, and nothing triggers. "edge" is active with a 3600 s time to live, so the 121 s
    // elapsed leave it in place.
    clock_.advance(61);
    written_.clear();
    auto after = logEvent("go");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    EXPECT_FALSE(stored("late"));
    EXPECT_EQ(writtenNames(), std::vector<std::string>{"on_timeout"});
    EXPECT_TRUE(stored("edge"));
}

TEST_F(VZAConditionalUserPropertyControllerTest, OneEventTriggersTwoRecords) {
    set(record("go"), "first");
    set(record("go"), "second");
    written_.clear();
    auto triggered = logEvent("go");
    ASSERT_TRUE(triggered);
    EXPECT_EQ(triggered->size(), 2u);
    // The caller writes them after the event itself: nothing was written during the call.
    EXPECT_TRUE(writtenNames().empty());
    EXPECT_TRUE(property("first"));
    EXPECT_TRUE(property("second"));
}

TEST_F(VZAConditionalUserPropertyControllerTest, SaveFailureRollsTheWholeCallBack) {
    set(record("go", 10), "old");
    set(record("go", 600), "fresh");
    // These triggers make SQLite abort any insert or update that sets active = 1, so activating
    // "fresh" fails after "old" has already been marked for removal in the same call.
    clock_.advance(30);  // "old" has timed out, "fresh" is triggerable
    ASSERT_TRUE(
        db_->store()->executeSQL("CREATE TRIGGER refuse BEFORE UPDATE ON conditional_properties "
                                 "WHEN NEW.active = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                 nullptr));
    ASSERT_TRUE(
        db_->store()->executeSQL("CREATE TRIGGER refuse_insert BEFORE INSERT ON conditional_properties "
                                 "WHEN NEW.active = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                 nullptr));
    written_.clear();
    VZAMonitorCapture capture;
    // The failed activation rolls back the removal of "old" as well, logs 10011, answers nothing
    // and writes no timed-out event.
    EXPECT_FALSE(logEvent("go"));
    EXPECT_TRUE(capture.containsCode(10011));
    EXPECT_TRUE(stored("old"));
    EXPECT_FALSE(stored("fresh")->isActive());
    EXPECT_FALSE(property("fresh"));
    EXPECT_TRUE(writtenNames().empty());
}

TEST_F(VZAConditionalUserPropertyControllerTest, PrefixAndOriginMatchLiterally) {
    set(record("go"), "a_b");
    set(record("go"), "axb");
    set(record("go"), "Ab_c");
    auto names = [](const std::optional<std::vector<VZAConditionalUserProperty>>& records) {
        std::set<std::string> out;
        if (records)
            for (auto& r : *records) out.insert(r.name());
        return out;
    };
    // "_" matches only itself, so "axb" does not match "a_"; an empty origin matches every origin.
    EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix("a_", "")),
              (std::set<std::string>{"a_b"}));
    // The match ignores ASCII case, so "ab" finds "Ab_c".
    EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix("ab", "")),
              (std::set<std::string>{"Ab_c"}));
    EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix("", "zc")).size(), 3u);
    EXPECT_TRUE(names(controller_->conditionalUserPropertiesWithNamePrefix("", "zz")).empty());
    auto listed = controller_->interopConditionalUserProperties("zc", "axb");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["value"].string(), "gold");
    // With measurement disabled the query gives nothing and logs 11005 instead of reading the
    // database.
    enabled_ = false;
    VZAMonitorCapture capture;
    EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix("a", ""));
    EXPECT_TRUE(capture.containsCode(11005));
}

TEST_F(VZAConditionalUserPropertyControllerTest, UnansweredQueryGivesNothingAfterThirtySeconds) {
    set(record("go"), "held");
    // A suspended worker queue never answers, so the call can only return through its 30 second
    // limit, checked here to within one second.
    scheduler_->workerQueue().suspend();
    const double before = dispatch::Clock::now();
    EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix("", ""));
    EXPECT_GE(dispatch::Clock::now() - before, 30.0);
    EXPECT_LT(dispatch::Clock::now() - before, 31.0);
    scheduler_->workerQueue().resume();
    flush();  // the late answer is dropped safely
}

TEST_F(VZAConditionalUserPropertyControllerTest, InteropClearIsAddressedByTheGivenName) {
    set(record("go"), "target");
    set(record("go"), "level");
    written_.clear();
    controller_->interopClearConditionalUserProperty("target", "zc", "cleared",
                                                     fnd::Dictionary{{"level", fnd::Value(int64_t(3))}});
    flush();
    EXPECT_FALSE(stored("target"));
    EXPECT_TRUE(stored("level"));
    ASSERT_EQ(writtenNames(), std::vector<std::string>{"cleared"});
    EXPECT_TRUE(written_[0].parameters().contains("level"));
    // Without parameters the clear still happens.
    controller_->interopClearConditionalUserProperty("level", "zc", "", {});
    flush();
    EXPECT_FALSE(stored("level"));

    // A set from the dictionary form.
    fnd::Dictionary trigger{{"origin", fnd::Value("zc")}, {"name", fnd::Value("on_trigger")}};
    // No "triggerEventName" is given, so the record is active at once and its value becomes the
    // property.
    controller_->interopSetConditionalUserProperty(fnd::Dictionary{{"name", fnd::Value("from_map")},
                                                                   {"origin", fnd::Value("zc")},
                                                                   {"value", fnd::Value("v")},
                                                                   {"triggerTimeout", fnd::Value(60.0)},
                                                                   {"timeToLive", fnd::Value(60.0)},
                                                                   {"triggeredEvent", fnd::Value(trigger)}});
    flush();
    ASSERT_TRUE(stored("from_map"));
    EXPECT_TRUE(stored("from_map")->isActive());
    EXPECT_EQ(property("from_map")->value().stringValue(), "v");
}

}  // namespace
