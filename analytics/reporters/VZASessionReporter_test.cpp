/*
 * Tests drive VZASessionReporter through a virtual clock and an outlet that records every logged
 * event and property change, so each test can compare the ordered trace and the parameters that
 * were sent. Each test gets a fresh persisted store, seeded with session number 4, no new session
 * due and last activity now, and a remote configuration built from a list of name and value
 * settings. The tests rely on advancing the virtual clock to move the reporter's clock time and to
 * fire due timers. Work that the reporter hands to the main queue runs only when the clock is
 * drained.
 */
#include "analytics/reporters/VZASessionReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// One recorded outlet call; kind is "remove" when setInternalUserProperty receives no value, and
// parameters are filled only for events.
struct VZASessionReporterCall {
    std::string kind;  // "event", "set", "remove"
    std::string name;
    VZAParameters parameters;
    std::optional<VZAValue> value;
};

class VZASessionReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A store of each test's own: a store's delayed write from an earlier test in this
        // process must not land in this one's.
        persisted_ = VZAPersistedConfig::create(std::string("com.larkspan.test.session-reporter.") +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Starting at 4 makes a session start show up as _sno 5 and a stored number of 5.
        persisted_->setSessionNumber(4);
        persisted_->setStartNewSession(false);
        // The last activity is now, so the session has not expired when the reporter is made.
        persisted_->setLastSessionActivityClockTime(VZASessionReporter::currentClockTime());
        // The default configuration has no settings, so efficient engagement reporting and
        // redundant engagement removal stay off unless a test calls useSettings.
        useSettings({});
    }
    // Builds a measurement config message with app id "1:app" and one setting per pair, then
    // replaces config_. The outlet reads config_ on every call, so the new settings apply to every
    // later read.
    void useSettings(std::vector<std::pair<std::string, std::string>> settings) {
        VZAPBMeasurementConfig message;
        NanoSetString(&message, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value("1:app"));
        NanoObjectArray array;
        for (const auto& [name, value] : settings) {
            auto setting = std::make_shared<VZAPBSetting>();
            NanoSetString(setting.get(), VZAPBSlot::Setting::kName, fnd::Value(name));
            NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value(value));
            array.push_back(setting);
        }
        NanoSetArray(&message, VZAPBSlot::MeasurementConfig::kSettings, array);
        config_ = VZARemoteConfig::create("1:app", &message);
    }
    // The outlet lambdas capture the fixture. logInternalEvent also checks that every event has
    // origin "auto". calls_ is cleared before returning, so a trace holds only what the test
    // itself causes.
    std::shared_ptr<VZASessionReporter> makeReporter(bool reporting = true) {
        VZASessionReporter::Outlet outlet;
        outlet.logInternalEvent = [this](const std::string& origin, const std::string& name,
                                         const VZAParameters& parameters) {
            EXPECT_EQ(origin, "auto");
            calls_.push_back({"event", name, parameters, std::nullopt});
        };
        outlet.setInternalUserProperty = [this](const std::string& name, std::optional<VZAValue> value,
                                                const std::string&) {
            calls_.push_back({value ? "set" : "remove", name, {}, value});
        };
        outlet.isAppActive = [this] { return active_.load(); };
        outlet.remoteConfig = [this] { return config_; };
        // Uptime is the system uptime plus extraUptime_, so a test can jump the uptime without
        // moving the clock time.
        outlet.uptime = [this] { return VZASessionReporter::currentSystemUptime() + extraUptime_; };
        auto reporter = std::make_shared<VZASessionReporter>(persisted_, outlet);
        if (reporting) {
            reporter->setReportingEnabled(true);
            // setReportingEnabled hands its timer work to the main queue, and draining the clock
            // runs that work before the test starts.
            clock_.runUntilIdle();
        }
        calls_.clear();
        return reporter;
    }
    std::vector<std::string> trace() const {
        std::vector<std::string> out;
        for (auto& c : calls_) out.push_back(c.kind + " " + c.name);
        return out;
    }
    // Answers -1 when the parameter is absent, so a missing value fails any comparison with a real
    // one.
    static int64_t intParameter(const VZAParameters& p, const char* name) {
        auto* v = p.value(name);
        return v ? v->int64Value() : -1;
    }

    dispatch::VirtualClock clock_;
    std::shared_ptr<VZAPersistedConfig> persisted_;
    std::shared_ptr<VZARemoteConfig> config_;
    std::atomic<bool> active_{true};
    double extraUptime_ = 0;
    std::vector<VZASessionReporterCall> calls_;
};

// 31 minutes is past the 1,800 s timeout. The expected trace clears _sid and _sno, sets them again
// and then logs _s with _sno 5 and _sid equal to the clock time in whole seconds. The stored
// number moves from 4 to 5 and no new session is left due.
TEST_F(VZASessionReporterTest, ActivationAfterTheTimeoutStartsASession) {
    auto reporter = makeReporter();
    clock_.advance(31 * 60);
    calls_.clear();
    reporter->handleAppDidBecomeActive();
    EXPECT_EQ(trace(),
              (std::vector<std::string>{"remove _sid", "remove _sno", "set _sid", "set _sno", "event _s"}));
    EXPECT_EQ(intParameter(calls_[4].parameters, "_sno"), 5);
    EXPECT_EQ(intParameter(calls_[4].parameters, "_sid"), int64_t(VZASessionReporter::currentClockTime()));
    EXPECT_EQ(persisted_->sessionNumber(), 5);
    EXPECT_FALSE(persisted_->startNewSession());
}

// 10 minutes is within the timeout, so activation logs and sets nothing but still arms the
// engagement timer.
TEST_F(VZASessionReporterTest, ActivationWithinTheTimeoutOnlyRearmsEngagement) {
    auto reporter = makeReporter();
    clock_.advance(10 * 60);
    calls_.clear();
    reporter->handleAppDidBecomeActive();
    EXPECT_EQ(trace(), std::vector<std::string>{});
    EXPECT_TRUE(reporter->userEngagementTimer().scheduledTimestamp());
}

// 300 s of activity gives _et 300,000 ms with no _fr parameter, then _ab with no parameters. After
// resigning, the engagement timer is no longer scheduled.
TEST_F(VZASessionReporterTest, ResignAfterFiveMinutesLogsEngagementThenBackground) {
    auto reporter = makeReporter();
    reporter->handleAppDidBecomeActive();
    clock_.advance(300);
    calls_.clear();
    reporter->handleAppWillResignActiveWithScreen(nullptr);
    ASSERT_EQ(trace(), (std::vector<std::string>{"event _e", "event _ab"}));
    EXPECT_EQ(intParameter(calls_[0].parameters, "_et"), 300'000);
    EXPECT_FALSE(calls_[0].parameters.contains("_fr"));
    EXPECT_TRUE(calls_[1].parameters.empty());
    EXPECT_FALSE(reporter->userEngagementTimer().scheduledTimestamp());
}

// With both settings on, no _e is logged and the engagement travels on _ab instead: 42 s gives _et
// 42,000.
TEST_F(VZASessionReporterTest, EfficientReportingWithRedundantRemovalLogsOnlyBackground) {
    useSettings({{"measurement.collection.efficient_engagement_reporting_enabled", "1"},
                 {"measurement.collection.redundant_engagement_removal_enabled", "1"}});
    auto reporter = makeReporter();
    reporter->handleAppDidBecomeActive();
    clock_.advance(42);
    calls_.clear();
    reporter->handleAppWillResignActiveWithScreen(nullptr);
    ASSERT_EQ(trace(), std::vector<std::string>{"event _ab"});
    EXPECT_EQ(intParameter(calls_[0].parameters, "_et"), 42'000);
}

// A 7,200 s jump in uptime is reported as 3,600,000 ms, both as the return value and as _et.
TEST_F(VZASessionReporterTest, EngagementIsCappedAtOneHour) {
    auto reporter = makeReporter();
    reporter->handleAppDidBecomeActive();
    extraUptime_ = 7200;
    calls_.clear();
    EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 3'600'000);
    EXPECT_EQ(intParameter(calls_[0].parameters, "_et"), 3'600'000);
}

// The 0.5 s change logs nothing, yet that half second is still counted: after one more second, _et
// is 1,500 and _si comes from the screen being left. A change whose from-screen is null logs
// nothing more.
TEST_F(VZASessionReporterTest, ScreenChangesBelowOneSecondLogNothing) {
    auto reporter = makeReporter();
    reporter->handleAppDidBecomeActive();
    VZAParameters from{{"_sn", VZAValue("Tools")}, {"_si", VZAValue(int64_t(7))}};
    clock_.advance(0.5);
    calls_.clear();
    reporter->handleScreenDidChangeFromScreen(&from, nullptr);
    EXPECT_TRUE(calls_.empty());
    clock_.advance(1);
    reporter->handleScreenDidChangeFromScreen(&from, nullptr);
    ASSERT_EQ(trace(), std::vector<std::string>{"event _e"});
    EXPECT_EQ(intParameter(calls_[0].parameters, "_et"), 1500);
    EXPECT_EQ(intParameter(calls_[0].parameters, "_si"), 7);
    reporter->handleScreenDidChangeFromScreen(nullptr, &from);
    EXPECT_EQ(calls_.size(), 1u);
}

// The timeout of -5 logs 33001 and becomes 0. After that, even a 1 ms advance makes the session
// expired, so extendSession refuses.
TEST_F(VZASessionReporterTest, NegativeTimeoutBecomesZero) {
    auto reporter = makeReporter();
    VZAMonitorCapture capture;
    reporter->setTimeoutSessionInterval(-5);
    EXPECT_TRUE(capture.containsCode(33001));
    EXPECT_EQ(reporter->timeoutSessionInterval(), 0);
    clock_.advance(0.001);
    EXPECT_TRUE(reporter->isSessionExpired());
    EXPECT_FALSE(reporter->extendSession());
}

// With reporting off, the call returns 0 and sends nothing, but it still moves the last activity
// forward and arms the engagement timer. Once the app is inactive, the same call returns 0 and
// logs 33006.
TEST_F(VZASessionReporterTest, ReportingOffStillRestartsTheEngagementClock) {
    auto reporter = makeReporter(false);
    clock_.advance(120);
    const double before = persisted_->lastSessionActivityClockTime();
    EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
    EXPECT_TRUE(calls_.empty());
    EXPECT_GT(persisted_->lastSessionActivityClockTime(), before);
    EXPECT_TRUE(reporter->userEngagementTimer().scheduledTimestamp());
    // Inactive: nothing at all changes.
    active_ = false;
    VZAMonitorCapture capture;
    EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
    EXPECT_TRUE(capture.containsCode(33006));
}

// With the default configuration, each 3,600 s of uninterrupted activity posts the notification
// once and logs one _e of 3,600,000 ms. The observer is removed at the end so that later tests are
// not counted.
TEST_F(VZASessionReporterTest, EngagementTimerPostsAndLogsOncePerInterval) {
    auto reporter = makeReporter();
    int posts = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kVZASessionReporterEngagementTimerDidFire, nullptr, [&](const fnd::Notification&) { ++posts; });
    reporter->handleAppDidBecomeActive();
    calls_.clear();
    clock_.advance(3600);
    EXPECT_EQ(posts, 1);
    ASSERT_EQ(trace(), std::vector<std::string>{"event _e"});
    EXPECT_EQ(intParameter(calls_[0].parameters, "_et"), 3'600'000);
    clock_.advance(3600);
    EXPECT_EQ(posts, 2);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

// A last activity of 0 makes a new session due as soon as the reporter is made, even with
// reporting off. Enabling from a worker queue arms the session start timer on the main queue. Ten
// seconds later it sets _sid and _sno and logs _s, with no removals before them, unlike the
// activation path. Disabling from the worker cancels the engagement timer.
TEST_F(VZASessionReporterTest, SwitchFromTheWorkerArmsTimersOnMain) {
    persisted_->setLastSessionActivityClockTime(0);  // a new session is due at creation
    auto reporter = makeReporter(false);
    EXPECT_TRUE(persisted_->startNewSession());
    auto worker = dispatch::Queue::serial("com.larkspan.test.session-worker");
    worker.async([reporter] { reporter->setReportingEnabled(true); });
    clock_.runUntilIdle();
    EXPECT_TRUE(reporter->isReportingEnabled());
    ASSERT_TRUE(reporter->sessionStartTimer().scheduledTimestamp());
    clock_.advance(10);
    EXPECT_EQ(trace(), (std::vector<std::string>{"set _sid", "set _sno", "event _s"}));
    worker.async([reporter] { reporter->setReportingEnabled(false); });
    clock_.runUntilIdle();
    EXPECT_FALSE(reporter->userEngagementTimer().scheduledTimestamp());
}

// The timestamp 1,700,000,123.9 is truncated to _sid 1,700,000,123. _aib is 1 in the background
// and absent otherwise, and the previous timestamp is 0.
TEST_F(VZASessionReporterTest, SessionStartEventBuilder) {
    auto event = VZACreateSessionStartEvent(3, true, 1'700'000'123.9);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name(), "_s");
    EXPECT_EQ(event->origin(), "auto");
    EXPECT_EQ(event->previousTimestamp(), 0);
    EXPECT_EQ(intParameter(event->parameters(), "_sid"), 1'700'000'123);
    EXPECT_EQ(intParameter(event->parameters(), "_sno"), 3);
    EXPECT_EQ(intParameter(event->parameters(), "_aib"), 1);
    EXPECT_FALSE(VZACreateSessionStartEvent(3, false, 1)->parameters().contains("_aib"));
}

// The screen view reporter cuts the free-ride engagement from its own queue while the main
// thread may cut it too: each moment is counted once (and, under TSan, without a race).
TEST_F(VZASessionReporterTest, FreeRideCutsFromTwoThreadsCountEachMomentOnce) {
    // Efficient engagement reporting must be on, or every free-ride cut returns 0. The two
    // concurrent cuts together account for exactly the 10 s, and a third cut right after finds
    // nothing left.
    useSettings({{"measurement.collection.efficient_engagement_reporting_enabled", "1"}});
    auto reporter = makeReporter();
    reporter->handleAppDidBecomeActive();
    clock_.advance(10);
    int64_t fromQueue = 0;
    std::thread queue([&] { fromQueue = reporter->cutFreerideEngagementTimeMillis(); });
    const int64_t fromMain = reporter->cutFreerideEngagementTimeMillis();
    queue.join();
    EXPECT_EQ(fromQueue + fromMain, 10'000);
    EXPECT_EQ(reporter->cutFreerideEngagementTimeMillis(), 0);
}

}  // namespace
