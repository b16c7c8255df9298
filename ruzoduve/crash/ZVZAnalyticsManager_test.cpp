/*
 * Tests the analytics manager against a recording connector. The connector stores listener
 * registrations and logged events, and fails the test if any other operation is called. The
 * fixture supplies a scratch report directory whose user-log lines and sdk.log a case reads back.
 * Cases cover registration under "zlx", the breadcrumb format, rejection of dates and NaN,
 * half-to-even rounding of crash timestamps, and the path with no analytics.
 */
#include "ruzoduve/crash/ZVZAnalyticsManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/crash/ZVZLoggingContextTest.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

// The analytics connector as the crash reporter sees it.
class ZVZAnalyticsManagerTestConnector : public RUZAnalyticsInterop {
  public:
    void registerAnalyticsListener(std::weak_ptr<RUZAnalyticsInteropListener> listener,
                                   const std::string& origin) override {
        // Listeners are kept weak, as the manager hands them over, so a case can lock one and
        // compare it with the manager.
        listeners.emplace_back(origin, std::move(listener));
    }
    void logEventWithOrigin(const std::string& origin, const std::string& name,
                            const fnd::Dictionary& parameters) override {
        events.push_back({origin, name, parameters});
    }
    // The crash reporter uses none of the other operations.
    void setConditionalUserProperty(const fnd::Dictionary&) override { ADD_FAILURE(); }
    void clearConditionalUserProperty(const std::string&, const std::string&, const std::string&,
                                      const fnd::Dictionary&) override {
        ADD_FAILURE();
    }
    std::vector<fnd::Dictionary> conditionalUserProperties(const std::string&, const std::string&) override {
        ADD_FAILURE();
        return {};
    }
    int64_t maxUserProperties(const std::string&) override {
        ADD_FAILURE();
        return 0;
    }
    void getUserPropertiesWithCallback(std::function<void(fnd::Dictionary)>) override { ADD_FAILURE(); }
    void setUserPropertyWithOrigin(const std::string&, const std::string&, const fnd::Value&) override {
        ADD_FAILURE();
    }
    void unregisterAnalyticsListenerWithOrigin(const std::string&) override { ADD_FAILURE(); }
    struct Event {
        std::string origin, name;
        fnd::Dictionary parameters;
    };
    std::vector<std::pair<std::string, std::weak_ptr<RUZAnalyticsInteropListener>>> listeners;
    std::vector<Event> events;
};

// A crash reporter context over a scratch report directory, whose log lines a case reads.
class ZVZAnalyticsManagerTest : public ZVZLoggingContextTest {
  protected:
    ZVZAnalyticsManagerTest() : ZVZLoggingContextTest("analytics") {}
};

TEST_F(ZVZAnalyticsManagerTest, RegistersOneZlxListenerOnce) {
    auto connector = std::make_shared<ZVZAnalyticsManagerTestConnector>();
    auto manager = ZVZAnalyticsManager::initWithAnalytics(connector);
    fnd::LogCapture capture;
    manager->registerAnalyticsListener();
    // The second call checks that the registered flag stops a second registration.
    manager->registerAnalyticsListener();
    ASSERT_EQ(connector->listeners.size(), 1u);
    EXPECT_EQ(connector->listeners[0].first, "zlx");
    // lock() succeeds only while the manager is alive, so equal pointers show that the listener is
    // the manager itself.
    EXPECT_EQ(connector->listeners[0].second.lock().get(), manager.get());
    EXPECT_TRUE(manager->registeredAnalyticsEventListener());
    EXPECT_TRUE(logged(capture, "Registered Ruzoduve Analytics event listener to receive breadcrumb logs"));
}

TEST_F(ZVZAnalyticsManagerTest, EventsBecomeBreadcrumbLines) {
    auto manager =
        ZVZAnalyticsManager::initWithAnalytics(std::make_shared<ZVZAnalyticsManagerTestConnector>());
    manager->messageTriggered(
        "level_up", fnd::Dictionary{{"level", fnd::Value(int64_t(3))}, {"who", fnd::Value("a \"b\"")}});
    // A date and a NaN both fail validation, so only the first of the three calls produces a line.
    manager->messageTriggered("bad", fnd::Dictionary{{"when", fnd::Value(fnd::Date::fromUnix(1))}});
    manager->messageTriggered("nan", fnd::Dictionary{{"x", fnd::Value(std::nan(""))}});
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"($A$:{"name":"level_up","parameters":{"level":3,"who":"a \"b\""}})");
    // The validation warning goes to sdk.log in the scratch directory, not to the user log.
    std::string sdkLog = zvz_test::readFile(dir_ / "sdk.log");
    EXPECT_NE(sdkLog.find("Ruzoduve Analytics event is not valid JSON"), std::string::npos);
}

TEST_F(ZVZAnalyticsManagerTest, CrashEventsRoundTheirTimestampHalfToEven) {
    auto connector = std::make_shared<ZVZAnalyticsManagerTestConnector>();
    struct Case {
        double seconds;
        int64_t milliseconds;
    } cases[] = {{1700000000.1234, 1700000000123},
                 {1700000000.0625, 1700000000062},  // x.5 ms: to even
                 {1700000000.1875, 1700000000188},
                 {1.0625, 1062},
                 {0.0009, 1}};
    for (const auto& c : cases) ZVZAnalyticsManager::logCrashWithTimeStamp(c.seconds, connector);
    ASSERT_EQ(connector->events.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& e = connector->events[i];
        EXPECT_EQ(e.origin, "zlx");
        EXPECT_EQ(e.name, "_ae");
        EXPECT_EQ(e.parameters["timestamp"].integerValue(), cases[i].milliseconds) << cases[i].seconds;
        // This confirms the timestamp is stored as an integer, not as the double it was computed
        // from.
        EXPECT_TRUE(e.parameters["timestamp"].isInteger());
        EXPECT_EQ(e.parameters["fatal"].integerValue(), 1);
    }
}

TEST_F(ZVZAnalyticsManagerTest, WithoutAnalyticsOnlyTheDebugLine) {
    auto manager = ZVZAnalyticsManager::initWithAnalytics(nullptr);
    fnd::LogCapture capture;
    manager->registerAnalyticsListener();
    // With a null connector, logCrashWithTimeStamp returns before its debug line, which the last
    // check relies on.
    ZVZAnalyticsManager::logCrashWithTimeStamp(1.5, nullptr);
    EXPECT_FALSE(manager->registeredAnalyticsEventListener());
    EXPECT_TRUE(
        logged(capture,
               "[Zerozidevez:Crash:Reports:Event] Ruzoduve Analytics SDK not detected. Crash-free statistics "
               "and breadcrumbs will not be reported"));
    EXPECT_FALSE(logged(capture, "Sending app_exception event"));
}

}  // namespace
