/*
 * Exercises the lifecycle reporter through a fully started measurement controller from
 * VZAMeasurementTestBase: each test calls start(), reads what was written through rawEvents(),
 * queued() or userProperty(), and drives the app's life by posting notifications to the default
 * center. Work meant for the worker queue is handed to onWorker, and settle() waits for queued
 * work before results are checked. Tests with several cases call TearDown() and SetUp() between
 * cases so that stored properties, the keychain and persisted settings start empty each time. The
 * last test checks the process-wide launch path through VZAMeasurement::load.
 */
#include "analytics/engine/VZALifecycleReporter.h"

#include "analytics/config/VZAMeasurementConfigTestSupport.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/MeasurementTestSupport.h"
#include "analytics/engine/VZAAppNotifications.h"
#include "analytics/model/VZAKeychainWrapper.h"
#include "analytics/reporters/VZASessionReporter.h"
#include "platform/foundation/Bundle.h"

namespace {

class VZALifecycleReporterTest : public VZAMeasurementTestBase {
  protected:
    // Returns the first stored event with that name, or nullptr when none matches, so callers can
    // assert that an event is absent as well as inspect one.
    const StoredEvent* find(const std::vector<StoredEvent>& events, const std::string& name) {
        for (const auto& e : events)
            if (e.name == name) return &e;
        return nullptr;
    }
    // Drops the controller and waits for its queued work before starting a new one, so the second
    // start sees everything the first one persisted, as a real relaunch would.
    void restart() {
        measurement_.reset();
        settle();
        start();
    }
};

TEST_F(VZALifecycleReporterTest, FirstOpenCases) {
    struct Case {
        const char* what;
        std::optional<std::string> keychain;
        bool receiptMatches;
        int64_t fi, pfo, uwa;
    };
    // Each case sets only the keychain's "_pfo" entry and whether the receipt version matches. For
    // example, a device with "_pfo" already in the keychain and a non-matching receipt expects _fi
    // 1 and _pfo 1 on "_f", with no _uwa. An update from a version without analytics expects _fi 0
    // and _uwa 1.
    const Case cases[] = {
        {"fresh install of this version", std::nullopt, true, 1, 0, 0},
        {"device had a first open before", std::string("1"), false, 1, 1, 0},
        {"update from a version without analytics", std::nullopt, false, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const std::string bundleID = fnd::Bundle::main().bundleIdentifier();
        if (c.keychain) VZAKeychainWrapper::upsertKeychainValue(*c.keychain, "_pfo", bundleID);
        receiptVersionMatches_ = c.receiptMatches;
        start();
        auto events = rawEvents();
        // A first open always writes "_f", then "_s", then an "_e" whose _et is 1, before anything
        // else; fewer than three events stops the case.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[0].name, "_f");
        EXPECT_EQ(intParameter(events[0].parameters, "_pfo"), c.pfo);
        EXPECT_EQ(intParameter(events[0].parameters, "_uwa"), c.uwa);
        EXPECT_EQ(events[1].name, "_s");
        EXPECT_EQ(events[2].name, "_e");
        EXPECT_EQ(intParameter(events[2].parameters, "_et"), 1);
        EXPECT_EQ(userProperty("_fi")->value().int64Value(), c.fi);
        // Ad network registration happens exactly once per first open, whatever the case.
        EXPECT_EQ(store::AdNetwork::registrationCount(), 1u);
    }
}

TEST_F(VZALifecycleReporterTest, FirstOpenTimeRoundsUpToTheNextHour) {
    constexpr double hour = 1'699'999'200.0;  // a full hour
    static_assert(static_cast<int64_t>(hour) % 3600 == 0);
    // Both an init time half a second past the hour and one exactly on the hour report the next
    // hour. The exact hour is not kept as it is: it moves up by 3,600,000 ms.
    const std::pair<double, int64_t> cases[] = {{hour + 0.5, int64_t(hour) * 1000 + 3'600'000},
                                                {hour, int64_t(hour) * 1000 + 3'600'000}};
    for (const auto& [init, fot] : cases) {
        TearDown();
        SetUp();
        persisted_->setLoadTimestampValue(fnd::Value(init));
        start();
        EXPECT_EQ(userProperty("_fot")->value().int64Value(), fot) << init;
        // The persisted first-open time keeps the unrounded init time in milliseconds; only the
        // user property is rounded.
        EXPECT_EQ(persisted_->firstOpenTimestampMilliseconds(), static_cast<int64_t>(init * 1000)) << init;
    }
    // 3,600,000 is exactly one hour and becomes 7,200,000. One millisecond less, 3,599,999,
    // becomes 3,600,000.
    EXPECT_EQ(VZAMeasurement::timestampMillisRoundedUpToNextHour(3'600'000), 7'200'000);
    EXPECT_EQ(VZAMeasurement::timestampMillisRoundedUpToNextHour(3'599'999), 3'600'000);
}

TEST_F(VZALifecycleReporterTest, SecondStartReportsOnlyAnExpiredSession) {
    start();
    const size_t first = rawEvents().size();
    restart();
    // A restart at the same clock time continues the stored session and adds no event, not even a
    // second first open.
    EXPECT_EQ(rawEvents().size(), first);  // same session, nothing new
    // After the clock moves forward by 1801, the next restart adds exactly one event: a "_s"
    // carrying session number 2.
    clock_.advance(1801);
    restart();
    auto events = rawEvents();
    ASSERT_EQ(events.size(), first + 1);
    EXPECT_EQ(events.back().name, "_s");
    EXPECT_EQ(intParameter(events.back().parameters, "_sno"), 2);
}

TEST_F(VZALifecycleReporterTest, UpdatesAreReportedOnlyOverAStoredVersion) {
    start();
    auto held = queued();
    // A fresh install has no stored app or OS version to compare against, so neither "_au" nor
    // "_ou" may be queued.
    for (const auto& e : held) EXPECT_TRUE(e.name != "_au" && e.name != "_ou") << e.name;
    persisted_->setAppVersion(std::string("0.1"));
    persisted_->setOSVersion(std::string("12.0"));
    clearQueued();
    onWorker([](VZAMeasurement& m) {
        m.lifecycle().reportAppUpdateOnWorkerQueue();
        m.lifecycle().reportOSUpdateOnWorkerQueue();
        // The first call stores the current app version, so a second call finds no difference and
        // queues nothing. That leaves exactly one "_au" and one "_ou".
        m.lifecycle().reportAppUpdateOnWorkerQueue();  // stored now: nothing more
    });
    held = queued();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].name, "_au");
    EXPECT_EQ(held[0].parameters.value("_pv")->stringValue(), "0.1");
    EXPECT_EQ(held[1].name, "_ou");
    EXPECT_EQ(held[1].parameters.value("_po")->stringValue(), "12.0");
}

TEST_F(VZALifecycleReporterTest, StaleStoredDeepLinkIsNotSet) {
    start();
    auto& defaults = VZAUserDefaults::standardUserDefaults();
    defaults.setObject(fnd::Value("larkspan://open?utm_source=news"), "/vodade/measurement/deep_link");
    // The deep link is stored as thirty days old. The campaign report then sends "(not set)" for
    // the URL and for the utm parameters, keeps the click time it was given, and marks _cc with 1.
    defaults.setDouble(dispatch::Clock::date().unixSeconds() - 30 * 86400.0,
                       "/vodade/measurement/deep_link_timestamp_seconds");
    onWorker([](VZAMeasurement& m) { m.lifecycle().reportStoredCampaignEventOnWorkerQueue(12345); });
    std::lock_guard lock(attribution_->mutex);
    ASSERT_EQ(attribution_->opened.size(), 1u);
    const auto& opened = attribution_->opened[0];
    EXPECT_EQ(opened.url, "(not set)");
    EXPECT_EQ(opened.clickMs, 12345);
    EXPECT_EQ(opened.parameters.value("utm_source")->stringValue(), "(not set)");
    EXPECT_EQ(opened.parameters.value("utm_medium")->stringValue(), "(not set)");
    EXPECT_EQ(intParameter(opened.parameters, "_cc"), 1);
}

TEST_F(VZALifecycleReporterTest, TheFirstOpensEngagementFollowsTheConfiguredSwitches) {
    struct Case {
        const char* efficient;
        const char* redundantRemoval;
        bool firstOpenCarriesEt;
        bool engagement;
        bool engagementRepeated;
    };
    const Case cases[] = {
        {"0", "0", false, true, false},
        {"1", "0", true, true, true},
        {"0", "1", false, false, false},
        {"1", "1", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("efficient ") + c.efficient + ", removal " + c.redundantRemoval);
        TearDown();
        SetUp();
        // The first start already reported a first open under the default configuration. The case
        // then sets both switches and removes "_fot", which is the only thing deciding a first
        // open, so reportFirstOpenOnWorkerQueue reports it again.
        auto& m = start();
        // The first open again, under a configuration that sets both switches.
        m.remoteConfigInstance()->parseRemoteConfigFromMeasurementConfig(VZATestMeasurementConfig(
            kVZAMeasurementTestAppID, 2,
            {{"measurement.collection.efficient_engagement_reporting_enabled", c.efficient},
             {"measurement.collection.redundant_engagement_removal_enabled", c.redundantRemoval}}));
        const size_t before = rawEvents().size();
        onWorker([](VZAMeasurement& w) {
            fnd::Error error;
            ASSERT_TRUE(w.database()->userProperties().deleteUserAttributeWithName("_fot", &error));
            w.lifecycle().reportFirstOpenOnWorkerQueue();
        });
        auto events = rawEvents();
        // Only events written by the repeated first open are compared; everything from the initial
        // start is cut off.
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        const StoredEvent* firstOpen = find(events, "_f");
        ASSERT_TRUE(firstOpen);
        EXPECT_EQ(c.firstOpenCarriesEt, intParameter(firstOpen->parameters, "_et") == 1);
        const StoredEvent* engagement = find(events, "_e");
        // The table reads as follows: "_e" is written only while redundant removal is 0; "_et" is
        // on "_f" and "_fr" is on "_e" only while efficient reporting is 1.
        ASSERT_EQ(c.engagement, engagement != nullptr);
        if (engagement) EXPECT_EQ(c.engagementRepeated, intParameter(engagement->parameters, "_fr") == 1);
    }
}

TEST_F(VZALifecycleReporterTest, TheStoredCampaignsLifetimeKeepsItsOwnBounds) {
    auto& m = start();
    // One hour is under the shortest lifetime a configuration may set: the default holds.
    m.remoteConfigInstance()->parseRemoteConfigFromMeasurementConfig(VZATestMeasurementConfig(
        kVZAMeasurementTestAppID, 2, {{"measurement.attribution.cache.ttl", "3600000"}}));
    auto& defaults = VZAUserDefaults::standardUserDefaults();
    defaults.setObject(fnd::Value("larkspan://open?utm_source=news"), "/vodade/measurement/deep_link");
    // A link stored two hours ago would be stale under a one-hour lifetime. It is still reported
    // because the rejected value leaves the lifetime at 604800 seconds.
    defaults.setDouble(dispatch::Clock::date().unixSeconds() - 2 * 3600.0,
                       "/vodade/measurement/deep_link_timestamp_seconds");
    onWorker([](VZAMeasurement& w) { w.lifecycle().reportStoredCampaignEventOnWorkerQueue(std::nullopt); });
    EXPECT_DOUBLE_EQ(604800, m.remoteConfigInstance()->attributionCacheTTLInterval());
    std::lock_guard lock(attribution_->mutex);
    ASSERT_EQ(attribution_->opened.size(), 1u);
    EXPECT_EQ(attribution_->opened[0].url, "larkspan://open?utm_source=news");
}

TEST_F(VZALifecycleReporterTest, TwoResignActivesHoldOneBackgroundTask) {
    auto& m = start();
    auto& tasks = dispatch::BackgroundTasks::shared();
    const size_t before = tasks.activeCount();
    planner_->measurement.reset();  // the upload does not end the task here
    VZAMonitorCapture capture;
    auto& center = fnd::NotificationCenter::defaultCenter();
    center.post(kVZAApplicationWillResignActiveNotification);
    // Each resign-active begins a new background task. Exchanging in the second one must end the
    // first, so only one task more than before stays active.
    const auto first = m.backgroundUpdateTask();
    center.post(kVZAApplicationWillResignActiveNotification);
    const auto second = m.backgroundUpdateTask();
    EXPECT_NE(first, second);
    EXPECT_FALSE(tasks.isActive(first));
    EXPECT_TRUE(tasks.isActive(second));
    // The monitor capture must have recorded message code 23142 during the two resign-actives.
    EXPECT_TRUE(capture.containsCode(23142));
    EXPECT_EQ(tasks.activeCount(), before + 1);
    // Both uploads were queued through the facade and ran on the worker queue.
    VZAAnalytics::unsuspendOperationQueue();
    settle();
    // Each resign-active queued its own upload, so two ran once the operation queue was released.
    EXPECT_EQ(planner_->uploads.load(), 2);
    center.post(kVZAApplicationWillEnterForegroundNotification);
    // Entering the foreground ends the held task and leaves kInvalid in its place.
    EXPECT_FALSE(tasks.isActive(second));
    EXPECT_EQ(m.backgroundUpdateTask(), dispatch::BackgroundTasks::kInvalid);
}

TEST_F(VZALifecycleReporterTest, ExpiryEndsTheTask) {
    auto& m = start();
    planner_->measurement.reset();
    fnd::NotificationCenter::defaultCenter().post(kVZAApplicationWillResignActiveNotification);
    const auto task = m.backgroundUpdateTask();
    ASSERT_NE(task, dispatch::BackgroundTasks::kInvalid);
    // Expiring every platform task runs the reporter's expiry handler, which must clear the held
    // id even though no upload completed.
    dispatch::BackgroundTasks::shared().expireAll();
    EXPECT_EQ(m.backgroundUpdateTask(), dispatch::BackgroundTasks::kInvalid);
}

TEST_F(VZALifecycleReporterTest, SessionNumberBackfillFromStoredSessionStarts) {
    start();
    // The session number is zeroed so that only the backfill can set it. The "_s" aggregate built
    // with 7 must then become the session number 7.
    persisted_->setSessionNumber(0);
    onWorker([](VZAMeasurement& m) {
        auto aggregates = *VZAEventAggregates::make("_s", 7, 0, 0, 0);
        m.database()->eventCounters().updateEventAggregates(aggregates, nullptr);
        m.lifecycle().backfillSessionNumber();
    });
    EXPECT_EQ(persisted_->sessionNumber(), 7);
}

}  // namespace

namespace {

TEST(VZAMeasurementLaunchTest, LaunchOptionsReachCampaignHandling) {
    std::vector<std::string> urls;
    // Replacing the launch handler records the URL that the controller would otherwise hand to the
    // campaign tracker.
    VZAMeasurement::setStoredURLAfterAppLaunchHandler([&](const fnd::Notification& notification) {
        urls.push_back(notification.userInfo["url"].string());
    });
    VZAMeasurement::load();
    // load runs its body once per process, so the observer is registered only once and each launch
    // notification is delivered once.
    VZAMeasurement::load();  // once only
    auto& center = fnd::NotificationCenter::defaultCenter();
    // An empty userInfo stops handling before the handler, so only the second post with a URL is
    // recorded.
    center.post(kVZAApplicationDidFinishLaunchingNotification, nullptr, {});
    center.post(kVZAApplicationDidFinishLaunchingNotification, nullptr,
                fnd::Dictionary{{"url", fnd::Value("larkspan://open?utm_campaign=spring")}});
    // Restoring the default handler lets later tests reach the campaign tracker again.
    VZAMeasurement::setStoredURLAfterAppLaunchHandler(nullptr);
    EXPECT_EQ(urls, std::vector<std::string>{"larkspan://open?utm_campaign=spring"});
}

}  // namespace
