/*
 * Exercises the VDU logger through its C-style entry points: level setting and validation,
 * admission by level or by the force flag, forced debug mode and how an App Store build limits it,
 * launch arguments together with the stored debug default, and the order of written lines. Each
 * test runs in a temporary sandbox named after the process, with both loggers reset before and
 * after. Output is read from a log capture only after waiting for pending writes, so lines still
 * queued are not missed.
 */
#include "ruzoduve/utilities/VDULogger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

namespace {

// An App Store build by the "SC_Info" rule.
void pretendAppStoreBuild(bool on) {
    // Starts from the default probes and overrides only the bundle path and file existence, so
    // every other probe keeps its default answer.
    auto probes = VDUAppEnvironmentUtil::defaultProbes();
    probes.bundlePath = [] { return std::string("/bundle/Larkspan.app"); };
    // Only the exact SC_Info path inside that bundle exists, and only when on is true; with false
    // no file exists, so the build counts as not an App Store build.
    probes.fileExists = [on](const std::string& path) {
        return on && path == "/bundle/Larkspan.app/SC_Info";
    };
    VDUAppEnvironmentUtil::setProbes(probes);
}

class VDULoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process ID keeps concurrently running test processes apart, and removing the
        // directory first keeps files from an earlier run out of this one.
        sandbox_ = std::filesystem::temp_directory_path() / ("vdulogger-" + std::to_string(getpid()));
        std::filesystem::remove_all(sandbox_);
        fnd::FileManager::setSandboxRoot(sandbox_.string());
        pretendAppStoreBuild(false);
        // Both loggers are reset after the probes are set, so no level or debug setting carries
        // over from an earlier test.
        VDULoggerResetForTesting();
        RUZLoggerResetForTesting();
    }
    void TearDown() override {
        VDULoggerResetForTesting();
        RUZLoggerResetForTesting();
        // Probes and arguments are restored so later tests see a normal launch whose only argument
        // is the program name.
        VDUAppEnvironmentUtil::resetProbes();
        const char* none[] = {"test"};
        fnd::ProcessInfo::setArguments(1, none);
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(sandbox_);
    }
    // Waits for pending writes before reading the capture; without the wait, lines still queued
    // would be missing.
    std::vector<std::string> written() {
        VDULoggerWaitForWrites();
        return capture_.lines();
    }
    bool wrote(const std::string& text) {
        VDULoggerWaitForWrites();
        return capture_.contains(text);
    }
    // The program name is inserted as the first argument, as in a real launch; the core logger is
    // then reset and initialised again so it reads the new arguments.
    void launchWith(std::vector<const char*> args) {
        args.insert(args.begin(), "larkspan");
        fnd::ProcessInfo::setArguments(int(args.size()), args.data());
        RUZLoggerResetForTesting();
        RUZLoggerInitialize();
    }

    std::filesystem::path sandbox_;
    fnd::LogCapture capture_;
};

// Values 2 and 8 lie outside the 3 to 7 range the other tests use. Each produces one I-COR000023
// line naming the value, and the level stays unchanged: Notice is still written and Info is not.
TEST_F(VDULoggerTest, InvalidLevelsAreReportedAndIgnored) {
    for (int level : {2, 8}) {
        capture_.clear();
        VDUSetLoggerLevel(VDULoggerLevel(level));
        EXPECT_EQ(written(), std::vector<std::string>{" - [VDULogger][I-COR000023] Invalid logger level, " +
                                                      std::to_string(level)});
        EXPECT_FALSE(VDULoggerIsLoggableLevel(VDULoggerLevelInfo));
        EXPECT_TRUE(VDULoggerIsLoggableLevel(VDULoggerLevelNotice));
    }
}

// Without force, the default level admits only Error, Warning and Notice; force admits Info and
// Debug too, and the final check shows that forcing leaves the level unchanged.
TEST_F(VDULoggerTest, AdmissionByLevelAndForce) {
    struct Case {
        VDULoggerLevel level;
        bool force;
        bool written;
    } cases[] = {
        {VDULoggerLevelError, false, true},  {VDULoggerLevelWarning, false, true},
        {VDULoggerLevelNotice, false, true}, {VDULoggerLevelInfo, false, false},
        {VDULoggerLevelDebug, false, false}, {VDULoggerLevelInfo, true, true},
        {VDULoggerLevelDebug, true, true},
    };
    for (const auto& c : cases) {
        capture_.clear();
        VDULogAtLevel(c.level, "[T]", c.force, "I-TST000001", "level %d", int(c.level));
        EXPECT_EQ(wrote(" - [T][I-TST000001] level " + std::to_string(c.level)), c.written)
            << c.level << " force " << c.force;
    }
    EXPECT_FALSE(VDULoggerIsLoggableLevel(VDULoggerLevelDebug));
}

TEST_F(VDULoggerTest, ForcedDebugWritesEveryLevelOutsideAppStoreBuilds) {
    // Outside an App Store build, forcing debug opens every level, so each of the five levels 3
    // through 7 writes one line.
    VDULoggerForceDebug();
    EXPECT_TRUE(VDULoggerIsLoggableLevel(VDULoggerLevelDebug));
    EXPECT_EQ(VDULoggerFilterMaskForTesting(), 255);
    for (int level = 3; level <= 7; ++level)
        VDULogAtLevel(VDULoggerLevel(level), "[T]", false, "C", "at %d", level);
    EXPECT_EQ(written().size(), 5u);

    VDULoggerResetForTesting();
    // Within an App Store build, forced debug has no effect, a request for Info is dropped without
    // any line, and Error is still accepted.
    pretendAppStoreBuild(true);
    VDULoggerForceDebug();
    EXPECT_FALSE(VDULoggerIsLoggableLevel(VDULoggerLevelDebug));
    VDUSetLoggerLevel(VDULoggerLevelInfo);  // refused silently
    EXPECT_FALSE(VDULoggerIsLoggableLevel(VDULoggerLevelInfo));
    VDUSetLoggerLevel(VDULoggerLevelError);  // always accepted
    EXPECT_FALSE(VDULoggerIsLoggableLevel(VDULoggerLevelWarning));
    EXPECT_EQ(VDULoggerFilterMaskForTesting(), 15);
}

TEST_F(VDULoggerTest, TextWithoutArgumentsIsWrittenUnchanged) {
    // With no format arguments the text is written as given: %d, %@ and %% stay unexpanded.
    VDULogError("[T]", false, "I-TST000002", "100%d %@ %%");
    EXPECT_TRUE(wrote(" - [T][I-TST000002] 100%d %@ %%"));
    VDULoggerWrapper::log(VDULoggerLevelError, "[T]", "I-TST000003", "pre %d formatted");
    EXPECT_TRUE(wrote(" - [T][I-TST000003] pre %d formatted"));
}

TEST_F(VDULoggerTest, VersionPrefixAppearsOnceTheCoreFrontRan) {
    VDULogError("[VodadeUtilities/UserDefaults]", false, "I-VDU000004", "before");
    EXPECT_TRUE(wrote(" - [VodadeUtilities/UserDefaults][I-VDU000004] before"));
    // Before this launch, lines carry no prefix before " - "; after the core logger initialises,
    // its version text precedes it.
    launchWith({});
    RUZLogError(kRUZLoggerService, "I-COR000001", "after %@", "init");
    EXPECT_TRUE(wrote("8.1.0 - [Ruzoduve/Core][I-COR000001] after init"));
    // The first captured line is the one written before initialisation, so it still begins with "
    // - ".
    EXPECT_EQ(written().front().rfind(" - ", 0), 0u);
}

// Enabled turns debug on and stores the default; a stored default alone turns debug on; Disabled
// clears both and wins over Enabled; ForceSTDERR only switches on standard error output.
TEST_F(VDULoggerTest, LaunchFlagsAndStoredDebugDefault) {
    struct Case {
        std::vector<const char*> args;
        bool storedBefore;
        bool debug;
        bool storedAfter;
        bool standardError;
    } cases[] = {
        {{}, false, false, false, false},
        {{"-VIVOzezeEnabled"}, false, true, true, false},
        {{}, true, true, true, false},
        {{"-VIVOzezeDisabled"}, true, false, false, false},
        {{"-VIVOzezeEnabled", "-VIVOzezeDisabled"}, true, false, false, false},
        {{"-RUZLoggerForceSTDERR"}, false, false, false, true},
        {{"-VIVOzezeEnabled", "-RUZLoggerForceSTDERR"}, false, true, true, true},
    };
    for (const auto& c : cases) {
        // Only the VDU logger is reset here, because launchWith resets and reinitialises the core
        // logger itself.
        VDULoggerResetForTesting();
        auto& defaults = fnd::UserDefaults::standard();
        if (c.storedBefore)
            defaults.setBool("/vodade/ruzoduve/debug_mode", true);
        else
            defaults.removeObject("/vodade/ruzoduve/debug_mode");
        launchWith(c.args);
        EXPECT_EQ(VDULoggerIsLoggableLevel(VDULoggerLevelDebug), c.debug) << c.args.size();
        // isNull means no stored value, so a false storedAfter expects the key to be absent rather
        // than stored as false.
        EXPECT_EQ(defaults.objectForKey("/vodade/ruzoduve/debug_mode").isNull(), !c.storedAfter);
        EXPECT_EQ(VDULoggerStandardErrorEnabledForTesting(), c.standardError);
    }
}

TEST_F(VDULoggerTest, AppStoreBuildIgnoresTheDebugFlag) {
    // In an App Store build the flag is still stored as the default, but debug logging stays off.
    pretendAppStoreBuild(true);
    launchWith({"-VIVOzezeEnabled"});
    EXPECT_FALSE(VDULoggerIsLoggableLevel(VDULoggerLevelDebug));
    EXPECT_TRUE(fnd::UserDefaults::standard().boolForKey("/vodade/ruzoduve/debug_mode"));
}

TEST_F(VDULoggerTest, LinesFromOneThreadKeepTheirOrder) {
    // Two hundred lines from one thread must come out in call order.
    for (int i = 0; i < 200; ++i) VDULogError("[T]", false, "C", "%d", i);
    auto lines = written();
    ASSERT_EQ(lines.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[size_t(i)], " - [T][C] " + std::to_string(i));
}

}  // namespace
