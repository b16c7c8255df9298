/*
 * Drives the intake end to end through a started measurement from VZAMeasurementTestBase and
 * checks what reaches the stored events, the listeners and the interceptor. The fixture records
 * how many events start-up wrote, so newEvents and newNames show only what a test added. Tests
 * that reset baseline_ do so before the calls they check. Each test logs events and calls settle
 * before reading results. A second fixture covers the conditional-user-property step, once with a
 * real trigger and once with a controller that always fails.
 */
#include "analytics/engine/VZAEventIntake.h"

#include <thread>

#include "analytics/engine/MeasurementTestSupport.h"
#include "analytics/reporters/VZAConditionalUserPropertyController.h"
#include "analytics/reporters/VZASessionReporter.h"

namespace {

class VZAEventIntakeTest : public VZAMeasurementTestBase {
  protected:
    // Started, with the start-up's own events out of the way.
    VZAMeasurement& started(VZAMeasurement::Collaborators c) {
        // start() writes automatic events of its own, and counting them here keeps them out of
        // every later comparison.
        auto& m = start(std::move(c));
        baseline_ = rawEvents().size();
        return m;
    }
    VZAMeasurement& started() { return started(collaborators()); }
    std::vector<StoredEvent> newEvents() {
        auto all = rawEvents();
        // The slice relies on rawEvents only growing: it is everything past the count taken at
        // start or at the last reset.
        return std::vector<StoredEvent>(all.begin() + static_cast<long>(baseline_), all.end());
    }
    std::vector<std::string> newNames() {
        std::vector<std::string> names;
        for (const auto& e : newEvents()) names.push_back(e.name);
        return names;
    }
    size_t baseline_ = 0;
};

TEST_F(VZAEventIntakeTest, Routing) {
    struct Case {
        const char* what;
        const char* origin;
        bool isPublic;
        const char* name;
        bool enabled;
        bool ignoreEnabled;
        bool ignoreInterceptor;
        bool withInterceptor;
        bool stored;
        bool listened;
        bool intercepted;
    };
    // Each row follows one routing branch of logEventOnWorkerQueueWithOrigin. "stored" means one
    // new event, "listened" one listener call and "intercepted" one interceptor call. The switch
    // rows pass enabled to the call, not to the measurement, so the event is still stored and only
    // the listeners differ. The last row is the only one neither stored nor heard.
    const Case cases[] = {
        {"switch off, not ignored", "app", true, "song_loaded", false, false, false, true, true, false,
         false},
        {"switch off, ignored", "app", true, "song_loaded", false, true, false, false, true, true, false},
        {"ad exposure origin", "az", false, "_ai", true, false, false, true, true, false, false},
        {"_xa", "auto", false, "_xa", true, false, false, true, true, false, false},
        {"non-public with interceptor", "auto", false, "_vs", true, false, false, true, true, true, false},
        {"public without interceptor", "app", true, "song_loaded", true, false, false, false, true, true,
         false},
        {"interceptor ignored", "app", true, "song_loaded", true, false, true, true, true, true, false},
        {"public with interceptor", "app", true, "song_loaded", true, false, false, true, false, false, true},
    };
    auto& m = started();
    for (const auto& c : cases) {
        // The listener record and the baseline are reset per row, so every count covers this row
        // alone.
        listenedMutex_.lock();
        listened_.clear();
        listenedMutex_.unlock();
        baseline_ = rawEvents().size();
        std::atomic<int> intercepted{0};
        VZAParameters interceptedParameters;
        VZALogEventInterceptor interceptor;
        if (c.withInterceptor)
            interceptor = [&](const std::string&, const std::string&, const VZAParameters& p, double) {
                interceptedParameters = p;
                ++intercepted;
            };
        // Every row passes a screen parameter, so the intercepted row can check that "_sn" was set
        // over the interceptor's parameters.
        VZAParameters screen{{"_sn", VZAValue("Player")}};
        m.logEventWithOrigin(c.origin, c.isPublic, c.name, {}, dispatch::Clock::date().unixSeconds(),
                             c.enabled, c.ignoreEnabled, c.ignoreInterceptor, interceptor, screen);
        settle();
        EXPECT_EQ(newNames().size(), c.stored ? 1u : 0u) << c.what;
        EXPECT_EQ(listened().size(), c.listened ? 1u : 0u) << c.what;
        EXPECT_EQ(intercepted.load(), c.intercepted ? 1 : 0) << c.what;
        if (c.intercepted) {
            EXPECT_TRUE(interceptedParameters.contains("_sn")) << c.what;
        }
    }
}

// Collection switched off on the measurement drops the event in processEventOnWorkerQueue, yet
// listeners still get the copy made before it.
TEST_F(VZAEventIntakeTest, ListenersSeeEventsThePipelineDrops) {
    auto& m = started();
    m.setEnabled(false);
    // Work queued by setEnabled is settled before the listener record is cleared, so only the
    // logged event is counted.
    settle();
    {
        std::lock_guard lock(listenedMutex_);
        listened_.clear();
    }
    logPublic("song_loaded");
    settle();
    EXPECT_TRUE(newNames().empty());
    ASSERT_EQ(listened().size(), 1u);
    EXPECT_EQ(listened()[0], "song_loaded");
}

TEST_F(VZAEventIntakeTest, SafelistDropsEverythingElseAutomaticEventsIncluded) {
    auto c = collaborators();
    c.safelistedEvents = std::vector<std::string>{"song_loaded"};
    // The capture exists before start, so it sees the drops of the start-up events.
    VZAMonitorCapture capture;
    started(c);
    EXPECT_TRUE(rawEventNames().empty());  // "_f", "_s", "_e" dropped
    EXPECT_TRUE(capture.containsCode(23174));
    logPublic("song_loaded");
    logPublic("loop_set");
    settle();
    auto events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "song_loaded");
    // The one event that passes carries the flag the safelist step adds.
    EXPECT_EQ(intParameter(events[0].parameters, "za_safelisted"), 1);
}

TEST_F(VZAEventIntakeTest, EmptySafelistPassesEverythingUnchanged) {
    auto c = collaborators();
    // An empty list behaves like no list: nothing is dropped or flagged.
    c.safelistedEvents = std::vector<std::string>{};
    started(c);
    logPublic("song_loaded");
    settle();
    auto events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].parameters.contains("za_safelisted"));
}

TEST_F(VZAEventIntakeTest, SubscriptionDedupe) {
    started();
    auto subscription = [](int64_t id) {
        return VZAParameters{{"subscription", VZAValue(int64_t(1))},
                             {"_did", VZAValue(id)},
                             {"product_id", VZAValue("pro.monthly")}};
    };
    // The capture starts after start-up, so code 23182 can only come from the second "_did" 41.
    VZAMonitorCapture capture;
    logInternal("_iap", subscription(41));
    logInternal("_iap", subscription(41));
    logInternal("_iap", subscription(42));
    settle();
    auto names = newNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "_iap"), 2);
    EXPECT_TRUE(capture.containsCode(23182));
}

// A cut that fails must log code 23183 and still keep the new "_assc" event.
TEST_F(VZAEventIntakeTest, SubscriptionKeptWhenTheTableCannotBeCut) {
    started();
    onWorker([](VZAMeasurement& m) {
        // A full table whose cut fails; the lookup's INSERT still works.
        auto* store = m.database()->store();
        // A recursive CTE fills the table with rows 'old1' to 'old1000'.
        store->executeSQL(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO subscriptions SELECT 'old' || i FROM n",
            nullptr);
        // The trigger aborts every DELETE on the table, while INSERT is left alone.
        store->executeSQL(
            "CREATE TRIGGER no_cut BEFORE DELETE ON subscriptions BEGIN SELECT RAISE(ABORT, 'no'); END",
            nullptr);
    });
    VZAMonitorCapture capture;
    logInternal("_assc", {{"_did", VZAValue(int64_t(7))}});
    settle();
    EXPECT_TRUE(capture.containsCode(23183));
    EXPECT_EQ(newNames(), std::vector<std::string>{"_assc"});
}

// The first "_ssr" is dropped, the second stores "a,b" and is written, and the third matches it
// and is dropped. Then "_ae" gets "a,b" added and "_s" is followed by an "_ssr" carrying it. That
// gives four new events, with the one kept "_ssr" first.
TEST_F(VZAEventIntakeTest, RolloutDedupeAndSessionStartRollout) {
    started();
    logInternal("_ssr");  // nothing stored, no "_ffr": duplicate
    logInternal("_ssr", {{"_ffr", VZAValue("a,b")}});
    logInternal("_ssr", {{"_ffr", VZAValue("a,b")}});
    settle();
    EXPECT_EQ(newNames(), std::vector<std::string>{"_ssr"});
    EXPECT_EQ(persisted_->ruzoduveFeatureRollouts().string(), "a,b");
    logInternal("_ae");
    logInternal("_s", {{"_sid", VZAValue(int64_t(1))}, {"_sno", VZAValue(int64_t(9))}});
    settle();
    auto events = newEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].name, "_ae");
    EXPECT_EQ(events[1].parameters.value("_ffr")->stringValue(), "a,b");
    EXPECT_EQ(events[2].name, "_s");
    EXPECT_EQ(events[3].name, "_ssr");
    EXPECT_EQ(events[3].parameters.value("_ffr")->stringValue(), "a,b");
}

// With the app inactive and the clock past the timeout, extend_session 1 starts a new session at
// the event's time. "_s" with "_aib" 1 is written before the event, and the session is no longer
// expired.
TEST_F(VZAEventIntakeTest, ExtendSessionInTheBackgroundStartsAnExpiredSession) {
    auto& m = started();
    VZAScreenViewReporter::sharedInstance()->setAppActive(false);
    clock_.advance(3600);  // the session times out
    baseline_ = rawEvents().size();
    logPublic("practice_reminder", {{"extend_session", VZAValue(int64_t(1))}});
    settle();
    auto events = newEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "_s");
    EXPECT_EQ(intParameter(events[0].parameters, "_aib"), 1);
    EXPECT_EQ(events[1].name, "practice_reminder");
    EXPECT_FALSE(m.sessionReporter()->isSessionExpired());
    // The screen view reporter is shared across tests, so its state is restored.
    VZAScreenViewReporter::sharedInstance()->setAppActive(true);
}

// Four threads each log seq 0 to 49 under their own name. The store must hold all 200 in order per
// thread. The last character of the name gives the thread index, 0 to 3.
TEST_F(VZAEventIntakeTest, EventsFromFourThreadsKeepCallOrderPerThread) {
    started();
    constexpr int kPerThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i)
                logPublic("thread_" + std::to_string(t), {{"seq", VZAValue(int64_t(i))}});
        });
    for (auto& thread : threads) thread.join();
    settle();
    std::vector<int64_t> last(4, -1);
    size_t count = 0;
    for (const auto& e : newEvents()) {
        const int t = e.name.back() - '0';
        const int64_t seq = intParameter(e.parameters, "seq");
        EXPECT_EQ(seq, last[t] + 1) << e.name;
        last[t] = seq;
        ++count;
    }
    EXPECT_EQ(count, 4u * kPerThread);
}

}  // namespace

namespace {

class VZAEventIntakeConditionalTest : public VZAMeasurementTestBase {};

// A pending property triggered by "song_loaded" is stored directly on the worker. Logging the
// trigger must write the event, then "streak_started", and set the property to "on".
TEST_F(VZAEventIntakeConditionalTest, ATriggerEventActivatesAPendingPropertyAndItsEventFollows) {
    start();
    onWorker([](VZAMeasurement& m) {
        VZAConditionalUserProperty property;
        property.setName("practice_streak");
        property.setOrigin("app");
        property.setValue(VZAValue("on"));
        property.setTriggerEventName("song_loaded");
        property.setTriggerTimeout(3600);
        property.setTimeToLive(86400);
        property.setTriggeredEvent(VZAEvent::make("app", false, "streak_started", 0, 0, {}));
        property.setCreationTimestamp(VZADatabase::now());
        ASSERT_TRUE(m.database()->conditionalProperties().updateConditionalUserProperty(property, nullptr));
    });
    const size_t before = rawEvents().size();
    logPublic("song_loaded");
    settle();
    auto events = rawEvents();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before].name, "song_loaded");
    EXPECT_EQ(events[before + 1].name, "streak_started");
    ASSERT_TRUE(userProperty("practice_streak"));
    EXPECT_EQ(userProperty("practice_streak")->value().stringValue(), "on");
}

// Always reports the step as failed, so the intake logs 23050 for each event and still writes it.
class VZAEventIntakeFailingConditions : public VZAConditionalUserPropertyController {
  public:
    std::optional<std::vector<VZAEvent>> processEventOnWorkerQueue(const VZAEvent&, VZADatabase&,
                                                                   const EventWriter&) override {
        return std::nullopt;
    }
};

// Start-up events already pass through the failing controller, so a first stored "_f" shows that
// the event was kept.
TEST_F(VZAEventIntakeConditionalTest, AFailedConditionStepKeepsTheEvent) {
    auto c = collaborators();
    c.conditionalUserPropertyController = std::make_shared<VZAEventIntakeFailingConditions>();
    VZAMonitorCapture capture;
    start(c);
    EXPECT_TRUE(capture.containsCode(23050));
    EXPECT_EQ(rawEventNames().front(), "_f");
}

}  // namespace
