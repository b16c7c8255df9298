/*
 * Checks the facade's stored suite values, safelisted-event validation and debug-name formatting,
 * then its caller-side checks before start-up. VZAAnalyticsTest gives each test a fresh temporary
 * sandbox directory. VZAAnalyticsFacadeTest resets the start-up state and the controller so that
 * every call stays in the held operation queue. Each table-driven test then reads what one call
 * queued, or the "_err" event it turned into, and the monitor codes it raised, before moving to
 * the next row.
 */
#include "analytics/api/VZAAnalytics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "analytics/api/VZAAnalyticsEventListeners.h"
#include "analytics/api/VZAAnalyticsStartup.h"
#include "analytics/engine/MeasurementTestSupport.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/model/VZADebugNames.h"
#include "platform/foundation/FileManager.h"
#include "platform/runtime/Runtime.h"

namespace {

class VZAAnalyticsTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in place, so templ holds the created directory's path afterwards
    // and becomes the sandbox root.
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vza-analytics-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
    }
    void TearDown() override {
        // The sandbox root is cleared before the directory is removed, so no later file access
        // lands in the deleted path.
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    std::string root_;
};

TEST_F(VZAAnalyticsTest, SuiteAccessors) {
    EXPECT_EQ(VZAAnalytics::resetRetryCount(), 0);
    VZAAnalytics::setResetRetryCount(3);
    EXPECT_EQ(VZAAnalytics::resetRetryCount(), 3);
    // Setting the count back to 0 removes the "reset_retry_count" key instead of storing a zero.
    VZAAnalytics::setResetRetryCount(0);
    EXPECT_TRUE(VZAAnalytics::suite().objectForKey("reset_retry_count").isNull());
    VZAAnalytics::setNeedFirstOpenAfterReset(true);
    EXPECT_TRUE(VZAAnalytics::needFirstOpenAfterReset());
    VZAAnalytics::removeNeedFirstOpenAfterReset();
    EXPECT_FALSE(VZAAnalytics::needFirstOpenAfterReset());
    VZAAnalytics::setAppInstanceIDAfterReset(std::string("abc"));
    EXPECT_EQ(VZAAnalytics::appInstanceIDAfterReset().string(), "abc");
    // Passing nullopt removes the stored ID, so the lookup returns null.
    VZAAnalytics::setAppInstanceIDAfterReset(std::nullopt);
    EXPECT_TRUE(VZAAnalytics::appInstanceIDAfterReset().isNull());

    // The load timestamp is in Unix seconds; it is restored after the test sets 42.
    double loaded = VZAAnalytics::loadTimestamp();
    EXPECT_GT(loaded, 1.6e9);
    VZAAnalytics::setLoadTimestamp(42);
    EXPECT_EQ(VZAAnalytics::loadTimestamp(), 42);
    VZAAnalytics::setLoadTimestamp(loaded);
}

// An empty array and valid names pass; a non-array and an array with a spaced name fail, and the
// monitor codes are checked first and last.
TEST_F(VZAAnalyticsTest, SafelistedEvents) {
    VZAMonitorCapture capture;
    EXPECT_TRUE(VZAAnalytics::isValidSafelistedEvents(fnd::Value(fnd::Array{})));
    EXPECT_TRUE(VZAAnalytics::isValidSafelistedEvents(fnd::Value::array({"tap", "_s"})));
    EXPECT_FALSE(VZAAnalytics::isValidSafelistedEvents(fnd::Value("tap")));
    EXPECT_FALSE(VZAAnalytics::isValidSafelistedEvents(fnd::Value::array({"tap", "bad name"})));
    auto codes = capture.codes();
    EXPECT_EQ(codes.front(), 25034);
    EXPECT_EQ(codes.back(), 25035);
}

TEST_F(VZAAnalyticsTest, DebugNamesNeedDebugModeAndThePublicInterface) {
    const auto& monitor = VZAMeasurement::monitor();
    // Without debug mode event names pass through unchanged, yet "_exp_12" is already shown with
    // its readable name.
    EXPECT_EQ(VZADebugEventName("_s"), "_s");
    EXPECT_EQ(VZADebugUserPropertyName("_exp_12"), "experiment_id (_exp_12)");
    // Debug mode also needs the public interface class, so an empty RUZAnalytics class is
    // registered when none exists.
    if (!rt::classExists("RUZAnalytics")) {
        ASSERT_TRUE(rt::registerClass(rt::ClassInfo{"RUZAnalytics", "", {}, 0}));
    }
    monitor->setDebugModeEnabled(true);
    // Some installs refuse debug mode; the test is then skipped rather than failed.
    if (!monitor->isDebugModeEnabled()) {
        GTEST_SKIP() << "debug mode is refused in this install";
    }
    EXPECT_EQ(VZADebugEventName("_s"), "session_start (_s)");
    EXPECT_EQ(VZADebugEventName("_cmp"), "za_campaign (_cmp)");
    EXPECT_EQ(VZADebugParameterName("_o"), "za_event_origin (_o)");
    EXPECT_EQ(VZADebugParameterName("custom"), "custom");
    EXPECT_EQ(VZADebugUserPropertyName("_id"), "user_id (_id)");
    // The parameter dump shows the "_err" value 4 with its readable name, "InvalidParameterValue
    // (4)".
    std::string text =
        VZADebugParameters(VZAParameters{{"_err", VZAValue(int64_t{4})}, {"b", VZAValue("x")}});
    EXPECT_EQ(text, "{\n    b = x;\n    za_error (_err) = InvalidParameterValue (4);\n}");
    // Debug mode is switched back off so later tests see plain names.
    monitor->setDebugModeEnabled(false);
}

// The facade's caller-side checks before start-up: nothing runs, so what a call queued (or
// the error event it became) is seen in the held operation queue.
class VZAAnalyticsFacadeTest : public VZAMeasurementTestBase {
  protected:
    // The start-up and controller resets leave nothing started, so every facade call stays in the
    // operation queue.
    void SetUp() override {
        VZAMeasurementTestBase::SetUp();
        VZAAnalyticsStartup::resetForTesting();
        VZAMeasurement::resetSharedInstanceForTesting();
    }
    void TearDown() override {
        // What these tests held never runs in a later test.
        VZAAnalytics::operationQueue().cancelAllOperations();
        VZAAnalyticsStartup::resetForTesting();
        VZAMeasurementTestBase::TearDown();
    }
    // Number of operations waiting in the held queue.
    size_t held() { return VZAAnalytics::operationQueue().operationCount(); }
    // The error events queued since the last call: code and "_ev".
    std::vector<std::pair<int64_t, std::string>> errorEvents() {
        std::vector<std::pair<int64_t, std::string>> out;
        // Missing or non-value parameters become -1 and ""; the recorded events are cleared so the
        // next call sees only newer ones.
        for (const auto& event : queued()) {
            if (event.name != "_err") continue;
            const VZAObject* code = event.parameters.find("_err");
            const VZAObject* value = event.parameters.find("_ev");
            out.push_back({code && VZAObjectValue(*code) ? VZAObjectValue(*code)->int64Value() : -1,
                           value && VZAObjectValue(*value) ? VZAObjectValue(*value)->stringValue() : ""});
        }
        clearQueued();
        return out;
    }
};

// Each row logs one name: valid names queue the event, reserved names give code 13 and invalid
// names code 2; a 41-character name is reported as 40 characters plus "..." with length 41.
TEST_F(VZAAnalyticsFacadeTest, EventNames) {
    struct Row {
        std::string name;
        bool queued;
        std::optional<std::pair<int64_t, std::string>> error;
        std::optional<int64_t> errorLength;  // the error event's "_el"
    };
    const std::string name41(41, 'a');
    const Row rows[] = {
        {"tune_loaded", true, std::nullopt, std::nullopt},
        {"a", true, std::nullopt, std::nullopt},
        {std::string(40, 'b'), true, std::nullopt, std::nullopt},
        {"first_open", false, std::pair<int64_t, std::string>{13, "first_open"}, std::nullopt},
        {"za_tempo", false, std::pair<int64_t, std::string>{13, "za_tempo"}, std::nullopt},
        {"ruzoduve_x", false, std::pair<int64_t, std::string>{13, "ruzoduve_x"}, std::nullopt},
        {name41, false, std::pair<int64_t, std::string>{2, std::string(40, 'a') + "..."}, 41},
        {"", false, std::pair<int64_t, std::string>{2, ""}, std::nullopt},
        {"_private", false, std::pair<int64_t, std::string>{2, "_private"}, std::nullopt},
        {"9lives", false, std::pair<int64_t, std::string>{2, "9lives"}, std::nullopt},
        {"tempo changed", false, std::pair<int64_t, std::string>{2, "tempo changed"}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        errorEvents();
        const size_t before = held();
        VZAAnalytics::logEventWithName(row.name, {});
        std::optional<int64_t> errorLength;
        // "_el" is read before errorEvents clears the recorded events.
        for (const auto& event : queued())
            if (const VZAObject* length = event.parameters.find("_el");
                event.name == "_err" && length && VZAObjectValue(*length))
                errorLength = VZAObjectValue(*length)->int64Value();
        auto errors = errorEvents();
        // An error event is itself one queued call.
        EXPECT_EQ(before + 1, held());
        if (row.error) {
            ASSERT_EQ(1u, errors.size());
            EXPECT_EQ(*row.error, errors[0]);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        EXPECT_EQ(row.errorLength, errorLength);
    }
}

// Each row makes one call and lists how many operations it must queue, the expected error-event
// code and any monitor code.
TEST_F(VZAAnalyticsFacadeTest, UserPropertiesAndOrigins) {
    struct Row {
        const char* name;
        std::function<void()> call;
        size_t queued;
        std::optional<int64_t> errorEvent;
        std::optional<int64_t> monitorCode;
    };
    const std::string origin32(32, 'o'), origin33(33, 'o');
    const Row rows[] = {
        {"a string property", [] { VZAAnalytics::setUserPropertyString("jazz", "genre"); }, 1, {}, {}},
        {"nil removes it", [] { VZAAnalytics::setUserPropertyString(std::nullopt, "genre"); }, 1, {}, {}},
        {"a reserved name", [] { VZAAnalytics::setUserPropertyString("1", "first_open_time"); }, 1, 15, {}},
        {"a reserved prefix", [] { VZAAnalytics::setUserPropertyString("1", "za_level"); }, 1, 15, {}},
        {"a name of 25 characters",
         [] { VZAAnalytics::setUserPropertyString("1", std::string(25, 'n')); },
         1,
         6,
         {}},
        {"a value of 37 characters",
         [] { VZAAnalytics::setUserPropertyString(std::string(37, 'v'), "genre"); },
         1,
         7,
         {}},
        {"a value of 36 characters",
         [] { VZAAnalytics::setUserPropertyString(std::string(36, 'v'), "genre"); },
         1,
         {},
         {}},
        {"the personalization switch is no property",
         [] { VZAAnalytics::setUserPropertyString("false", "allow_personalized_ads"); },
         1,
         {},
         {}},
        {"the user ID", [] { VZAAnalytics::setUserID("player-7"); }, 1, {}, {}},
        // With the remote switch on (its default), "_lair" goes with it.
        {"the user ID removed", [] { VZAAnalytics::setUserID(std::nullopt); }, 2, {}, {}},
        {"an origin of 32 characters",
         [&] { VZAAnalytics::setInternalUserProperty(fnd::Value(int64_t(3)), "_lvl", origin32); },
         1,
         {},
         {}},
        {"an origin of 33 characters",
         [&] { VZAAnalytics::setInternalUserProperty(fnd::Value(int64_t(3)), "_lvl", origin33); },
         0,
         {},
         25005},
        {"an empty origin",
         [] { VZAAnalytics::setInternalUserProperty(fnd::Value(int64_t(3)), "_lvl", ""); },
         0,
         {},
         25005},
        {"an invalid internal name",
         [] { VZAAnalytics::setInternalUserProperty(fnd::Value(int64_t(3)), "bad name", "zlx"); },
         1,
         6,
         {}},
        {"a component's string value too long",
         [] { VZAAnalytics::setInternalUserProperty(fnd::Value(std::string(37, 'v')), "genre", "zlx"); },
         1,
         7,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        errorEvents();
        VZAMonitorCapture capture;
        const size_t before = held();
        row.call();
        // An origin of 33 characters, or an empty one, queues nothing; other rows queue the
        // property or its error event.
        EXPECT_EQ(before + row.queued, held());
        auto errors = errorEvents();
        if (row.errorEvent) {
            ASSERT_EQ(1u, errors.size());
            EXPECT_EQ(*row.errorEvent, errors[0].first);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        if (row.monitorCode) {
            EXPECT_TRUE(capture.containsCode(*row.monitorCode));
        }
    }
}

// For origin "az", a numeric "_aeid" string becomes an integer ("-42" gives -42); "12a" and ""
// stay strings with a monitor warning; origin "app" keeps strings silently.
TEST_F(VZAAnalyticsFacadeTest, AdEventIDsFromAdvertisingBecomeIntegers) {
    struct Row {
        const char* origin;
        fnd::Value identifier;
        fnd::Value expected;
        bool warned;
    };
    const Row rows[] = {
        {"az", fnd::Value("12345"), fnd::Value(int64_t(12345)), false},
        {"az", fnd::Value("-42"), fnd::Value(int64_t(-42)), false},
        {"az", fnd::Value("12a"), fnd::Value("12a"), true},
        {"az", fnd::Value(""), fnd::Value(""), true},
        {"app", fnd::Value("12345"), fnd::Value("12345"), false},
        {"az", fnd::Value(int64_t(7)), fnd::Value(int64_t(7)), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.origin) + " " + row.identifier.stringValue());
        clearQueued();
        VZAMonitorCapture capture;
        VZAParameters parameters;
        parameters.set("_aeid", VZAObject(row.identifier));
        VZAAnalytics::logForwardedInternalEventWithOrigin(row.origin, "_ae", parameters);
        auto held = queued();
        ASSERT_EQ(1u, held.size());
        const VZAObject* identifier = held[0].parameters.find("_aeid");
        ASSERT_TRUE(identifier);
        const VZAValue* wrapped = VZAObjectValue(*identifier);
        // A wrapped string stays a string and other wrapped values are read as integers; an
        // unwrapped object is compared by its plain value.
        const fnd::Value seen = wrapped ? (wrapped->isString() ? fnd::Value(wrapped->stringValue())
                                                               : fnd::Value(wrapped->int64Value()))
                                        : VZAObjectPlain(*identifier);
        EXPECT_EQ(row.expected, seen);
        EXPECT_EQ(row.warned, capture.containsCode(25024));
    }
}

// Reporting system version 6.1 makes the OS unsupported: every call queues and stores nothing, and
// the listener setters install nothing.
TEST_F(VZAAnalyticsFacadeTest, AnUnsupportedOSStoresAndQueuesNothing) {
    auto probes = VDUAppEnvironmentUtil::defaultProbes();
    probes.systemVersion = [] { return std::string("6.1"); };
    VZAAEU::setProbes(probes);
    ASSERT_FALSE(VZAAEU::isOSSupported());
    const size_t before = held();
    VZAAnalytics::logEventWithName("tune_loaded", {});
    VZAAnalytics::logEventWithName("first_open", {});
    VZAAnalytics::setUserPropertyString("jazz", "genre");
    VZAAnalytics::setUserID("player-7");
    VZAAnalytics::setAnalyticsEnabled(false, true);
    VZAAnalytics::resetAnalyticsData();
    VZAAnalytics::logForwardedInternalEventWithOrigin("az", "_ae", {});
    auto& listeners = VZAAnalyticsEventListeners::shared();
    {
        VZAMonitorCapture capture;
        listeners.removeLogEventListener(std::nullopt);
        listeners.removeLogEventListener(VZALogEventListenerToken(12345));
        listeners.setLogEventInterceptor([](const std::string&, const std::string&, const VZAParameters&, double) {});
        listeners.setOpenURLListener([](const fnd::URL&) {});
        settle();
        // Even invalid token removals raise no monitor report on an unsupported OS.
        EXPECT_FALSE(capture.containsCode(25013));
    }
    EXPECT_FALSE(listeners.logEventInterceptor());
    EXPECT_FALSE(listeners.openURLListener());
    settle();
    EXPECT_EQ(before, held());
    // Listener state is reset before the stored values are checked, so nothing leaks into later
    // tests.
    listeners.resetForTesting();
    EXPECT_EQ(std::nullopt, VZAAnalytics::appInstanceID());
    EXPECT_EQ(0, VZAAnalytics::resetRetryCount());
    EXPECT_FALSE(VZAAnalytics::needFirstOpenAfterReset());
    EXPECT_EQ(0, persisted_->measurementEnabledState());
}

}  // namespace
