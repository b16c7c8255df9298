/*
 * Tests the monitoring sample both directly and through VZAMonitor. It covers which log levels
 * print and sample, reservoir counting and replacement under scripted draws, take-out timing,
 * rejection of malformed stored samples, migration out of the standard defaults, launch-argument
 * and stored-flag handling, and context encoding. Each test gets a fresh temporary sandbox and a
 * virtual clock. Persistence is checked by creating a second monitor and comparing what it loads
 * with what the first one saved. TearDown drains the clock before the sandbox goes, so pending
 * saves land first.
 */
#include "analytics/engine/VZAMonitoringSampledData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAAEU.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

// Scripted reservoir draws: each call takes the next value (0 when the script is out).
struct VZASampledDataTestRandom {
    // Shared pointers let the lambda copied into the monitor and the test see the same script and
    // record.
    std::shared_ptr<std::deque<uint32_t>> draws = std::make_shared<std::deque<uint32_t>>();
    std::shared_ptr<std::vector<uint32_t>> bounds = std::make_shared<std::vector<uint32_t>>();
    VZAMonitoringSampledData::RandomSource source() const {
        return [draws = draws, bounds = bounds](uint32_t bound) {
            // Every bound is recorded so a test can check the population each draw was made
            // against.
            bounds->push_back(bound);
            // Zero means replace in the reservoir, so an exhausted script makes every later
            // message the kept one.
            if (draws->empty()) return 0u;
            uint32_t v = draws->front();
            draws->pop_front();
            return v;
        };
    }
};

class VZAMonitoringSampledDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The library's own monitor lives for the process and saves its sample from its
        // queue: what earlier tests logged must land before this test's store is in place,
        // or a late save puts their sample where these monitors read theirs.
        (void)VZAMeasurement::monitor()->sampledData();
        // mkdtemp rewrites the trailing XXXXXX in place, so templ holds the created directory's
        // path afterwards.
        std::string templ = (std::filesystem::temp_directory_path() / "vza-sample-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
        VDULoggerResetForTesting();
        // Saved so TearDown can restore the arguments that the launch-argument test replaces.
        arguments_ = fnd::ProcessInfo::shared().arguments();
    }
    void TearDown() override {
        fnd::ProcessInfo::shared().setArguments(arguments_);
        // Drops any probes that appStoreInstall set, so later tests see the default environment.
        VZAAEU::setProbes(std::nullopt);
        clock_.runUntilIdle();  // every save is done before the stores go
        VDULoggerResetForTesting();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    // With yes, the probes report a store install: the bundle path is fixed and only its SC_Info
    // file exists. With no, nothing exists.
    static void appStoreInstall(bool yes) {
        auto probes = VDUAppEnvironmentUtil::defaultProbes();
        probes.bundlePath = [] { return std::string("/apps/Larkspan.app"); };
        probes.fileExists = [yes](const std::string& path) {
            return yes && path == "/apps/Larkspan.app/SC_Info";
        };
        VZAAEU::setProbes(probes);
    }

    dispatch::VirtualClock clock_;
    std::string root_;
    std::vector<std::string> arguments_;
};

TEST_F(VZAMonitoringSampledDataTest, LevelAndVerboseDecidePrintingAndSampling) {
    struct Row {
        VZALogLevel level;
        bool verbose, printed, sampled;
    };
    // Levels 8 and 9 depend on verbose mode: 8 prints only when verbose, and 9 is sampled only
    // when verbose. Level -1 is sampled but never printed.
    const Row rows[] = {
        {0, false, true, false},  {1, false, true, true},  {2, false, false, true},  {3, false, true, false},
        {4, false, true, true},   {5, false, false, true}, {6, false, true, false},  {7, false, false, false},
        {8, false, false, false}, {8, true, true, false},  {9, false, false, false}, {9, true, false, true},
        {-1, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.level) + (row.verbose ? " verbose" : ""));
        fnd::LogCapture log;
        auto monitor = VZAMonitor::create(80000);
        VDUSetLoggerLevel(VDULoggerLevelNotice);  // level 7 is not printed
        if (row.verbose) monitor->setVerboseLoggingEnabled(true);
        monitor->logWithLevel(row.level, 42, "the message");
        EXPECT_EQ(row.sampled, !monitor->sampledData().isNull());
        // Log writes are asynchronous, so waiting makes the capture complete before it is
        // searched.
        VDULoggerWaitForWrites();
        EXPECT_EQ(row.printed, log.contains("[I-VZA000042] the message"));
        // Clears the saved sample so the next row's monitor, which loads saved state, starts
        // without one.
        monitor->clearMonitoringData();
        monitor->setVerboseLoggingEnabled(false);
    }
}

TEST_F(VZAMonitoringSampledDataTest, ReservoirCountsEveryMessageAndReplacesWithItsOdds) {
    VZASampledDataTestRandom random;
    *random.draws = {1, 0, 2};  // second kept, third replaces, fourth kept
    auto monitor = VZAMonitor::create(4, nullptr, 80000, random.source());
    // The first message opens the sample with population 1, and its integer context 150 is stored
    // as the range 100...999.
    monitor->logWithLevel(4, 1, "first", "user text", 150);
    fnd::Value sample = monitor->sampledData();
    ASSERT_TRUE(VZAMonitoringSampledData::isValidUserDefaultsArrayEntry(sample));
    EXPECT_EQ("-,100...999", sample[0].string());
    EXPECT_EQ(1, sample[1].integerValue());
    EXPECT_EQ("1W_80000:first", sample[2].string());
    monitor->logWithLevel(1, 2, "second");
    // Draw 0 at population 3 makes this message, with its error domain and context, the kept one.
    monitor->logWithLevel(
        2, 3, "third",
        fnd::Error("com.vodade.zav.measurement.ErrorDomain", 4, {{"VZAMonitorContext", fnd::Value("ctx")}}));
    // Draw 2 at population 4 is nonzero, so the third message stays.
    monitor->logWithLevel(5, 4, "fourth");
    sample = monitor->sampledData();
    EXPECT_EQ(4, sample[1].integerValue());
    EXPECT_EQ("1E_80000:third", sample[2].string());
    EXPECT_EQ("com.vodade.zav.measurement.ErrorDomain,ctx", sample[0].string());
    // One draw per message after the first, each bounded by the population just counted: 2, 3, 4.
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 4}), *random.bounds);

    // Stored and read back by a monitor of the next launch.
    auto next = VZAMonitor::create(80000);
    EXPECT_EQ(sample, next->sampledData());
}

TEST_F(VZAMonitoringSampledDataTest, TakeOut) {
    const double period = 3600;
    VZAMonitoringSampledData data;
    const double now = dispatch::Clock::date().sinceReference + fnd::Date::kUnixToReference;
    // With nothing open, a last take-out of 0 (never) or within a period gives nothing.
    EXPECT_EQ(std::nullopt, data.monitoringDataForDispatchWithSamplePeriod(period, 0));
    EXPECT_EQ(std::nullopt, data.monitoringDataForDispatchWithSamplePeriod(period, now - 10));
    // More than a period since the last take-out with nothing open reports an empty population.
    EXPECT_EQ("0:", data.monitoringDataForDispatchWithSamplePeriod(period, now - period - 1));
    data.insertOrUpdateSampledDataWithKey("1E_80000:m", "");
    clock_.advance(period);
    EXPECT_EQ(std::nullopt,
              data.monitoringDataForDispatchWithSamplePeriod(period, 0));  // exactly a period old
    clock_.advance(1);
    // One second later the sample is strictly older than the period, so it is handed out and
    // closed.
    EXPECT_EQ("1:1E_80000:m", data.monitoringDataForDispatchWithSamplePeriod(period, 0));
    EXPECT_FALSE(data.isOpen());
    data.insertOrUpdateSampledDataWithKey("1W_80000:w", "-,7");
    clock_.advance(period + 1);
    // A non-empty context follows the key after another colon.
    EXPECT_EQ("1:1W_80000:w:-,7", data.monitoringDataForDispatchWithSamplePeriod(period, 0));
    // An empty key is ignored, so the closed sample stays closed.
    data.insertOrUpdateSampledDataWithKey("", "x");
    EXPECT_FALSE(data.isOpen());

    // Through the monitor: the emptied sample is saved.
    auto monitor = VZAMonitor::create(80000);
    monitor->logWithLevel(1, 1, "m");
    clock_.advance(period + 1);
    EXPECT_EQ("1:1E_80000:m", monitor->monitoringDataForDispatchWithSamplePeriod(period, 0));
    // The monitor saved the closed state, so a fresh monitor finds no sample.
    EXPECT_TRUE(VZAMonitor::create(80000)->sampledData().isNull());
}

// Each row breaks the stored form once: not an array, three elements, a non-string context, a
// string population, a non-date time, and five elements.
TEST_F(VZAMonitoringSampledDataTest, MalformedStoredSamplesAreIgnored) {
    const fnd::Date date = fnd::Date::fromUnix(1'700'000'000);
    const fnd::Value rows[] = {
        fnd::Value("text"),
        fnd::Value(fnd::Array{fnd::Value("c"), fnd::Value(1), fnd::Value("k")}),
        fnd::Value(fnd::Array{fnd::Value(1), fnd::Value(1), fnd::Value("k"), fnd::Value(date)}),
        fnd::Value(fnd::Array{fnd::Value("c"), fnd::Value("1"), fnd::Value("k"), fnd::Value(date)}),
        fnd::Value(fnd::Array{fnd::Value("c"), fnd::Value(1), fnd::Value("k"), fnd::Value(1.0)}),
        fnd::Value(
            fnd::Array{fnd::Value("c"), fnd::Value(1), fnd::Value("k"), fnd::Value(date), fnd::Value(1)}),
    };
    for (const fnd::Value& row : rows) {
        // Writes the malformed value where the monitor reads its saved sample, then loads a
        // monitor from it.
        VZAUserDefaults suite(VZAMonitor::kSuiteName);
        suite.setObject(row, VZAMonitor::kHealthMonitorKey);
        suite.synchronize();
        EXPECT_TRUE(VZAMonitor::create(80000)->sampledData().isNull());
    }
    // rows[1] has only three elements, so the sample stays closed.
    EXPECT_FALSE(VZAMonitoringSampledData(rows[1]).isOpen());
}

TEST_F(VZAMonitoringSampledDataTest, MigrationMovesTheOldSampleOnce) {
    fnd::Value old =
        VZAMonitoringSampledData::sampledDataEntryWithKey("1W_80000:old", fnd::Date::fromUnix(1e9), "-", 3);
    VZAUserDefaults::standardUserDefaults().setObject(old, VZAMonitor::kHealthMonitorKey);
    auto monitor = VZAMonitor::create(80000);
    EXPECT_EQ(old, monitor->sampledData());
    EXPECT_TRUE(VZAUserDefaults::standardUserDefaults().objectForKey(VZAMonitor::kHealthMonitorKey).isNull());
    // The migration state lives in the monitor's own suite, and 2 marks the move as done.
    EXPECT_EQ(2, VZAUserDefaults(VZAMonitor::kSuiteName).integerForKey(VZAMonitor::kMigrationStateKey));
    // At state 2 a stray old value stays where it is.
    VZAUserDefaults::standardUserDefaults().setObject(old, VZAMonitor::kHealthMonitorKey);
    VZAMonitor::create(80000)->sampledData();
    EXPECT_FALSE(
        VZAUserDefaults::standardUserDefaults().objectForKey(VZAMonitor::kHealthMonitorKey).isNull());
}

// Each row sets launch arguments, a stored debug flag and the install kind, then checks the
// monitor's debug and verbose state and the stored flag afterwards.
TEST_F(VZAMonitoringSampledDataTest, LaunchArgumentsStoredSettingsAndAppStoreInstalls) {
    struct Row {
        std::vector<std::string> arguments;
        bool storedDebug, appStore;
        bool debug, verbose, storedAfter;
    };
    // Rows show the no-prefixed argument overriding the enable argument, the disable argument
    // overriding verbose, and a store install turning both off. In the store case the stored flag
    // stays set when it was already set.
    const Row rows[] = {
        {{}, false, false, false, false, false},
        {{"-RUZAnalyticsDebugEnabled"}, false, false, true, false, true},
        {{}, true, false, true, false, true},
        {{"-noRUZAnalyticsDebugEnabled", "-RUZAnalyticsDebugEnabled"}, true, false, false, false, false},
        {{"-VZAAnalyticsVerboseLoggingEnabled"}, false, false, false, true, false},
        {{"-VZAAnalyticsVerboseLoggingEnabled", "-RUZAnalyticsVerboseLoggingDisabled"},
         false,
         false,
         false,
         false,
         false},
        {{"-RUZAnalyticsDebugEnabled", "-VZAAnalyticsVerboseLoggingEnabled"},
         false,
         true,
         false,
         false,
         false},
        {{}, true, true, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.arguments) + (row.appStore ? " store" : "") +
                     (row.storedDebug ? " stored" : ""));
        // Stored flags are reset per row so one row's result does not carry into the next.
        VZAUserDefaults::standardUserDefaults().removeObjectForKey(VZAMonitor::kVerboseLoggingKey);
        if (row.storedDebug) {
            VZAUserDefaults::standardUserDefaults().setBool(true, VZAMonitor::kDebugModeKey);
        } else {
            VZAUserDefaults::standardUserDefaults().removeObjectForKey(VZAMonitor::kDebugModeKey);
        }
        appStoreInstall(row.appStore);
        // Element zero is the program name, as in a real argument vector, so only what follows
        // counts as arguments.
        std::vector<std::string> arguments{"larkspan"};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        fnd::ProcessInfo::shared().setArguments(arguments);
        auto monitor = VZAMonitor::create(80000);
        EXPECT_EQ(row.debug, monitor->isDebugModeEnabled());
        EXPECT_EQ(row.verbose, monitor->isVerboseLoggingEnabled());
        EXPECT_EQ(row.storedAfter,
                  VZAUserDefaults::standardUserDefaults().boolForKey(VZAMonitor::kDebugModeKey));
    }
}

// The expected symbols show which frame is chosen: the VZAScheduler method rather than the later
// lowercase-class method, a plain vzaHelper function, and otherwise the exception name.
TEST_F(VZAMonitoringSampledDataTest, ExceptionSymbolsAndContextRanges) {
    VZALogException exception{"NSRangeException",
                              "index 3 beyond bounds",
                              {
                                  "0   CoreFoundation 0x1 __exceptionPreprocess + 1",
                                  "1   libobjc.A.dylib 0x2 objc_exception_throw + 2",
                                  "2   Larkspan 0x3 main + 3",
                                  "3   Larkspan 0x4 -[VZAScheduler run] + 4",
                                  "4   Larkspan 0x5 -[vzaEvent make] + 5",
                              }};
    EXPECT_EQ("-[VZAScheduler run]", VZAMonitor::lastVZASymbolFromException(exception));
    // The description puts the chosen symbol before the reason.
    EXPECT_EQ("-[VZAScheduler run]: index 3 beyond bounds", VZALogContext(exception).description());
    VZALogException plainFunction{
        "E", "r", {"0 a 0x1 f + 1", "1 a 0x1 f + 1", "2   Larkspan 0x3 vzaHelper + 3"}};
    EXPECT_EQ("vzaHelper", VZAMonitor::lastVZASymbolFromException(plainFunction));
    EXPECT_EQ("NSRangeException",
              VZAMonitor::lastVZASymbolFromException({"NSRangeException", "r", {"a", "b"}}));
    EXPECT_EQ("E", VZAMonitor::lastVZASymbolFromException({"E", "r", {"0", "1", "2 Larkspan 0x3 main + 3"}}));
    // With an empty trace, the description is just the reason.
    EXPECT_EQ("r", VZALogContext(VZALogException{"E", "r", {}}).description());

    struct Case {
        VZALogContext context;
        const char* encoded;
    };
    // Integers from -99 to 99 stay exact; others become the signed range of their digit count, and
    // the int64 extremes fall in the 19-digit range. Errors encode as their domain and exceptions
    // as their chosen symbol.
    const Case cases[] = {
        {99, "99"},
        {-100, "-999...-100"},
        {999'999'999'999'999'999LL, "100000000000000000...999999999999999999"},
        {1'000'000'000'000'000'000LL, "1000000000000000000...9999999999999999999"},
        {INT64_MAX, "1000000000000000000...9999999999999999999"},
        {INT64_MIN, "-9999999999999999999...-1000000000000000000"},
        {fnd::Error("NSURLErrorDomain", -1009), "NSURLErrorDomain"},
        {exception, "-[VZAScheduler run]"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.encoded, VZAMonitor::encodedStringWithContextObject(c.context));
}

}  // namespace
