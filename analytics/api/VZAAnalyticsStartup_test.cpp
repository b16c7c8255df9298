/*
 * Exercises the facade's start-up against the real shared controller, with time driven by the
 * fixture's virtual clock. SetUp registers a log-event listener that records the name and
 * timestamp of each delivered event under a mutex. heardPublic then filters out internal names, so
 * tests compare only the app's own events. The tests queue calls before startFacade and check what
 * arrives afterwards, in what order and with which stamps. Others cover refused and repeated
 * starts, the held-call cap, listener tokens and concurrency, campaigns, reset retries,
 * deactivated collection and the proxy report.
 */
#include "analytics/api/VZAAnalyticsStartup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "analytics/api/VZAFacadeTest.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"

namespace {

// The facade started for real: the shared controller with its production services, aimed
// at the stand-in, on the virtual clock.
class VZAAnalyticsStartupTest : public VZAFacadeTest {
  protected:
    // One delivered event, with its name and timestamp captured as the listener received them.
    struct Heard {
        std::string name;
        double timestamp;
    };
    // The base SetUp runs first so the facade environment exists before the listener is attached;
    // every later delivery in the test is recorded.
    void SetUp() override {
        VZAFacadeTest::SetUp();
        // The listener appends under heardMutex_ because the tests also read heard_ while
        // deliveries may be in progress on other threads.
        token_ = VZAAnalyticsEventListeners::shared().addLogEventListener([this](const VZAEvent& event) {
            std::lock_guard lock(heardMutex_);
            heard_.push_back({event.name(), event.timestamp()});
        });
    }
    // Copies under the lock and drops empty names and names starting with '_', so internal events
    // such as "_s" never disturb counts; heard "_s", "tune_loaded" yields just "tune_loaded".
    std::vector<Heard> heardPublic() {
        std::lock_guard lock(heardMutex_);
        std::vector<Heard> out;
        for (const auto& h : heard_)
            if (!h.name.empty() && h.name[0] != '_') out.push_back(h);
        return out;
    }
    // Events logged before start carry the call time, so the tests capture this value to compare
    // stamps exactly.
    double now() { return dispatch::Clock::date().unixSeconds(); }

    std::optional<VZALogEventListenerToken> token_;
    std::mutex heardMutex_;
    std::vector<Heard> heard_;
};

// Three events logged 1.5 s apart before start must be delivered only once the controller exists,
// each keeping its call time: t, t+1.5 and t+3, not the start time.
TEST_F(VZAAnalyticsStartupTest, CallsBeforeStartRunAfterTheControllerExistsInCallOrderWithCallTimes) {
    std::vector<double> times;
    for (const char* name : {"tune_loaded", "loop_set", "tempo_changed"}) {
        times.push_back(now());
        VZAAnalytics::logEventWithName(name, {});
        clock_.advance(1.5);
    }
    // Running pending work without a start leaves the calls held, so nothing may be heard yet.
    settle();
    EXPECT_TRUE(heardPublic().empty());
    EXPECT_FALSE(VZAMeasurement::hasSharedInstance());
    startFacade();
    ASSERT_TRUE(VZAMeasurement::hasSharedInstance());
    EXPECT_TRUE(VZAAnalytics::analyticsEnabled());
    auto heard = heardPublic();
    ASSERT_EQ(3u, heard.size());
    EXPECT_EQ("tune_loaded", heard[0].name);
    EXPECT_EQ("loop_set", heard[1].name);
    EXPECT_EQ("tempo_changed", heard[2].name);
    for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(times[i], heard[i].timestamp);

    // A second start posts and creates nothing.
    auto first = VZAMeasurement::sharedInstance();
    // The will-start notification is counted across a second start; the once-block already ran, so
    // zero posts and the same controller are expected.
    int posts = 0;
    auto observer = fnd::NotificationCenter::defaultCenter().addObserver(
        kRUZAnalyticsWillStartNotification, nullptr, [&](const fnd::Notification&) { ++posts; });
    startFacade();
    fnd::NotificationCenter::defaultCenter().removeObserver(observer);
    EXPECT_EQ(0, posts);
    EXPECT_EQ(first, VZAMeasurement::sharedInstance());
}

// With RUZAnalytics loaded, an "az" start is refused and must leave the held event waiting until
// the following "za" start delivers it.
TEST_F(VZAAnalyticsStartupTest, AnAdvertisingStartIsRefusedAndHoldsCallsUntilAPublicStart) {
    RUZAnalytics::load();
    VZAMonitorCapture capture;
    VZAAnalytics::logEventWithName("held_event", {});
    startFacade("az");
    EXPECT_TRUE(capture.containsCode(25026));
    EXPECT_FALSE(VZAAnalyticsStartup::hasStarted());
    EXPECT_FALSE(VZAMeasurement::hasSharedInstance());
    EXPECT_TRUE(heardPublic().empty());
    // The accepted start runs the call held since before the refusal; exactly one event arrives.
    startFacade("za");
    auto heard = heardPublic();
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ("held_event", heard[0].name);
}

// Five calls beyond kMaxHeldCalls are queued before start; the monitor warning must appear once
// for all five, and the queue may hold at most one operation beyond the cap.
TEST_F(VZAAnalyticsStartupTest, HeldCallsOverTheCapAreDroppedWithOneWarning) {
    VZAMonitorCapture capture;
    for (size_t i = 0; i < VZAAnalyticsStartup::kMaxHeldCalls + 5; ++i)
        VZAAnalytics::queueOperationWithBlock([] {});
    auto codes = capture.codes();
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), 25044));
    EXPECT_LE(VZAAnalytics::operationQueue().operationCount(), VZAAnalyticsStartup::kMaxHeldCalls + 1);
    // Starting drains every held operation, so the queue ends empty.
    startFacade();
    EXPECT_EQ(0u, VZAAnalytics::operationQueue().operationCount());
}

// Tokens only grow, so after a is removed the new token b is larger and a stale a cannot match b.
TEST_F(VZAAnalyticsStartupTest, ListenerTokensAreNeverReusedAndListenersAddedInsideAListenerJoinAtOnce) {
    startFacade();
    VZAMonitorCapture capture;
    auto& listeners = VZAAnalyticsEventListeners::shared();
    auto a = listeners.addLogEventListener([](const VZAEvent&) {});
    listeners.removeLogEventListener(a);
    auto b = listeners.addLogEventListener([](const VZAEvent&) {});
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
    // The stale token removes nothing: the later listener stays.
    listeners.removeLogEventListener(a);
    // The repeated removal of a is reported to the monitor but leaves the listener count
    // unchanged.
    settle();
    EXPECT_TRUE(capture.containsCode(25015));
    EXPECT_EQ(2u, listeners.listenerCountForTesting());  // the fixture's and b

    // The exchange makes only the first "add_listener" delivery add a listener, so a repeated
    // delivery cannot add more.
    std::atomic<bool> innerAdded{false};
    std::atomic<size_t> countInside{0};
    auto adder = listeners.addLogEventListener([&](const VZAEvent& event) {
        if (event.name() != "add_listener" || innerAdded.exchange(true)) return;
        listeners.addLogEventListener([](const VZAEvent&) {});
        countInside = listeners.listenerCountForTesting();
    });
    settle();
    VZAAnalytics::logEventWithName("add_listener", {});
    settle();
    settle();
    EXPECT_TRUE(innerAdded);
    // Four are the fixture's, b, adder and the one just added inside the callback, which shows the
    // addition is counted at once.
    EXPECT_EQ(4u, countInside.load());
    // A null listener yields no token and is reported to the monitor.
    EXPECT_FALSE(listeners.addLogEventListener(nullptr));
    EXPECT_TRUE(capture.containsCode(25012));
    (void)adder;
}

// 8 threads log 25 events each, 200 in all, which must keep each thread's order and arrive with
// non-decreasing stamps.
TEST_F(VZAAnalyticsStartupTest, EightThreadsLoggingAtOnceArriveInEachThreadsOrderAndInStampOrder) {
    startFacade();
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                VZAAnalytics::logEventWithName("t" + std::to_string(t) + "_" + std::to_string(i), {});
        });
    for (auto& thread : threads) thread.join();
    // runUntil advances the virtual clock until all 200 are heard, within a limit of 30.
    ASSERT_TRUE(clock_.runUntil([&] { return heardPublic().size() >= size_t(kThreads * kEach); }, 30));
    auto heard = heardPublic();
    ASSERT_EQ(size_t(kThreads * kEach), heard.size());
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i < heard.size(); ++i) {
        const auto& name = heard[i].name;
        // Parses "t3_17" into thread 3 and index 17; next[t] holds the index expected next for
        // that thread.
        const int t = std::stoi(name.substr(1, name.find('_') - 1));
        const int n = std::stoi(name.substr(name.find('_') + 1));
        EXPECT_EQ(next[t]++, n) << name;
        if (i) {
            EXPECT_LE(heard[i - 1].timestamp, heard[i].timestamp);
        }
    }
}

// A second thread keeps adding and removing a transient listener while 60 events are delivered;
// the fixture's listener must still hear each once, in order.
TEST_F(VZAAnalyticsStartupTest, ListenersComeAndGoWhileEventsAreDelivered) {
    startFacade();
    constexpr int kEvents = 60;
    std::atomic<bool> stop{false};
    std::atomic<int> transientCalls{0};
    std::thread churn([&] {
        auto& listeners = VZAAnalyticsEventListeners::shared();
        while (!stop.load()) {
            auto token = listeners.addLogEventListener([&](const VZAEvent&) { transientCalls.fetch_add(1); });
            std::this_thread::yield();
            listeners.removeLogEventListener(token);
        }
    });
    for (int i = 0; i < kEvents; ++i) VZAAnalytics::logEventWithName("churn_" + std::to_string(i), {});
    const bool all = clock_.runUntil([&] { return heardPublic().size() >= size_t(kEvents); }, 30);
    // stop is set and the thread joined before any ASSERT, since an early return would destroy a
    // joinable std::thread and terminate, and the lambda refers to locals by reference.
    stop = true;
    churn.join();
    settle();
    ASSERT_TRUE(all);
    auto heard = heardPublic();
    ASSERT_EQ(size_t(kEvents), heard.size()) << "the steady listener heard every event once";
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ("churn_" + std::to_string(i), heard[i].name);
}

// A browsing-web activity whose URL carries utm parameters yields one "_cmp" event; the other
// activity type yields none, and the open-URL listener is never called.
TEST_F(VZAAnalyticsStartupTest, AContinuedWebActivityBecomesACampaignWithoutTheOpenURLListener) {
    startFacade();
    int opened = 0;
    VZAAnalyticsEventListeners::shared().setOpenURLListener([&](const fnd::URL&) { ++opened; });
    ui::UserActivity activity;
    activity.activityType = ui::UserActivity::kTypeBrowsingWeb;
    activity.webpageURL = fnd::URL::parse("https://larkspan.invalid/song?utm_source=forum&utm_medium=post");
    RUZAnalytics::handleUserActivity(activity);
    ui::UserActivity other;
    other.activityType = "com.larkspan.practice";
    other.webpageURL = fnd::URL::parse("https://larkspan.invalid/x?utm_source=elsewhere&utm_medium=post");
    RUZAnalytics::handleUserActivity(other);
    // heard_ is searched directly because heardPublic drops underscore names such as "_cmp".
    ASSERT_TRUE(clock_.runUntil(
        [&] {
            std::lock_guard lock(heardMutex_);
            return std::any_of(heard_.begin(), heard_.end(), [](const Heard& h) { return h.name == "_cmp"; });
        },
        30));
    settle();
    std::lock_guard lock(heardMutex_);
    EXPECT_EQ(1,
              std::count_if(heard_.begin(), heard_.end(), [](const Heard& h) { return h.name == "_cmp"; }));
    EXPECT_EQ(0, opened);
    VZAAnalyticsEventListeners::shared().setOpenURLListener(nullptr);
}

// Two resets before start raise the retry count from 0 to 2 and store a pending ID equal to the
// current app instance ID.
TEST_F(VZAAnalyticsStartupTest, ASuccessfulResetLeavesALaterPendingResetCounted) {
    VZAAnalytics::setResetRetryCount(0);
    VZAAnalytics::resetAnalyticsData();
    VZAAnalytics::resetAnalyticsData();
    EXPECT_EQ(2, VZAAnalytics::resetRetryCount());
    const auto pending = VZAAnalytics::appInstanceIDAfterReset();
    ASSERT_TRUE(pending.isString());
    EXPECT_EQ(pending.string(), VZAAnalytics::appInstanceID().value_or(""));
    startFacade();
    // Both ran: each took one off, and the key went with the second, whose ID was stored.
    EXPECT_EQ(0, VZAAnalytics::resetRetryCount());
    EXPECT_TRUE(VZAAnalytics::appInstanceIDAfterReset().isNull());
}

// Before start, the switch and the opened URL take effect at once, while the event logged first is
// the only call added to the held queue.
TEST_F(VZAAnalyticsStartupTest, BeforeStartUpTheSwitchAndOpenedURLsRunFirst) {
    std::vector<std::string> opened;
    VZAAnalyticsEventListeners::shared().setOpenURLListener(
        [&](const fnd::URL& url) { opened.push_back(url.absoluteString()); });
    const size_t held = VZAAnalytics::operationQueue().operationCount();
    VZAAnalytics::logEventWithName("tune_loaded", {});
    VZAAnalytics::setAnalyticsEnabled(false, true);
    VZAAnalytics::handleOpenURL(*fnd::URL::parse("larkspan://open?utm_source=mail"));
    settle();
    // Both ran although the event, called first, still waits.
    EXPECT_EQ(std::vector<std::string>{"larkspan://open?utm_source=mail"}, opened);
    EXPECT_EQ(2, persisted_->measurementEnabledState());
    EXPECT_EQ(held + 1, VZAAnalytics::operationQueue().operationCount());
    startFacade();
    EXPECT_FALSE(VZAAnalytics::analyticsEnabled()) << "the controller started with the stored switch";
    EXPECT_TRUE(heardPublic().empty()) << "so the earlier event was not taken";
    VZAAnalyticsEventListeners::shared().setOpenURLListener(nullptr);
}

// The caller-stamped event, 30 s older than the first, is still delivered between the live ones:
// delivery follows call order, not stamp order.
TEST_F(VZAAnalyticsStartupTest, CallerStampedEventsKeepCallOrder) {
    const double start = now();
    VZAAnalytics::logEventWithName("a_live", {});
    clock_.advance(2);
    VZAAnalytics::logEventWithOrigin("app", true, "b_stamped_earlier", {}, start - 30, false, false);
    clock_.advance(2);
    VZAAnalytics::logEventWithName("c_live", {});
    startFacade();
    auto heard = heardPublic();
    ASSERT_EQ(3u, heard.size());
    EXPECT_EQ("a_live", heard[0].name);
    EXPECT_EQ("b_stamped_earlier", heard[1].name);
    EXPECT_DOUBLE_EQ(start - 30, heard[1].timestamp);
    EXPECT_EQ("c_live", heard[2].name);
    // c_live was called after two 2-second advances, so its stamp is start + 4.
    EXPECT_DOUBLE_EQ(start + 4, heard[2].timestamp);
}

// A start with collection deactivated: enabling collection afterwards stores 1 but leaves
// collection and the controller off.
TEST_F(VZAAnalyticsStartupTest, TheSwitchWhileDeactivatedIsStoredButCollectionStaysOff) {
    VZAAnalytics::startWithAppID(kVZAMeasurementTestAppID, "za",
                                 fnd::Dictionary{{kVZAStartOptionCollectionDeactivated, fnd::Value(true)}});
    // Four settles let the chain of work queued by the start finish before the controller is
    // checked.
    for (int i = 0; i < 4; ++i) settle();
    ASSERT_TRUE(VZAMeasurement::hasSharedInstance());
    RUZAnalytics::setAnalyticsCollectionEnabled(true);
    settle();
    EXPECT_EQ(1, persisted_->measurementEnabledState());
    EXPECT_FALSE(VZAAnalytics::analyticsEnabled());
    EXPECT_FALSE(VZAMeasurement::sharedInstance()->isEnabled());
    // Switching off still works.
    VZAAnalytics::setAnalyticsEnabled(false, false);
    settle();
    // The switch-off leaves the stored value at 1 while collection stays off.
    EXPECT_EQ(1, persisted_->measurementEnabledState());
    EXPECT_FALSE(VZAAnalytics::analyticsEnabled());
}

// The app that switched the app-delegate proxy off hears so at start, whether collection is
// deactivated or not; a deactivated start with the proxy on creates no proxy and says nothing.
TEST_F(VZAAnalyticsStartupTest, AProxySwitchedOffIsReportedAtStartEvenWhenCollectionIsDeactivated) {
    // One case per row: the proxy flag written to the bundle's Info.plist, the deactivation
    // option, and whether the monitor must report once.
    struct Row {
        const char* name;
        bool proxyEnabled;
        bool deactivated;
        bool reported;
    };
    const Row rows[] = {
        {"proxy off, collection deactivated", false, true, true},
        {"proxy off, collection on", false, false, true},
        {"proxy on, collection deactivated", true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own bundle directory, numbered by its index in rows (0, 1, 2), so
        // plists never overlap.
        const std::string bundle = root_ + "/bundle-" + std::to_string(&row - rows);
        ASSERT_TRUE(fnd::FileManager::defaultManager().createDirectory(bundle).ok());
        auto plist = fnd::plist::serialize(
            fnd::Value(fnd::Dictionary{{"RuzoduveAppDelegateProxyEnabled", fnd::Value(row.proxyEnabled)}}),
            fnd::plist::Format::Xml);
        ASSERT_TRUE(plist);
        ASSERT_TRUE(fnd::FileManager::defaultManager().writeFile(bundle + "/Info.plist", *plist).ok());
        fnd::Bundle::setMainResourcePath(bundle);
        VZAMonitorCapture capture;
        VZAAnalytics::startWithAppID(kVZAMeasurementTestAppID, "za",
                                     fnd::Dictionary{{kVZAStartOptionCollectionDeactivated,
                                                      fnd::Value(row.deactivated)}});
        for (int i = 0; i < 4; ++i) settle();
        // The main resource path is cleared before the next row so no later read uses this row's
        // bundle.
        fnd::Bundle::setMainResourcePath("");
        const auto codes = capture.codes();
        // Exactly one report for a reported row and none otherwise, so a duplicate report also
        // fails.
        EXPECT_EQ(row.reported ? 1 : 0, std::count(codes.begin(), codes.end(), 25036));
        // Back to the state before configure for the next row.
        VZAMeasurement::resetSharedInstanceForTesting();
        VZAAnalyticsStartup::resetForTesting();
        VZAAnalytics::setAnalyticsEnabledFlag(false);
        settle();
    }
}

// The first reset, with the controller running, completes at once: the count stays 0 and a new
// instance ID replaces the first.
TEST_F(VZAAnalyticsStartupTest, AFailedSecondResetIsRetriedAtTheNextStart) {
    startFacade();
    const auto first = VZAAnalytics::appInstanceID();
    VZAAnalytics::resetAnalyticsData();
    settle();
    EXPECT_EQ(0, VZAAnalytics::resetRetryCount());
    const auto second = VZAAnalytics::appInstanceID();
    EXPECT_NE(first, second);

    // The controller is gone (the process is ending): the second reset fails and stays counted.
    VZAMonitorCapture capture;
    // Without a controller the reset cannot run, leaving the count at 1 and a pending ID string
    // stored.
    VZAMeasurement::resetSharedInstanceForTesting();
    VZAAnalytics::resetAnalyticsData();
    settle();
    EXPECT_TRUE(capture.containsCode(25037));
    EXPECT_EQ(1, VZAAnalytics::resetRetryCount());
    const fnd::Value pending = VZAAnalytics::appInstanceIDAfterReset();
    ASSERT_TRUE(pending.isString());

    // The next start carries it out.
    VZAAnalyticsStartup::resetForTesting();
    startFacade();
    EXPECT_EQ(0, VZAAnalytics::resetRetryCount());
    EXPECT_NE(second, VZAAnalytics::appInstanceID());
}

// Granting and then denying analytics storage once components are initialized must reset right
// away rather than defer.
TEST_F(VZAAnalyticsStartupTest, AWithdrawalOnceTheControllerIsReadyResetsAtOnce) {
    startFacade();
    ASSERT_TRUE(VZAMeasurement::sharedInstance()->didInitializeComponents());
    RUZAnalytics::setConsent({{kVZAConsentAnalyticsStorage, fnd::Value("granted")}});
    const auto before = VZAAnalytics::appInstanceID();
    ASSERT_TRUE(before);
    // Advancing 5 s makes the withdrawal time differ from the start time, so the load timestamp
    // proves when the reset ran.
    clock_.advance(5);
    const double withdrawnAt = now();
    VZAMonitorCapture capture;
    RUZAnalytics::setConsent({{kVZAConsentAnalyticsStorage, fnd::Value("denied")}});
    settle();
    EXPECT_TRUE(VZAAnalytics::deferredResetOnDeniedConsent().isNull());
    EXPECT_DOUBLE_EQ(withdrawnAt, VZAAnalytics::loadTimestamp()) << "the reset ran at once";
    EXPECT_FALSE(capture.containsCode(25037));
    EXPECT_EQ(0, VZAAnalytics::resetRetryCount());
    EXPECT_EQ(std::nullopt, VZAAnalytics::appInstanceID()) << "analytics storage is denied";
    EXPECT_TRUE(VZAAnalytics::appInstanceIDAfterReset().isNull()) << "no ID kept for a denied storage";
}

}  // namespace
