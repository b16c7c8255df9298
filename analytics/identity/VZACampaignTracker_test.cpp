/*
 * Exercises the campaign tracker and the deferred deep link against a fake host that records
 * events and user properties, a fake application whose delegate class can be swapped, a local
 * analytics service and a virtual clock. Each test gets a fresh sandbox folder, fresh user
 * defaults and a new tracker. URLs are parsed synchronously on the host's serial worker queue, so
 * recorded events can be read as soon as the call returns. The deferred-link fixture's request
 * helper advances the virtual clock until the service has seen a new request and the host's
 * pending flag is cleared. Results are checked through the host's lists, the persisted config and
 * monitor codes captured during a step.
 */
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/identity/VZACampaignTracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/config/VZAServiceEndpoints.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/identity/IdentityTestSupport.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZADeferredDeepLink.h"
#include "analytics/identity/VZAStoredDeepLink.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAUserDefaults.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "platform/ui/ApplicationMain.h"
#include "ruzoduve/utilities/VDUNetwork.h"
#include "tools/analytics-service/AnalyticsService.h"

namespace sel = ui::selectors;

namespace {

// One internal event as the tracker handed it to the host, kept for later assertions.
struct VZACampaignTrackerTestEvent {
    std::string origin, name;
    fnd::Dictionary parameters;
    double timestamp = 0;
};

// The controller as the campaign classes see it.
class VZACampaignTrackerTestHost : public VZACampaignHost {
  public:
    // The host's worker queue; the write overrides compare queue labels to prove the tracker calls
    // them only from here.
    dispatch::Queue queue = dispatch::Queue::serial("VZACampaignTrackerTest.worker");
    std::shared_ptr<VDUNetwork> client = VDUNetwork::init();
    std::shared_ptr<VZAPersistedConfig> persisted;
    bool iOS14 = true;
    std::optional<std::string> advertisingID;
    // Passed to the tracker unchanged; the click-identifier test varies it between 2, 3 and 4.
    VZAAppleConsentStatus status = 2;
    // Inputs to the deferred link's request rules: with the switch off, or ad tracking limited or
    // unknown, no request is allowed.
    bool knowsLimitedAdTracking = true, limited = false, switchOn = true, appStore = false;
    std::vector<std::string> arguments;
    // Set by the deferred link around its request and polled from the test thread by request(),
    // hence atomic.
    std::atomic<bool> pending{false};
    // Counts updateSchedule calls; one failed request is expected to raise it to 1.
    std::atomic<int> schedules{0};
    // Whether a delegate takes "application:openURL:options:"; what it got, on which thread.
    bool delegateTakesOptions = true;
    // Filled by the new-style delegate's imp as "<url> <timestamp option>", one entry per
    // delivered link.
    std::vector<std::string> delegateCalls;
    bool delegateOnMain = false;

    // Guards events and userProperties, which the worker queue appends to while the test thread
    // reads them.
    mutable std::mutex mutex;
    std::vector<VZACampaignTrackerTestEvent> events;
    std::vector<std::pair<std::string, fnd::Value>> userProperties;

    dispatch::Queue workerQueue() override { return queue; }
    // The name is ignored and the block runs asynchronously, so scheduled work finishes only after
    // the caller returns.
    void scheduleOnWorkerQueue(const std::string&, std::function<void()> block) override {
        queue.async(block);
    }
    bool iOS14OrAbove() override { return iOS14; }
    std::optional<std::string> resettableDeviceID() override { return advertisingID; }
    VZAAppleConsentStatus appleConsentStatus() override { return status; }
    bool hasLimitedAdTracking() override { return knowsLimitedAdTracking; }
    bool limitedAdTracking() override { return limited; }
    // Contains '&', so the deferred-link request has to encode it; the service is expected to hand
    // it back decoded.
    std::string bundleID() override { return "com.larkspan.Larkspan&x"; }
    std::shared_ptr<VZAPersistedConfig> persistedConfig() override { return persisted; }
    std::shared_ptr<VZAMeasurementSettings> settings() override { return VZAMeasurement::remoteConfig(); }
    void setUserPropertyInDatabaseOnWorkerQueue(const std::string& name, const fnd::Value& value,
                                                const std::string&, double) override {
        // Fails the test if the tracker writes a user property from any queue other than the
        // worker queue.
        EXPECT_EQ(dispatch::Queue::current().label(), queue.label());
        std::lock_guard lock(mutex);
        userProperties.emplace_back(name, value);
    }
    void handleInternalEventOnWorkerQueue(const std::string& origin, const std::string& name,
                                          const fnd::Dictionary& parameters, double timestamp) override {
        EXPECT_EQ(dispatch::Queue::current().label(), queue.label());
        std::lock_guard lock(mutex);
        events.push_back({origin, name, parameters, timestamp});
    }
    std::shared_ptr<VDUNetwork> network() override { return client; }
    void setNetworkRequestPending(bool value) override { pending = value; }
    bool shouldUseBackgroundSession() override { return false; }
    void updateSchedule() override { ++schedules; }
    bool isFromAppStore() override { return appStore; }
    std::vector<std::string> launchArguments() override { return arguments; }
    bool isDeferredDeepLinkSwitchOn() override { return switchOn; }

    // Returns a copy taken under the lock, so the caller can iterate while the worker keeps
    // appending.
    std::vector<VZACampaignTrackerTestEvent> eventList() const {
        std::lock_guard lock(mutex);
        return events;
    }
};

// The application and its delegates as the runtime shows them.
class VZACampaignTrackerTestApplication : public fnd::Object {
  public:
    // Returned by the registered "delegate" method; the application object is static, so TearDown
    // resets this between tests.
    std::shared_ptr<fnd::Object> delegate;
};

class VZACampaignTrackerTestDelegate : public fnd::Object {
  public:
    // Weak, so the process-wide application does not keep a finished test's host alive; the
    // delegate imp returns false once the host is gone.
    std::weak_ptr<VZACampaignTrackerTestHost> host;
};

// One application object for the whole process, handed out by the registered shared-application
// class method.
std::shared_ptr<VZACampaignTrackerTestApplication>& VZACampaignTrackerTestApp() {
    static auto app = std::make_shared<VZACampaignTrackerTestApplication>();
    return app;
}

// Runtime registrations are global, so the application class, its two methods and both delegate
// classes are registered once per process.
void VZACampaignTrackerTestRegisterClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        rt::registerClass({sel::kApplicationClass, "", {}, 0});
        rt::Class* appClass = rt::classNamed(sel::kApplicationClass);
        rt::addClassMethod<sel::SharedApplication>(
            sel::kApplicationClass, sel::kSharedApplication,
            []() -> std::shared_ptr<fnd::Object> { return VZACampaignTrackerTestApp(); });
        rt::addMethod(appClass, sel::kDelegate, rt::makeImp<sel::Delegate>([](fnd::Object& a) {
                          return dynamic_cast<VZACampaignTrackerTestApplication&>(a).delegate;
                      }));
        rt::setClass(*VZACampaignTrackerTestApp(), appClass);
        rt::registerClass({"VZACampaignTrackerTestNewDelegate", "", {sel::kApplicationDelegateProtocol}, 0});
        // The new-style delegate records the URL, its "timestamp" option and whether it ran on the
        // main queue.
        rt::addMethod(
            rt::classNamed("VZACampaignTrackerTestNewDelegate"), sel::kOpenURLOptions,
            rt::makeImp<sel::OpenURLOptions>(
                [](fnd::Object& self, fnd::Object&, const std::string& url, const fnd::Dictionary& options) {
                    auto host = dynamic_cast<VZACampaignTrackerTestDelegate&>(self).host.lock();
                    if (!host) return false;
                    host->delegateOnMain = dispatch::Queue::current().isMain();
                    host->delegateCalls.push_back(url + " " + options["timestamp"].stringValue());
                    return true;
                }));
        // The player's delegate: only the older open-URL form.
        rt::registerClass({"VZACampaignTrackerTestOldDelegate", "", {sel::kApplicationDelegateProtocol}, 0});
        // Offers only the source-application form and records nothing; the deferred link is
        // expected not to deliver to it.
        rt::addMethod(rt::classNamed("VZACampaignTrackerTestOldDelegate"), sel::kOpenURLSourceApplication,
                      rt::makeImp<sel::OpenURLSourceApplication>([](fnd::Object&, fnd::Object&,
                                                                    const std::string&, const std::string&,
                                                                    const fnd::Value&) { return true; }));
    });
}

class VZACampaignTrackerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A folder named after the process and the test, so parallel runs and leftovers from a
        // failed run share no files.
        root_ = std::filesystem::temp_directory_path() /
                ("vza-campaign-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
        // Clears the preferences left by an earlier test before the tracker reads them.
        VZAUserDefaults::resetUserPreferenceForTesting();
        host_ = std::make_shared<VZACampaignTrackerTestHost>();
        host_->persisted = VZAPersistedConfig::create("com.vodade.zav.measurement.campaign-test");
        tracker_ = std::make_unique<VZACampaignTracker>(host_);
        // Registration runs after the host exists; the attribution URL is then pointed at the
        // local service, so requests never leave the process.
        VZACampaignTrackerTestRegisterClasses();
        ::setenv(kVZAAdAttributionURLEnvironmentKey, service_.baseURL().c_str(), 1);
    }
    void TearDown() override {
        // Drains queued work before the delegate, tracker and host are dropped, so no pending
        // block touches them; the second drain runs what their teardown queued.
        clock_.runUntilIdle();
        VZACampaignTrackerTestApp()->delegate.reset();
        ::unsetenv(kVZAAdAttributionURLEnvironmentKey);
        tracker_.reset();
        host_.reset();
        clock_.runUntilIdle();
        VZAUserDefaults::resetUserPreferenceForTesting();
        // The shared monitor writes what was logged into this sandbox from its own queue: let it
        // finish before the folder goes.
        VZAMeasurement::monitor()->clearMonitoringData();
        // Unset before the folder is removed, so later file access does not resolve into a deleted
        // directory.
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    // Parses on the worker queue and waits for it.
    void parse(const std::string& url, const fnd::Dictionary& extras = {}, double eventTime = 1'700'000'100) {
        // ASSERT_TRUE here ends only this helper; the calling test goes on and fails on its later
        // checks.
        auto parsed = fnd::URL::parse(url);
        ASSERT_TRUE(parsed) << url;
        // Sync, so every event the parse hands to the host is recorded before parse returns.
        host_->queue.sync(
            [&] { tracker_->handleOpenURLOnWorkerQueue(*parsed, std::nullopt, eventTime, extras); });
    }
    void useDelegate(const char* className) {
        auto delegate = std::make_shared<VZACampaignTrackerTestDelegate>();
        delegate->host = host_;
        // Giving the delegate a runtime class decides which open-URL method the tracker can find
        // on it.
        rt::setClass(*delegate, rt::classNamed(className));
        VZACampaignTrackerTestApp()->delegate = delegate;
    }

    // Declared first, so it is destroyed after everything that may still post work to it.
    dispatch::VirtualClock clock_;
    VZAIdentityTestRemoteSettings remote_;
    // Local analytics service whose base URL SetUp exports; tests script its answers and read back
    // its requests.
    analytics_service::Service service_;
    std::filesystem::path root_;
    std::shared_ptr<VZACampaignTrackerTestHost> host_;
    std::unique_ptr<VZACampaignTracker> tracker_;
};

TEST_F(VZACampaignTrackerTest, CampaignQueriesBecomeCampaignEvents) {
    // One parse: its URL, the parameters of the single expected "_cmp" event, or no event and a
    // monitor code that must appear.
    struct Case {
        const char* url;
        std::vector<std::pair<std::string, std::string>> expected;  // empty: no event
        int64_t code = 0;
    };
    // Traced: '+' and "%20" both decode to a space; utm_term and utm_content alone make no event;
    // a repeated utm_campaign keeps "first"; "other" is dropped; an empty utm_source is dropped
    // while "cis" becomes "_cis".
    const Case cases[] = {
        {"larkspan://open?utm_source=spring+mail&utm_medium=news%20letter",
         {{"source", "spring mail"}, {"medium", "news letter"}}},
        {"larkspan://open?utm_term=a&utm_content=b", {}, 23001},
        {"larkspan://open", {}, 23000},
        {"larkspan://open?utm_campaign=first&utm_campaign=second&cp1=x&other=y",
         {{"campaign", "first"}, {"cp1", "x"}}},
        {"larkspan://open?utm_source=&zbraid=zb1&anid=an&aclid=ac&cis=c",
         {{"zbraid", "zb1"}, {"aclid", "ac"}, {"anid", "an"}, {"_cis", "c"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Safe to clear without the lock: after the synchronous parse the worker queue is idle.
        host_->events.clear();
        // A fresh capture per case, so codes logged by earlier cases cannot satisfy this one.
        VZAMonitorCapture capture;
        parse(c.url);
        auto events = host_->eventList();
        if (c.expected.empty()) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(capture.containsCode(c.code));
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "_cmp");
        EXPECT_EQ(events[0].origin, "auto");
        // The size check ensures no parameter beyond the expected ones was added.
        EXPECT_EQ(events[0].parameters.size(), c.expected.size());
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(events[0].parameters[name].stringValue(), value) << name;
    }
}

TEST_F(VZACampaignTrackerTest, ClickIdentifiersFollowTrackingAndZbraidSetsItsProperty) {
    struct Case {
        bool iOS14;
        std::optional<std::string> advertisingID;
        VZAAppleConsentStatus status;
        bool keepsZclid;
    };
    // Traced: on iOS 14, zclid is dropped with no or an empty device ID under status 2 or 4, and
    // kept with a non-empty ID or with status 3; in the one pre-iOS 14 case it is kept. zbraid
    // stays in every case.
    const Case cases[] = {{true, std::nullopt, 2, false},
                          {true, std::string(""), 4, false},
                          {true, std::string("AD-ID"), 2, true},
                          {true, std::nullopt, 3, true},
                          {false, std::nullopt, 2, true}};
    for (const auto& c : cases) {
        host_->events.clear();
        host_->userProperties.clear();
        host_->iOS14 = c.iOS14;
        host_->advertisingID = c.advertisingID;
        host_->status = c.status;
        parse("https://larkspan.example/x?zclid=zc&zbraid=zb&utm_source=s");
        auto events = host_->eventList();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].parameters.contains("zclid"), c.keepsZclid);
        EXPECT_EQ(events[0].parameters["zbraid"].stringValue(), "zb");
        // Each parse is expected to store exactly one user property, "_zbraid", with the zbraid
        // value.
        ASSERT_EQ(host_->userProperties.size(), 1u);
        EXPECT_EQ(host_->userProperties[0].first, "_zbraid");
        EXPECT_EQ(host_->userProperties[0].second.stringValue(), "zb");
    }
}

TEST_F(VZACampaignTrackerTest, ExtrasStaleLinksAndTheFirstOpenDate) {
    // First open at 1,700,000,500 s, given in milliseconds; the first event time of 1,700,000,100
    // s is earlier and is expected to be lifted to it.
    host_->persisted->setFirstOpenTimestampMilliseconds(1'700'000'500'000);
    // A query value wins over an extra of the same key; numbers are added; "_cc" = 1 is stale.
    parse("larkspan://open?utm_source=query",
          fnd::Dictionary{{"utm_source", fnd::Value("extra")},
                          {"utm_medium", fnd::Value("extra-medium")},
                          {"_cc", fnd::Value(int64_t(1))},
                          {"ignored", fnd::Value(fnd::Array{})}},
          1'700'000'100);
    auto events = host_->eventList();
    ASSERT_EQ(events.size(), 1u);
    // Expected as "_cmpx" here, unlike the "_cmp" of the other campaign tests.
    EXPECT_EQ(events[0].name, "_cmpx");
    EXPECT_EQ(events[0].parameters["source"].stringValue(), "query");
    EXPECT_EQ(events[0].parameters["medium"].stringValue(), "extra-medium");
    EXPECT_EQ(events[0].parameters["_cc"].integerValue(), 1);
    // An array extra is neither a string nor a number, and is expected to be left out.
    EXPECT_FALSE(events[0].parameters.contains("ignored"));
    EXPECT_DOUBLE_EQ(events[0].timestamp, 1'700'000'500);  // never before the first open
    parse("larkspan://open?utm_source=later", {}, 1'700'000'900);
    // The later time of 1,700,000,900 s is past the first open and is kept as given.
    EXPECT_DOUBLE_EQ(host_->eventList().back().timestamp, 1'700'000'900);
}

TEST_F(VZACampaignTrackerTest, OpenURLEntryQueuesOnTheWorkerAndRefusesToRunThere) {
    auto url = *fnd::URL::parse("larkspan://open?utm_campaign=entry");
    // Called from the test thread, the call queues a parse on the worker and returns; running the
    // clock lets it finish.
    tracker_->handleNonFirstOpenEventURL(url, 1'700'000'000);
    clock_.runUntilIdle();
    ASSERT_EQ(host_->eventList().size(), 1u);
    VZAMonitorCapture capture;
    // The same call made from inside the worker queue is refused: it logs 23163 and adds no event.
    host_->queue.sync([&] { tracker_->handleNonFirstOpenEventURL(url, 1'700'000'000); });
    clock_.runUntilIdle();
    EXPECT_TRUE(capture.containsCode(23163));
    EXPECT_EQ(host_->eventList().size(), 1u);
}

TEST_F(VZACampaignTrackerTest, LinksOfUserActivitiesAndLaunchOptionsAreStored) {
    ui::UserActivity browsing{
        ui::UserActivity::kTypeBrowsingWeb, fnd::URL::parse("https://larkspan.example/s?utm_source=w"), {}};
    // A web-browsing activity yields its URL unchanged.
    EXPECT_EQ(VZACampaignTracker::deepLinkFromUserActivity(&browsing)->absoluteString(),
              "https://larkspan.example/s?utm_source=w");
    ui::UserActivity other{"com.larkspan.play", fnd::URL::parse("https://larkspan.example/"), {}};
    {
        VZAMonitorCapture capture;
        // A different activity type and a null activity both yield nothing; between them they log
        // 23006 and 23003.
        EXPECT_FALSE(VZACampaignTracker::deepLinkFromUserActivity(&other));
        EXPECT_FALSE(VZACampaignTracker::deepLinkFromUserActivity(nullptr));
        EXPECT_TRUE(capture.containsCode(23006));
        EXPECT_TRUE(capture.containsCode(23003));
    }
    auto& defaults = VZAUserDefaults::standardUserDefaults();
    // The activity is nested as a dictionary under the user-activity key, the way the launch
    // options carry it.
    fnd::Dictionary activityHolder{{ui::kLaunchOptionsUserActivityKey, fnd::Value(browsing.dictionary())}};
    // With both an activity and a launch URL present, the activity's link is the one stored.
    VZACampaignTracker::handleStoredURLAfterAppLaunch(
        fnd::Dictionary{{ui::kLaunchOptionsUserActivityDictionaryKey, fnd::Value(activityHolder)},
                        {ui::kLaunchOptionsURLKey, fnd::Value("file:///song.m4a")}});
    EXPECT_EQ(defaults.objectForKey(kVZAStoredDeepLinkKey).stringValue(),
              "https://larkspan.example/s?utm_source=w");
    // With only a URL it is stored, stamped with the clock's current time.
    VZACampaignTracker::handleStoredURLAfterAppLaunch(
        fnd::Dictionary{{ui::kLaunchOptionsURLKey, fnd::Value("file:///song.m4a")}});
    EXPECT_EQ(defaults.objectForKey(kVZAStoredDeepLinkKey).stringValue(), "file:///song.m4a");
    EXPECT_DOUBLE_EQ(defaults.objectForKey(kVZAStoredDeepLinkTimestampKey).doubleValue(),
                     dispatch::Clock::date().unixSeconds());
    // Its age: expired past the lifetime, cleared by the remote TTL.
    EXPECT_FALSE(VZAIsStoredDeepLinkExpired(defaults, 100));
    clock_.advance(101);
    EXPECT_TRUE(VZAIsStoredDeepLinkExpired(defaults, 100));
    // 101 s exceeds the lifetime of 100 but not the remote TTL, so nothing is cleared yet; another
    // 604,800 s passes the TTL and the link is removed.
    EXPECT_FALSE(VZAClearStoredDeepLinkIfExpired());
    clock_.advance(604800);
    EXPECT_TRUE(VZAClearStoredDeepLinkIfExpired());
    EXPECT_TRUE(defaults.objectForKey(kVZAStoredDeepLinkKey).isNull());
    // Traced: 7,259,999 ms lies in the hour starting at 7,200,000, and the hour before starts at
    // 3,600,000; 3,600,000 itself starts an hour, so the previous one starts at 0.
    EXPECT_EQ(VZAPreviousHourMilliseconds(7'200'000 + 59'999), 3'600'000);
    EXPECT_EQ(VZAPreviousHourMilliseconds(3'600'000), 0);
}

// --- The deferred deep link.

class VZADeferredDeepLinkTest : public VZACampaignTrackerTest {
  protected:
    void SetUp() override {
        VZACampaignTrackerTest::SetUp();
        // Shares the fixture's host, so it uses the same worker queue, persisted config and
        // recorded events.
        deferred_ = std::make_shared<VZADeferredDeepLink>(host_);
    }
    void TearDown() override {
        // Released before the base teardown drops the host it was built on.
        deferred_.reset();
        VZACampaignTrackerTest::TearDown();
    }
    bool allowed() {
        bool answer = false;
        // The rules are evaluated on the worker queue, where the deferred link runs.
        host_->queue.sync([&] { answer = deferred_->shouldAllowRequestDeferredDeepLink(); });
        return answer;
    }
    // Requests and waits until the answer was handled (pending cleared, then settled).
    void request() {
        // Counted first, so the wait below can only end on a request made by this call.
        const size_t before = service_.requests().size();
        host_->queue.sync([&] { deferred_->requestDeferredDeepLink(); });
        // Waits at most 60 on the virtual clock for a new request and the pending flag clearing;
        // the final drain then lets main-queue delivery and event logging finish.
        ASSERT_TRUE(
            clock_.runUntil([&] { return service_.requests().size() > before && !host_->pending; }, 60));
        clock_.runUntilIdle();
    }
    std::shared_ptr<VZADeferredDeepLink> deferred_;
};

TEST_F(VZADeferredDeepLinkTest, TheLinkReachesTheDelegateOnTheMainQueueAndBecomesACampaign) {
    useDelegate("VZACampaignTrackerTestNewDelegate");
    host_->advertisingID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
    service_.setDeepLinkAnswer(
        R"({"deeplink":"larkspan://song?utm_source=store&utm_campaign=launch","zclid":"zc9","timestamp":"1700000000"})");
    ASSERT_TRUE(allowed());
    request();
    ASSERT_EQ(host_->delegateCalls.size(), 1u);
    // The delegate gets the link together with the answer's timestamp as its "timestamp" option.
    EXPECT_EQ(host_->delegateCalls[0], "larkspan://song?utm_source=store&utm_campaign=launch 1700000000");
    EXPECT_TRUE(host_->delegateOnMain);
    auto events = host_->eventList();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "_cmp");
    // The campaign is marked with "_cis" = "ddp" and takes zclid from the answer, not from the
    // link.
    EXPECT_EQ(events[0].parameters["_cis"].stringValue(), "ddp");
    EXPECT_EQ(events[0].parameters["campaign"].stringValue(), "launch");
    EXPECT_EQ(events[0].parameters["zclid"].stringValue(), "zc9");
    // A delivered link marks retrieval complete with 0, after which no request is allowed.
    EXPECT_EQ(host_->persisted->deferredDeepLinkRetrievalComplete().integerValue(), 0);
    EXPECT_FALSE(allowed());  // once complete, never again
    // The query: library version, encoded identifiers, the retry count.
    auto query = service_.requests().back().query;
    EXPECT_NE(query.find("bundleid=com.larkspan.Larkspan&x"), std::string::npos)
        << query;  // decoded by the server
    EXPECT_NE(query.find("rdid=6D92078A-8246-4BA4-AE5B-76104861E7DC"), std::string::npos);
    EXPECT_NE(query.find("retry=0"), std::string::npos);
    // Without the debug launch argument, no ddl_test marker is sent.
    EXPECT_NE(query.find("sdk_version=80000"), std::string::npos);
    EXPECT_EQ(query.find("ddl_test"), std::string::npos);
}

TEST_F(VZADeferredDeepLinkTest, AnOlderDelegateGetsNoLinkAndNoCampaignIsLogged) {
    useDelegate("VZACampaignTrackerTestOldDelegate");
    service_.setDeepLinkAnswer(R"({"deeplink":"larkspan://song?utm_source=store"})");
    VZAMonitorCapture capture;
    request();
    // The old-style delegate gets no link: 23204 is logged and no campaign follows.
    EXPECT_TRUE(capture.containsCode(23204));
    EXPECT_TRUE(host_->eventList().empty());
}

// Inside an app extension there is no application object: the link reaches no delegate
// (23204) and no campaign is logged.
TEST_F(VZADeferredDeepLinkTest, InsideAnAppExtensionTheLinkReachesNoDelegate) {
    useDelegate("VZACampaignTrackerTestNewDelegate");
    auto probes = VDUAppEnvironmentUtil::defaultProbes();
    // A bundle path ending in ".appex" is expected to make the process count as an app extension.
    probes.bundlePath = [] { return std::string("/apps/Larkspan.app/PlugIns/Share.appex"); };
    VZAAEU::setProbes(probes);
    // Restores the default probes even when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { VZAAEU::setProbes(std::nullopt); }
    } restore;
    ASSERT_TRUE(VZAAEU::isAEX());
    EXPECT_FALSE(VZAAEU::sharedApplication());
    service_.setDeepLinkAnswer(R"({"deeplink":"larkspan://song?utm_source=store"})");
    VZAMonitorCapture capture;
    request();
    EXPECT_TRUE(capture.containsCode(23204));
    EXPECT_TRUE(host_->delegateCalls.empty());
    EXPECT_TRUE(host_->eventList().empty());
}

TEST_F(VZADeferredDeepLinkTest, RequestRulesAndRetries) {
    // Off unless the Info.plist switch is on; off while limited ad tracking is unknown.
    host_->switchOn = false;
    EXPECT_FALSE(allowed());
    host_->switchOn = true;
    host_->knowsLimitedAdTracking = false;
    EXPECT_FALSE(allowed());
    host_->knowsLimitedAdTracking = true;
    host_->limited = true;
    EXPECT_FALSE(allowed());
    host_->limited = false;
    EXPECT_TRUE(allowed());
    // A failure counts a retry; the debug argument marks test requests outside the store.
    host_->arguments = {"larkspan", "-DebugDeferredDeepLink"};
    // The service fails the next "/adlink/" request once with 503.
    service_.script("/adlink/", {{503, false}});
    request();
    // The failure raises the retry count to 1, leaves retrieval unfinished and asks the host to
    // reschedule once; the debug argument outside the store adds ddl_test=1.
    EXPECT_EQ(host_->persisted->deferredDeepLinkRetryCount(), 1);
    EXPECT_TRUE(host_->persisted->deferredDeepLinkRetrievalComplete().isNull());
    EXPECT_NE(service_.requests().back().query.find("ddl_test=1"), std::string::npos);
    EXPECT_EQ(host_->schedules, 1);
    // At the limit: no request, and retrieval is complete with 1.
    host_->persisted->setDeferredDeepLinkRetryCount(5);
    VZAMonitorCapture capture;
    EXPECT_FALSE(allowed());
    EXPECT_TRUE(capture.containsCode(23195));
    EXPECT_EQ(host_->persisted->deferredDeepLinkRetrievalComplete().integerValue(), 1);
}

TEST_F(VZADeferredDeepLinkTest, AnswersThatAreNoLink) {
    // Each one is rejected: empty, invalid JSON, an array, a bare string, an object without a
    // deeplink, a non-string or empty deeplink, and one with only zclid.
    const char* bodies[] = {"",   "not json",          "[\"larkspan://x\"]", "\"larkspan://x\"",
                            "{}", R"({"deeplink":7})", R"({"deeplink":""})", R"({"zclid":"z"})"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        std::string text = body;
        EXPECT_FALSE(VZADeferredDeepLink::deepLinkInfoFromResponseData(fnd::Data(text.begin(), text.end())));
    }
    std::string good = R"({"deeplink":"larkspan://x?utm_source=a"})";
    EXPECT_TRUE(VZADeferredDeepLink::deepLinkInfoFromResponseData(fnd::Data(good.begin(), good.end())));
    // A non-object answer ends retrieval without a campaign.
    useDelegate("VZACampaignTrackerTestNewDelegate");
    // A parsable non-object answer ends retrieval with 0, yet nothing reaches the delegate and no
    // campaign is logged.
    service_.setDeepLinkAnswer("[1,2]");
    request();
    EXPECT_TRUE(host_->delegateCalls.empty());
    EXPECT_TRUE(host_->eventList().empty());
    EXPECT_EQ(host_->persisted->deferredDeepLinkRetrievalComplete().integerValue(), 0);
}

}  // namespace
