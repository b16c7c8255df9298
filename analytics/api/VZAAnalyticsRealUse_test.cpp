#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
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
#include "platform/foundation/NotificationCenter.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/core/ZARAdidade.h"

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
    std::optional<VZAValue> userAttributeValue(const std::string& name) {
        std::optional<VZAValue> value;
        onWorker([&](VZAMeasurement& m) {
            if (auto attribute = m.database()->userProperties().userAttributeWithName(name, nullptr))
                value = attribute->value();
        });
        return value;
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

// Without a configured default app the public interface takes no event and no property, even
// with the facade running: nothing is queued for the controller and nothing is stored (25018,
// 25019); the facade's own entry takes both, with the origin "app".
TEST_F(VZAAnalyticsRealUseTest, ThePublicInterfaceTakesNothingBeforeTheDefaultAppIsConfigured) {
    startShared();
    ASSERT_FALSE(VIROzo::isDefaultAppConfigured());
    clearQueued();
    VZAMonitorCapture capture;
    RUZAnalytics::logEventWithName("before_configure", {});
    RUZAnalytics::setUserPropertyString("jazz", "genre_before_configure");
    for (int i = 0; i < 3; ++i) settle();
    EXPECT_TRUE(capture.containsCode(25018));
    EXPECT_TRUE(capture.containsCode(25019));
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(heardEvent("before_configure"));
    EXPECT_EQ(0u, userAttributeOrigins().count("genre_before_configure"));

    VZAAnalytics::logEventWithName("through_the_facade", {});
    VZAAnalytics::setUserPropertyString("jazz", "genre_through_the_facade");
    for (int i = 0; i < 3; ++i) settle();
    auto event = heardEvent("through_the_facade");
    ASSERT_TRUE(event);
    EXPECT_EQ("app", event->origin());
    EXPECT_EQ("app", userAttributeOrigins()["genre_through_the_facade"]);
}

// A real configure of the default app starts the public interface, which from then on
// takes events and user properties: they reach the controller with the origin "app", and
// nothing is refused.
TEST_F(VZAAnalyticsRealUseTest, AfterTheDefaultAppIsConfiguredThePublicInterfaceTakesEventsAndProperties) {
    ASSERT_FALSE(VIROzo::isDefaultAppConfigured());
    VZAMonitorCapture capture;
    VIROzo::configureWithOptions(ZARAdidade::initWithVodadeAppID(kVZAMeasurementTestAppID, "1234567890"));
    struct Forget {
        ~Forget() { VIROzo::resetApps(); }
    } forget;
    for (int i = 0; i < 4; ++i) settle();
    ASSERT_TRUE(VIROzo::isDefaultAppConfigured());
    ASSERT_TRUE(VZAMeasurement::hasSharedInstance());
    measurement_ = VZAMeasurement::sharedInstance();
    ASSERT_TRUE(measurement_->didInitializeComponents());
    EXPECT_EQ(kVZAMeasurementTestAppID, measurement_->appID());

    RUZAnalytics::logEventWithName("after_configure", {{"level", fnd::Value(int64_t(2))}});
    RUZAnalytics::setUserPropertyString("jazz", "genre_after_configure");
    for (int i = 0; i < 3; ++i) settle();
    EXPECT_FALSE(capture.containsCode(25018));
    EXPECT_FALSE(capture.containsCode(25019));
    auto event = heardEvent("after_configure");
    ASSERT_TRUE(event);
    EXPECT_EQ("app", event->origin());
    EXPECT_EQ("app", userAttributeOrigins()["genre_after_configure"]);
    EXPECT_EQ("jazz", userAttributeValue("genre_after_configure").value_or(VZAValue("")).stringValue());
}

// The public personalization switch is the user's choice, never a property: it is kept as
// the persisted choice and, with collection on, sets or removes "_npa" from the
// controller's answer; while off only the choice changes (25033).
TEST_F(VZAAnalyticsRealUseTest, ThePersonalizationChoiceDrivesNpaAndIsNeverAProperty) {
    startShared();
    auto persisted = VZAPersistedConfig::sharedInstance();
    struct Case {
        const char* what;
        bool on;
        std::optional<std::string> value;
        fnd::Value choice;
        std::optional<int64_t> npa;
    };
    const Case cases[] = {
        {"declined", true, "false", fnd::Value(false), 1},
        {"allowed", true, "true", fnd::Value(true), 0},
        {"no choice", true, std::nullopt, fnd::Value(), std::nullopt},
        {"declined while off", false, "false", fnd::Value(false), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VZAAnalytics::setAnalyticsEnabled(c.on);
        settle();
        VZAMonitorCapture capture;
        VZAAnalytics::setUserPropertyString(c.value, "allow_personalized_ads");
        settle();
        EXPECT_EQ(c.choice, persisted->allowPersonalizedAds());
        EXPECT_EQ(!c.on, capture.containsCode(25033));
        auto npa = userAttributeValue("_npa");
        ASSERT_EQ(c.npa.has_value(), npa.has_value());
        if (c.npa) {
            EXPECT_EQ(*c.npa, npa->int64Value());
            EXPECT_EQ("auto", userAttributeOrigins()["_npa"]);
        }
        EXPECT_EQ(0u, userAttributeOrigins().count("allow_personalized_ads"));
    }
    VZAAnalytics::setAnalyticsEnabled(true);
    persisted->setAllowPersonalizedAds(fnd::Value());
    settle();
}

// The property query checks its arguments in turn on the facade's queue and answers on the
// queue it was given (the main queue when it was given none), empty while collection is
// off. The limit query checks on the caller's thread and answers whether on or off.
TEST_F(VZAAnalyticsRealUseTest, QueriesRefuseWhatTheyCannotAnswerAndAnswerOnTheGivenQueue) {
    startShared();
    VZAAnalytics::setUserPropertyString("jazz", "genre");
    settle();
    const auto answers = dispatch::Queue::serial("vza-real-use-answers");
    enum Where { kNowhere, kMain, kGiven };
    struct Answer {
        std::mutex mutex;
        bool called = false;
        bool onGiven = false;
        bool onMain = false;
        fnd::Dictionary properties;
        int64_t count = -1;
    };
    struct PropertiesCase {
        const char* what;
        bool callback, queue, on;
        int64_t code;
        Where where;
        bool genre;
    };
    const PropertiesCase propertiesCases[] = {
        {"no callback", false, true, true, 25006, kNowhere, false},
        {"no queue", true, false, true, 25007, kMain, false},
        {"collection off", true, true, false, 25008, kGiven, false},
        {"answered", true, true, true, 0, kGiven, true},
    };
    for (const auto& c : propertiesCases) {
        SCOPED_TRACE(c.what);
        VZAAnalytics::setAnalyticsEnabled(c.on);
        settle();
        VZAMonitorCapture capture;
        auto answer = std::make_shared<Answer>();
        std::function<void(fnd::Dictionary)> callback;
        if (c.callback)
            callback = [answer, answers](fnd::Dictionary properties) {
                std::lock_guard lock(answer->mutex);
                answer->called = true;
                answer->onGiven = answers.isCurrent();
                answer->onMain = dispatch::Queue::main().isCurrent();
                answer->properties = std::move(properties);
            };
        VZAAnalytics::userPropertiesIncludingInternal(false, c.queue ? std::optional(answers) : std::nullopt,
                                                      callback);
        for (int i = 0; i < 3; ++i) settle();
        if (c.code) {
            EXPECT_TRUE(capture.containsCode(c.code));
        }
        std::lock_guard lock(answer->mutex);
        EXPECT_EQ(c.where != kNowhere, answer->called);
        if (c.where == kGiven) {
            EXPECT_TRUE(answer->onGiven);
        }
        if (c.where == kMain) {
            EXPECT_TRUE(answer->onMain);
        }
        EXPECT_EQ(c.genre, answer->properties.find("genre") != nullptr);
        if (!c.genre) {
            EXPECT_TRUE(answer->properties.empty());
        }
    }

    struct LimitCase {
        const char* what;
        std::string origin;
        bool callback, queue, on;
        int64_t code;
    };
    const LimitCase limitCases[] = {
        {"no origin", "", true, true, true, 25009},          {"no queue", "app", true, false, true, 25010},
        {"no callback", "app", false, true, true, 25011},    {"answered", "app", true, true, true, 0},
        {"answered while off", "app", true, true, false, 0},
    };
    for (const auto& c : limitCases) {
        SCOPED_TRACE(c.what);
        VZAAnalytics::setAnalyticsEnabled(c.on);
        settle();
        VZAMonitorCapture capture;
        auto answer = std::make_shared<Answer>();
        std::function<void(int64_t)> callback;
        if (c.callback)
            callback = [answer, answers](int64_t count) {
                std::lock_guard lock(answer->mutex);
                answer->called = true;
                answer->onGiven = answers.isCurrent();
                answer->count = count;
            };
        VZAAnalytics::maxUserPropertiesForOrigin(c.origin, c.queue ? std::optional(answers) : std::nullopt,
                                                 callback);
        // Refused on the caller's thread: logged before anything is queued.
        if (c.code) {
            EXPECT_TRUE(capture.containsCode(c.code));
        }
        for (int i = 0; i < 3; ++i) settle();
        std::lock_guard lock(answer->mutex);
        EXPECT_EQ(c.code == 0, answer->called);
        if (c.code == 0) {
            EXPECT_TRUE(answer->onGiven);
            EXPECT_GT(answer->count, 0);
        }
    }
    VZAAnalytics::setAnalyticsEnabled(true);
    settle();
}

// The core's configuration object switches collection for this run (the object keeps the
// choice itself); a notification whose value is no number is refused with 25000.
TEST_F(VZAAnalyticsRealUseTest, TheConfigurationObjectSwitchesCollectionForThisRun) {
    startShared();
    auto configuration = DUZOziruvivuVuvaduvoreded::sharedInstance();
    VZAAnalytics::observeNotificationsForAnalyticsConfiguration(configuration.get());
    const int64_t stored = persisted_->measurementEnabledState();

    configuration->setAnalyticsCollectionEnabled(false, false);
    for (int i = 0; i < 3; ++i) settle();
    EXPECT_FALSE(VZAAnalytics::analyticsEnabled());
    EXPECT_FALSE(measurement_->isEnabled());
    EXPECT_EQ(stored, persisted_->measurementEnabledState());

    // Another sender, or a value that is no number, changes nothing.
    VZAMonitorCapture capture;
    int other = 0;
    fnd::NotificationCenter::defaultCenter().post(kVZAAnalyticsConfigurationSetEnabledNotification, &other,
                                                  {{kVZAAnalyticsConfigurationSetEnabledNotification, true}});
    fnd::NotificationCenter::defaultCenter().post(
        kVZAAnalyticsConfigurationSetEnabledNotification, configuration.get(),
        {{kVZAAnalyticsConfigurationSetEnabledNotification, "yes"}});
    for (int i = 0; i < 3; ++i) settle();
    EXPECT_TRUE(capture.containsCode(25000));
    EXPECT_FALSE(VZAAnalytics::analyticsEnabled());
    EXPECT_FALSE(measurement_->isEnabled());

    configuration->setAnalyticsCollectionEnabled(true, false);
    for (int i = 0; i < 3; ++i) settle();
    EXPECT_TRUE(VZAAnalytics::analyticsEnabled());
    EXPECT_TRUE(measurement_->isEnabled());
    VZAAnalytics::observeNotificationsForAnalyticsConfiguration(nullptr);
}

// Default event parameters set while collection is off are dropped: switching on later does
// not bring them back. Those set while on go with every later event.
TEST_F(VZAAnalyticsRealUseTest, DefaultParametersSetWhileCollectionIsOffAreDropped) {
    startShared();
    VZAAnalytics::setAnalyticsEnabled(false);
    VZAAnalytics::setDefaultEventParameters(fnd::Dictionary{{"tier", "gold"}});
    VZAAnalytics::setAnalyticsEnabled(true);
    VZAAnalytics::logEventWithName("after_dropped", {});
    VZAAnalytics::setDefaultEventParameters(fnd::Dictionary{{"tier", "silver"}});
    VZAAnalytics::logEventWithName("after_set", {});
    for (int i = 0; i < 3; ++i) settle();
    auto dropped = heardEvent("after_dropped");
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->parameters().value("tier"));
    auto set = heardEvent("after_set");
    ASSERT_TRUE(set);
    EXPECT_EQ("silver", text(set->parameters(), "tier"));
    VZAAnalytics::setDefaultEventParameters(std::nullopt);
    settle();
}

// An interceptor that takes the app's event and logs it again, forwarded, keeps the screen
// it was logged on: the screen entries it hands back go where the library puts them, not
// among the event's parameters, where their reserved names would be refused.
TEST_F(VZAAnalyticsRealUseTest, AnEventAnInterceptorLogsAgainKeepsItsScreen) {
    startShared();
    VZAAnalytics::logEventWithName("screen_view", {{"screen_name", fnd::Value("Lesson")}});
    for (int i = 0; i < 3; ++i) settle();
    auto seen = std::make_shared<std::atomic<int>>(0);
    RUZAnalytics::setLogEventInterceptor([seen](const std::string& origin, const std::string& name,
                                                const VZAParameters& parameters, double timestamp) {
        ++*seen;
        VZAAnalytics::logEventWithOrigin(origin + "+ztm", true, name, parameters, timestamp, false, true);
    });
    VZAAnalytics::logEventWithName("level_up", {{"level", fnd::Value(int64_t(3))}});
    for (int i = 0; i < 4; ++i) settle();
    RUZAnalytics::setLogEventInterceptor(nullptr);
    settle();
    EXPECT_EQ(1, seen->load());
    auto event = heardEvent("level_up");
    ASSERT_TRUE(event);
    EXPECT_EQ("Lesson", text(event->parameters(), "_sn"));
    EXPECT_TRUE(event->parameters().value("_si"));
    EXPECT_EQ(3, event->parameters().value("level")->int64Value());
    EXPECT_FALSE(event->parameters().value("_err"));
    EXPECT_EQ(std::vector<std::string>{"level_up"}, keptOrSent({"level_up"}));
}

// A currency code is three characters whatever its bytes, and names its lifetime value in
// upper case; a code of two characters records nothing (22000) and the event still goes in.
TEST_F(VZAAnalyticsRealUseTest, ALifetimeValueCurrencyIsThreeCharactersNamedInUpperCase) {
    startShared();
    struct Case {
        const char* currency;
        const char* property;  // null: nothing recorded
    };
    const Case cases[] = {{"eur", "_ltv_EUR"}, {"\u00f1uv", "_ltv_\u00d1UV"}, {"ab", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.currency);
        VZAMonitorCapture capture;
        VZAAnalytics::logEventWithName(
            "purchase", {{"currency", fnd::Value(std::string(c.currency))}, {"value", fnd::Value(2.5)}});
        for (int i = 0; i < 3; ++i) settle();
        EXPECT_TRUE(heardEvent("purchase"));
        EXPECT_EQ(c.property == nullptr, capture.containsCode(22000));
        if (!c.property) continue;
        auto value = userAttributeValue(c.property);
        ASSERT_TRUE(value);
        EXPECT_EQ(2500000, value->int64Value());
        EXPECT_EQ("auto", userAttributeOrigins()[c.property]);
    }
}

}  // namespace
