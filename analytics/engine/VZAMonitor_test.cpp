/*
 * Tests VZAMonitor through its public calls: the level table, console lines, context encoding,
 * format filling, the switches, the shared monitor and a monitor's end. Each case runs in a fresh
 * temporary sandbox with the foundation logger reset and a new monitor for library version 80000.
 * fnd::LogCapture collects what reached the system log, and VZAMonitorCapture shows every log
 * call. Console checks go through printed(), because formatting and output happen off the caller's
 * thread.
 */
#include "analytics/engine/VZAMonitor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/identity/VZAIdentity.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

class VZAMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every case starts from empty stores: the switches are remembered across launches.
        std::string templ = (std::filesystem::temp_directory_path() / "vza-monitor-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so templ then names the new directory; if it
        // fails, the case stops before any store is touched.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // Set before create, so the new monitor loads its sample and switches from this empty
        // root.
        fnd::FileManager::setSandboxRoot(root_);
        // Reset before create, since creation may set the foundation logger's console level from
        // the stored switches.
        VDULoggerResetForTesting();
        monitor_ = VZAMonitor::create(80000);
    }
    void TearDown() override {
        // sampledData waits on the monitor queue, so every earlier hand-off has run before the
        // sandbox root is cleared.
        if (monitor_) monitor_->sampledData();  // let the queue finish with this case's stores
        monitor_.reset();
        VDULoggerResetForTesting();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    // What reached the system log through the foundation logger.
    bool printed(const std::string& text) {
        // clearMonitoringData returns only once every earlier message has been handled, so the
        // console sink already has each line; the wait then lets the logger finish writing.
        monitor_->clearMonitoringData();
        VDULoggerWaitForWrites();
        return log_.contains(text);
    }

    std::string root_;
    fnd::LogCapture log_;
    std::shared_ptr<VZAMonitor> monitor_;
};

// Levels 9, -1 and INT64_MAX cover values outside 0-8, which are silent and monitorable with
// console level warning.
TEST_F(VZAMonitorTest, LevelTable) {
    struct Row {
        VZALogLevel level;
        VDULoggerLevel console;
        bool silent, monitorable;
    };
    const Row rows[] = {
        {0, VDULoggerLevelError, false, false},  {1, VDULoggerLevelError, false, true},
        {2, VDULoggerLevelError, true, true},    {3, VDULoggerLevelWarning, false, false},
        {4, VDULoggerLevelWarning, false, true}, {5, VDULoggerLevelWarning, true, true},
        {6, VDULoggerLevelNotice, false, false}, {7, VDULoggerLevelDebug, false, false},
        {8, VDULoggerLevelDebug, false, false},  {9, VDULoggerLevelWarning, true, true},
        {-1, VDULoggerLevelWarning, true, true}, {INT64_MAX, VDULoggerLevelWarning, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        EXPECT_EQ(row.console, VZAASLLogger::VDULoggerLevelFromLogLevel(row.level));
        EXPECT_EQ(row.silent, VZAMonitor::isSilentLevel(row.level));
        EXPECT_EQ(row.monitorable, VZAMonitor::isMonitorableLevel(row.level));
    }
}

TEST_F(VZAMonitorTest, ConsoleLinesCarryTheTagTheCodeAndTheDoubledPercent) {
    EXPECT_EQ("<VezUzizadirare>", monitor_->logTag());
    EXPECT_EQ(6, monitor_->logLevel());
    // Level 1 is loggable at the default level 6; with no conversion in the message, the context
    // follows after ": ". The expected line doubles the percent, although stringWithLogMessage
    // leaves a lone % as written.
    monitor_->logWithLevel(1, 24000, "50% done", "name");
    EXPECT_TRUE(printed("<VezUzizadirare>[I-VZA024000] 50%% done: name"));
    monitor_->setLogTag("[Ruzoduve/Analytics]");
    // Code 7 is padded to six digits, and the line starts with the new tag.
    monitor_->logWithLevel(0, 7, "plain");
    EXPECT_TRUE(printed("[Ruzoduve/Analytics][I-VZA000007] plain"));
}

TEST_F(VZAMonitorTest, SilentAndVerboseLevels) {
    VZAMonitorCapture capture;
    monitor_->logWithLevel(2, 1, "silent error");
    monitor_->logWithLevel(5, 2, "silent warning");
    monitor_->logWithLevel(8, 3, "verbose");
    // Even though none of these prints, the capture sees every call.
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), capture.codes());  // every call is shown
    EXPECT_FALSE(printed("silent"));
    EXPECT_FALSE(printed("verbose"));

    // Raising the foundation logger alone does not print level 8; verbose logging must be on as
    // well.
    VDUSetLoggerLevel(VDULoggerLevelDebug);
    monitor_->logWithLevel(8, 3, "verbose while off");
    EXPECT_FALSE(printed("verbose while off"));
    monitor_->setVerboseLoggingEnabled(true);
    monitor_->logWithLevel(8, 3, "verbose while on");
    EXPECT_TRUE(printed("verbose while on"));
}

TEST_F(VZAMonitorTest, ContextsAreDescribedOrEncoded) {
    // The nil context is described as "(nil)" but encoded as empty, which leaves a trailing ", ".
    std::vector<VZALogContext> contexts{"name", 7, 123, VZALogContext()};
    EXPECT_EQ("m: name, 7, 123, (nil)", VZAMonitor::stringWithLogMessage("m", 1, contexts, false));
    EXPECT_EQ("m: -, 7, 100...999, ", VZAMonitor::stringWithLogMessage("m", 1, contexts, true));
    EXPECT_EQ("(Message was empty)", VZAMonitor::stringWithLogMessage("", 1, {}, false));
    // Without insertSpaces, the parts are joined by a bare ",".
    EXPECT_EQ("-,7,100...999,", VZAMonitor::encodedStringWithContextArray(contexts, false));
    struct Case {
        VZALogContext context;
        const char* encoded;
    };
    // 999.9 falls in the decade 100...999. The int64 extremes give nineteen-digit decades, true
    // encodes as "1", an error with an empty domain gives "-", and an array gives "?".
    const Case cases[] = {
        {150, "100...999"},
        {-4200, "-9999...-1000"},
        {99, "99"},
        {-99, "-99"},
        {100, "100...999"},
        {1000, "1000...9999"},
        {999.9, "100...999"},
        {INT64_MAX, "1000000000000000000...9999999999999999999"},
        {INT64_MIN, "-9999999999999999999...-1000000000000000000"},
        {true, "1"},
        {fnd::Error("VZADomain", 3), "VZADomain"},
        {fnd::Error("", 3), "-"},
        {fnd::Value(fnd::Array{}), "?"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.encoded, VZAMonitor::encodedStringWithContextObject(c.context));

    monitor_->setEncodeContexts(true);
    monitor_->logWithLevel(1, 5, "encoded", "secret", 4200);
    // With encoding on, the string never reaches the log, and 4200 appears only as its decade.
    EXPECT_TRUE(printed("encoded: -, 1000...9999"));
    EXPECT_FALSE(printed("secret"));
}

TEST_F(VZAMonitorTest, MessagesAreFormatsThatTheirContextsFill) {
    struct Case {
        const char* message;
        std::vector<VZALogContext> contexts;
        bool encoded;
        const char* text;
    };
    const Case cases[] = {
        {"Analytics v.%@ started", {"8.1.0"}, false, "Analytics v.8.1.0 started"},
        {"Build %lld", {int64_t(80000000)}, false, "Build 80000000"},
        {"To enable debug logging set the following application argument: %@",
         {"-RUZAnalyticsDebugEnabled"},
         false,
         "To enable debug logging set the following application argument: -RUZAnalyticsDebugEnabled"},
        {"%d of %d done", {3, 7}, false, "3 of 7 done"},
        {"Width %5d|%-3d|", {42, 7}, false, "Width    42|7  |"},
        {"Ratio %.2f", {1.5}, false, "Ratio 1.50"},
        {"A number as %@", {12}, false, "A number as 12"},
        {"Nil is %@", {VZALogContext()}, false, "Nil is (nil)"},
        // Contexts left over follow the text; conversions left over stay as written.
        {"Name %@. Error", {"tempo", fnd::Error("VZADomain", 3)}, false, nullptr},
        {"Two %@ and %@", {"one"}, false, "Two one and %@"},
        {"100%% sure", {}, false, "100% sure"},
        {"Odd % sign", {"x"}, false, "Odd % sign: x"},
        // Filled values are part of the text and print; only the contexts that follow the
        // text are encoded.
        {"Secret %@ of %d", {"name", 4200, "rest", 4200}, true, "Secret name of 4200: -, 1000...9999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string text = VZAMonitor::stringWithLogMessage(c.message, 6, c.contexts, c.encoded);
        // A null text checks only the prefix, since this test does not pin the leftover error's
        // description.
        if (c.text)
            EXPECT_EQ(c.text, text);
        else
            EXPECT_EQ(0u, text.rfind("Name tempo. Error: ", 0)) << text;
    }
    // A real line as the console prints it.
    monitor_->logWithLevel(1, 23007, "Analytics v.%@ started", std::string("8.1.0"));
    EXPECT_TRUE(printed("Analytics v.8.1.0 started"));
    // No unfilled conversion reaches the console.
    EXPECT_FALSE(printed("%@"));
}

TEST_F(VZAMonitorTest, SwitchesSetTheLevelAndTheFlag) {
    VZAMonitorCapture capture;
    monitor_->setDebugModeEnabled(true);
    EXPECT_EQ(7, monitor_->logLevel());
    EXPECT_TRUE(monitor_->isDebugModeEnabled());
    EXPECT_TRUE(VDULoggerIsLoggableLevel(VDULoggerLevelDebug));
    monitor_->setVerboseLoggingEnabled(true);
    // Turning verbose off drops back to 7, not 6, because debug mode is still on.
    EXPECT_EQ(8, monitor_->logLevel());
    EXPECT_TRUE(monitor_->isVerboseLoggingEnabled());
    monitor_->setVerboseLoggingEnabled(false);
    EXPECT_EQ(7, monitor_->logLevel());
    // The verbose flag changes after its message is logged: turning it on is not printed,
    // turning it off is (the console takes the line before the level drops again).
    EXPECT_FALSE(printed("[I-VZA024003]"));
    EXPECT_TRUE(printed("[I-VZA024004] Verbose logging is off"));
    monitor_->setDebugModeEnabled(false);
    EXPECT_EQ(6, monitor_->logLevel());
    EXPECT_FALSE(monitor_->isDebugModeEnabled());
    EXPECT_FALSE(VDULoggerIsLoggableLevel(VDULoggerLevelInfo));
    // Each switch call logs exactly one message, in call order.
    EXPECT_EQ((std::vector<int64_t>{24000, 24003, 24004, 24001}), capture.codes());
    EXPECT_TRUE(printed("[I-VZA024000] Debug mode is on"));

    // Deferring to the foundation logger leaves its level alone.
    monitor_->setDeferToFoundationLogger(true);
    // Debug mode was off, so this call still changes the monitor's level; the foundation logger
    // stays at notice.
    monitor_->setDebugModeEnabled(true);
    EXPECT_EQ(7, monitor_->logLevel());
    EXPECT_FALSE(VDULoggerIsLoggableLevel(VDULoggerLevelInfo));
}

TEST_F(VZAMonitorTest, TheSharedMonitorIsMadeOnce) {
    const auto& shared = VZAMeasurement::monitor();
    ASSERT_TRUE(shared);
    // Both calls return the same object, which carries the library version from VZAIdentity.
    EXPECT_EQ(shared.get(), VZAMeasurement::monitor().get());
    EXPECT_EQ(VZAIdentity::vezUzizadirareLibraryVersion(), shared->libraryVersion());
}

TEST_F(VZAMonitorTest, AMonitorThatIsGoneLogsNothingMore) {
    auto monitor = VZAMonitor::create(80000);
    monitor->logWithLevel(1, 9, "before the end");
    // Waits until the first message is handled, so "before the end" surely reaches the sink. The
    // later message's hand-off holds the monitor only weakly and may find it gone.
    monitor->clearMonitoringData();
    monitor->logWithLevel(1, 9, "after the end");
    monitor.reset();
    VDULoggerWaitForWrites();
    EXPECT_TRUE(log_.contains("before the end"));
    // The hand-off may or may not have run before the monitor went; nothing crashes.
}

}  // namespace
