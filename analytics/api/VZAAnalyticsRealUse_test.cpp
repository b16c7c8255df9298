#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analytics/api/RUZAnalytics.h"
#include "analytics/api/RUZAnalyticsConnector.h"
#include "analytics/api/VZAAnalytics.h"
#include "analytics/api/VZAFacadeTest.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/reporters/VZAScreenClassName.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "analytics/reporters/VZASessionReporter.h"
#include "platform/dispatch/Semaphore.h"

namespace {

// The facade started for real (the shared controller, its default outlets, the session and
// screen reporters it makes, the measurement database), as an app uses it.
class VZAAnalyticsRealUseTest : public VZAFacadeTest {
  protected:
    void SetUp() override {
        VZAFacadeTest::SetUp();
        // What the pipeline took in, as it took it (an upload may already have sent and
        // deleted the stored rows).
        token_ = VZAAnalyticsEventListeners::shared().addLogEventListener([this](const VZAEvent& event) {
            std::lock_guard lock(heardMutex_);
            heard_.push_back(event);
        });
    }
    void TearDown() override {
        VZAAnalyticsEventListeners::shared().removeLogEventListener(token_);
        VZAFacadeTest::TearDown();
    }
    std::vector<VZAEvent> heard() {
        settle();
        std::lock_guard lock(heardMutex_);
        return heard_;
    }
    std::optional<VZAEvent> heardEvent(const std::string& name) {
        for (const auto& event : heard())
            if (event.name() == name) return event;
        return std::nullopt;
    }
    void startShared() {
        startFacade();
        measurement_ = VZAMeasurement::sharedInstance();
        ASSERT_TRUE(measurement_);
        ASSERT_TRUE(measurement_->didInitializeComponents());
    }
    // The user-attributes table of the measurement database: name to origin.
    std::map<std::string, std::string> userAttributeOrigins() {
        std::map<std::string, std::string> rows;
        onWorker([&](VZAMeasurement& m) {
            auto records = m.database()->store()->recordsForQuery("SELECT name, origin FROM user_attributes",
                                                                  {}, nullptr);
            for (const auto& row : records.value_or(std::vector<VZASqlRow>{})) {
                const std::string* name = VZASqlText(row.at("name"));
                const std::string* origin = VZASqlText(row.at("origin"));
                if (name) rows[*name] = origin ? *origin : "";
            }
        });
        return rows;
    }
    static std::string text(const VZAParameters& parameters, std::string_view name) {
        const VZAValue* value = parameters.value(name);
        return value && value->isString() ? value->stringValue() : "";
    }
    double now() { return dispatch::Clock::date().unixSeconds(); }
    // Of the given event names (each logged once), those the install keeps or sent: sent to
    // the service, queued for upload in a bundle, or still waiting in the raw events, oldest
    // first. An upload may be under way meanwhile: both tables are read in one step on the
    // worker queue, and the service after them (a bundle leaves the queue only once the
    // service has it; until then it may be in both, and counts once).
    std::vector<std::string> keptOrSent(const std::set<std::string>& names) {
        std::vector<std::string> queuedNames, rawNames;
        onWorker([&](VZAMeasurement& m) {
            if (auto bundles = m.database()->queryBundles(1000, int64_t(1) << 40, nullptr))
                for (const auto& [bundle, rowID] : *bundles)
                    for (const auto& event :
                         NanoGetMessageArray<VZAPBEvent>(bundle.get(), VZAPBSlot::MeasurementBundle::kEvents))
                        queuedNames.push_back(NanoGetString(event.get(), VZAPBSlot::Event::kName).value_or(""));
            auto rows = m.database()->store()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {},
                                                               nullptr);
            for (const auto& row : rows.value_or(std::vector<VZASqlRow>{}))
                if (const std::string* name = VZASqlText(row.at("name"))) rawNames.push_back(*name);
        });
        std::vector<std::string> out;
        auto add = [&](const std::string& name) {
            if (names.count(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
        };
        for (const auto& upload : service_.uploads())
            for (const auto& bundle : upload.bundles)
                for (const auto& name : bundle.eventNames) add(name);
        for (const auto& name : queuedNames) add(name);
        for (const auto& name : rawNames) add(name);
        return out;
    }
    // Makes `calls` while a call the app made earlier still runs on the facade's queue, then
    // lets that call end and everything settle.
    void whileAnEarlierCallRuns(const std::function<void()>& calls) {
        dispatch::Semaphore release(0);
        ASSERT_TRUE(VZAAnalytics::queueOperationWithBlock([release] { release.wait(); }));
        calls();
        release.signal();
        for (int i = 0; i < 3; ++i) settle();
    }

    std::optional<VZALogEventListenerToken> token_;
    std::mutex heardMutex_;
    std::vector<VZAEvent> heard_;
};

TEST_F(VZAAnalyticsRealUseTest, AScreenViewTheAppLogsTellsTheSessionReporterOnTheMainThread) {
    startShared();
    ASSERT_TRUE(measurement_->sessionReporter());
    ASSERT_TRUE(VZAScreenViewReporter::sharedInstance()->isAppActive());
    VZAAnalytics::logEventWithName("screen_view", {{"screen_name", fnd::Value("Lesson")}});
    settle();
    clock_.advance(5);
    // The change of screen reaches the session reporter, whose engagement belongs to the
    // main thread, from the screen reporter's queue.
    VZAAnalytics::logEventWithName("screen_view", {{"screen_name", fnd::Value("Metronome")}});
    for (int i = 0; i < 3; ++i) settle();

    std::vector<std::string> screens;
    bool engagementOnTheFirstScreen = false;
    for (const auto& event : heard()) {
        if (event.name() == "_vs") screens.push_back(text(event.parameters(), "_sn"));
        if (event.name() == "_e" && text(event.parameters(), "_sn") == "Lesson")
            engagementOnTheFirstScreen = true;
    }
    EXPECT_EQ(screens, (std::vector<std::string>{"Lesson", "Metronome"}));
    if (!measurement_->remoteConfigInstance()->efficientEngagementReportingEnabled())
        EXPECT_TRUE(engagementOnTheFirstScreen);
}

TEST_F(VZAAnalyticsRealUseTest, RemovedUserPropertiesLeaveTheMeasurementDatabase) {
    startShared();
    auto connector = RUZAnalyticsConnector::make();
    struct Row {
        const char* name;
        std::function<void()> set;
        std::function<void()> remove;
    };
    const Row rows[] = {
        {"genre", [] { VZAAnalytics::setUserPropertyString("jazz", "genre"); },
         [] { VZAAnalytics::setUserPropertyString(std::nullopt, "genre"); }},
        {"_id", [] { VZAAnalytics::setUserID("player-7"); }, [] { VZAAnalytics::setUserID(std::nullopt); }},
        {"_lvl", [] { VZAAnalytics::setInternalUserProperty(fnd::Value(int64_t(3)), "_lvl", "zlx"); },
         [] { VZAAnalytics::setInternalUserProperty(fnd::Value(), "_lvl", "zlx"); }},
        {"crash_count",
         [&] { connector->setUserPropertyWithOrigin("zlx", "crash_count", fnd::Value(int64_t(2))); },
         [&] { connector->setUserPropertyWithOrigin("zlx", "crash_count", fnd::Value()); }},
    };
    for (const Row& row : rows) row.set();
    settle();
    auto stored = userAttributeOrigins();
    for (const Row& row : rows) EXPECT_EQ(1u, stored.count(row.name)) << row.name;

    VZAMonitorCapture capture;
    for (const Row& row : rows) row.remove();
    settle();
    stored = userAttributeOrigins();
    for (const Row& row : rows) EXPECT_EQ(0u, stored.count(row.name)) << row.name;
    EXPECT_FALSE(capture.containsCode(23074));
}

TEST_F(VZAAnalyticsRealUseTest, TheLibrarysOwnEventsKeepTheirTimeAndTheCurrentScreen) {
    // Held before start-up, while a screen is current.
    VZAAnalytics::logEventWithName("screen_view", {{"screen_name", fnd::Value("Lesson")}});
    const double loggedAt = now();
    VZAAnalytics::logInternalEventWithOrigin("auto", "_au", {{"_pv", VZAValue("0.9")}});
    clock_.advance(120);
    startShared();

    auto update = heardEvent("_au");
    ASSERT_TRUE(update);
    EXPECT_EQ("0.9", text(update->parameters(), "_pv"));
    EXPECT_NEAR(loggedAt, update->timestamp(), 0.001);
    EXPECT_EQ("Lesson", text(update->parameters(), "_sn"));
    EXPECT_TRUE(update->parameters().value("_si"));
}

TEST_F(VZAAnalyticsRealUseTest, TheStartLinesAreFilledAndNameThePublicVersion) {
    VZAMonitorCapture capture;
    startShared();
    std::vector<std::string> lines;
    for (const auto& record : capture.records())
        if (record.code == 23007 || record.code == 23008 || record.code == 23222 || record.code == 23220)
            lines.push_back(
                VZAMonitor::stringWithLogMessage(record.message, record.level, record.contexts, false));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Analytics v." + RUZAnalytics::topLevelVersion() + " started"),
        lines.end());
    for (const auto& line : lines) EXPECT_EQ(std::string::npos, line.find('%')) << line;
    // Collection switched on with automatic screen reporting: the hint names the switch.
    EXPECT_EQ(VZAIsScreenReportingEnabled(), capture.containsCode(23220));
    // The network client watches the analytics service's host (the stand-in's here).
    EXPECT_EQ(fnd::URL::parse(service_.baseURL())->host(), VZAMeasurement::reachabilityHost());
}

TEST_F(VZAAnalyticsRealUseTest, ANumericPropertyIsStoredWithTheAutomaticOrigin) {
    startShared();
    VZAAnalytics::setUserAttributeNumber(fnd::Value(int64_t(12)), "lessons_done");
    VZAAnalytics::setUserAttributeNumber(fnd::Value(2.5), "tempo_ratio");
    VZAAnalytics::setUserAttributeNumber(fnd::Value("12"), "not_a_number");
    settle();
    auto stored = userAttributeOrigins();
    EXPECT_EQ("auto", stored["lessons_done"]);
    EXPECT_EQ("auto", stored["tempo_ratio"]);
    EXPECT_EQ(0u, stored.count("not_a_number"));
    double ratio = 0;
    onWorker([&](VZAMeasurement& m) {
        if (auto attribute = m.database()->userProperties().userAttributeWithName("tempo_ratio", nullptr))
            ratio = attribute->value().doubleValue();
    });
    EXPECT_DOUBLE_EQ(2.5, ratio);
}

TEST_F(VZAAnalyticsRealUseTest, ListenersOfTheLibrarysOwnEventsSeeTheFlagsTheWriteSet) {
    const auto& monitor = VZAMeasurement::monitor();
    monitor->setDebugModeEnabled(true);
    if (!monitor->isDebugModeEnabled()) GTEST_SKIP() << "debug mode is refused in this install";
    std::mutex mutex;
    std::optional<std::pair<bool, bool>> firstOpen;  // debug, real-time
    auto token = VZAAnalyticsEventListeners::shared().addLogEventListener([&](const VZAEvent& event) {
        std::lock_guard lock(mutex);
        if (event.name() == "_f") firstOpen = {event.isDebug(), event.isRealtime()};
    });
    startShared();
    monitor->setDebugModeEnabled(false);
    VZAAnalyticsEventListeners::shared().removeLogEventListener(token);
    settle();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(firstOpen);
    EXPECT_TRUE(firstOpen->first);
    EXPECT_TRUE(firstOpen->second);
}

// The switch takes its place among the app's calls: an event logged before switching off is
// stored, one logged while off is not, even when the facade's queue is still busy with an
// earlier call as the app switches.
TEST_F(VZAAnalyticsRealUseTest, TheCollectionSwitchKeepsItsPlaceAmongTheAppsEvents) {
    startShared();
    whileAnEarlierCallRuns([] {
        VZAAnalytics::logEventWithName("before_opt_out", {});
        VZAAnalytics::setAnalyticsEnabled(false, true);
        VZAAnalytics::logEventWithName("after_opt_out", {});
    });
    EXPECT_FALSE(VZAAnalytics::analyticsEnabled());
    EXPECT_FALSE(measurement_->isEnabled());
    EXPECT_EQ(2, persisted_->measurementEnabledState());
    EXPECT_EQ(std::vector<std::string>{"before_opt_out"}, keptOrSent({"before_opt_out", "after_opt_out"}));
    whileAnEarlierCallRuns([] {
        VZAAnalytics::logEventWithName("while_off", {});
        VZAAnalytics::setAnalyticsEnabled(true, true);
        VZAAnalytics::logEventWithName("back_on", {});
    });
    EXPECT_TRUE(VZAAnalytics::analyticsEnabled());
    EXPECT_EQ(1, persisted_->measurementEnabledState());

    EXPECT_EQ((std::vector<std::string>{"before_opt_out", "back_on"}),
              keptOrSent({"before_opt_out", "after_opt_out", "while_off", "back_on"}));
}

}  // namespace
