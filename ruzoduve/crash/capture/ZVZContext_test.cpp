/*
 * Tests for crash-context start-up: each test points the sandbox at a scratch directory, calls
 * ZVZContextInitialize under a virtual clock, then checks the shared context in gZVZContext, the
 * restarted "sdk.log" and the four sections of "metadata.zvzrecord". A step hook installed through
 * ZVZContextSetInitializationStepHookForTesting blocks chosen start-up steps, which lets tests
 * exercise the five-second timeout and a late completion. Further tests race threads on the crash
 * flag, and re-run one test in a traced child process to check that a debugger keeps the fatal
 * handlers from being installed.
 */
#include "ruzoduve/crash/capture/ZVZContext.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/crash/Debugger.h"
#include "platform/crash/ElfImage.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileManager.h"
#include "ruzoduve/crash/ZVZExecutionIdentifierModel.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZInternalReport.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/unwind/ZVZBinaryImage.h"
#include "ruzoduve/utilities/SecondProcessTestSupport.h"

namespace {

class ZVZContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fresh directory per test; TearDown removes it, so no report or log carries over
        // between tests.
        dir_ = zvz_test::makeScratchDirectory("context");
        // Points the sandbox at the scratch directory, so the Documents path recorded by host
        // start-up resolves to dir_/Documents.
        fnd::FileManager::setSandboxRoot(dir_.string());
        fileManager_ = std::make_shared<ZVZFileManager>();
        ASSERT_TRUE(fileManager_->createReportDirectories());
        // Creates the per-execution folder that the report's content files live in; a failed
        // ASSERT here ends the test before its body runs.
        auto folder = fileManager_->setupNewPathForExecutionIdentifier(executionID_.executionID());
        ASSERT_TRUE(folder);
        report_ = ZVZInternalReport::reportWithPath(*folder, executionID_.executionID());
    }
    void TearDown() override {
        // Clears any hook a test installed, so a blocking step cannot carry into the next test.
        ZVZContextSetInitializationStepHookForTesting(nullptr);
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(dir_);
    }
    // Full path of one of the report's content files, such as "sdk.log" or "metadata.zvzrecord".
    std::string reportFile(const char* name) const { return report_->pathForContentFile(name); }

    std::filesystem::path dir_;
    std::shared_ptr<ZVZFileManager> fileManager_;
    ZVZExecutionIdentifierModel executionID_;
    std::shared_ptr<ZVZInternalReport> report_;
};

// The build-id the linker gave this program, as readelf shows it ("" when unavailable).
std::string ZVZContextTestBuildId() {
    char self[4096];
    // A zero return means the executable's path could not be found, which gives the empty result.
    if (crashrt::mainExecutablePath(self, sizeof self) == 0) return {};
    FILE* pipe = popen(("readelf -n '" + std::string(self) + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return {};
    char line[512];
    std::string id;
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        auto at = text.find("Build ID: ");
        // Keeps the text after the 10-character marker up to the line end; for a line of 4 spaces,
        // the marker and 40 hex digits, at is 4 and the newline is at 54, so 54 - 4 - 10 = 40
        // characters are kept. A later matching line overwrites an earlier one.
        if (at != std::string::npos) id = text.substr(at + 10, text.find_first_of("\r\n", at) - at - 10);
    }
    pclose(pipe);
    return id;
}

TEST_F(ZVZContextTest, StartsEverySubsystemAndRecordsTheMetadata) {
    dispatch::VirtualClock clock;
    {
        // Seeds the log with a line from an earlier run, so the test can show that start-up
        // truncates the file.
        std::ofstream old(reportFile("sdk.log"));
        old << "a line of an earlier run\n";
    }
    ASSERT_TRUE(ZVZContextInitialize(report_.get(), ZVZContextSettings{}, fileManager_.get()));
    // Runs the start-up work queued on the virtual clock before the context is inspected.
    clock.runUntilIdle();
    EXPECT_TRUE(ZVZContextIsInitialized());

    ZVZReadOnlyContext* context = gZVZContext.load();
    ASSERT_NE(context, nullptr);
    EXPECT_STREQ(context->logPath, reportFile("sdk.log").c_str());
    EXPECT_STREQ(context->binaryImage.path, reportFile("binary_images.zvzrecord").c_str());
    EXPECT_STREQ(context->signal.path, reportFile("signal.zvzrecord").c_str());
    EXPECT_STREQ(context->machException.path, reportFile("mach_exception.zvzrecord").c_str());
    EXPECT_STREQ(context->exception.path, reportFile("exception.zvzrecord").c_str());
    EXPECT_EQ(std::string(context->previouslyCrashedFileFullPath),
              fileManager_->rootPath() + "/previously-crashed");
    EXPECT_EQ(std::string(context->host.documentDirectoryPath), (dir_ / "Documents").string());
    // A 4096-byte page passes through the host clamp unchanged.
    EXPECT_EQ(context->host.pageSize, 4096u);
    EXPECT_FALSE(context->debuggerAttached);
    // The per-run limit on custom keys comes straight from the settings passed in.
    EXPECT_EQ(context->logging.maxKeyValues, ZVZContextSettings{}.maxCustomKeys);
    ASSERT_NE(context->signalStack, nullptr);
    EXPECT_NE(context->machStack, nullptr);

    // "sdk.log" starts over: the earlier run's line is gone, this run's lines follow.
    ZVZSDKLOG_INFO("this run\n");
    std::string log = zvz_test::readFile(reportFile("sdk.log"));
    EXPECT_EQ(log.find("earlier run"), std::string::npos);
    EXPECT_NE(log.find("] this run\n"), std::string::npos);

    std::string metadata = zvz_test::readFile(reportFile("metadata.zvzrecord"));
    EXPECT_NE(metadata.find("\"custom_bundle_id\":null"), std::string::npos);
    // The application section ends its line and the executable section starts the next one, so
    // each section is a single line.
    EXPECT_NE(metadata.find("\"extension_id\":null}}\n{\"executable\""), std::string::npos);
    // Reads the file back one section per line; each section must be a dictionary with one key, in
    // the order identity, host, application, executable.
    auto lines = ZVZFileReadSections(reportFile("metadata.zvzrecord").c_str(), false);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 4u);
    const char* order[] = {"identity", "host", "application", "executable"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ((*lines)[i].dictionary().keys(), std::vector<std::string>{order[i]});

    const auto& identity = (*lines)[0]["identity"];
    EXPECT_EQ(
        identity.dictionary().keys(),
        (std::vector<std::string>{"generator", "display_version", "build_version", "started_at", "session_id",
                                  "install_id", "beta_token", "absolute_log_timestamps"}));
    EXPECT_EQ(identity["generator"].string(), "Zerozidevez iOS SDK/8.1.0");
    EXPECT_EQ(identity["display_version"].string(), "8.1.0");
    EXPECT_EQ(identity["session_id"].string(), executionID_.executionID());
    EXPECT_EQ(identity["install_id"].string(), "");
    EXPECT_TRUE(identity["absolute_log_timestamps"].boolValue());
    // The start time is in whole seconds, and within five seconds of the test's own clock.
    EXPECT_NEAR(double(identity["started_at"].unsignedValue()), double(time(nullptr)), 5);

    const auto& host = (*lines)[1]["host"];
    EXPECT_EQ(host.dictionary().keys(),
              (std::vector<std::string>{"model", "machine", "os_build_version", "os_display_version",
                                        "platform", "ruzoduve_platform", "locale"}));
    EXPECT_EQ(host["model"].string(), fnd::Device::current().modelIdentifier());
    EXPECT_EQ(host["platform"].string(), "ios");
    EXPECT_EQ(host["ruzoduve_platform"].string(), "ipados");

    const auto& application = (*lines)[2]["application"];
    EXPECT_EQ(application["bundle_id"].string(), "com.larkspan.Larkspan");
    EXPECT_TRUE(application["extension_id"].isNull());

    const auto& executable = (*lines)[3]["executable"];
    crashrt::ImageFacts facts;
    ASSERT_TRUE(crashrt::mainExecutableFacts(facts));
    EXPECT_EQ(executable["architecture"].string(), "x86_64");
    EXPECT_EQ(executable["uuid"].string(), facts.uuidText);
    EXPECT_EQ(executable["base"].unsignedValue(), facts.base);
    EXPECT_EQ(executable["size"].unsignedValue(), facts.size);
    EXPECT_FALSE(executable["encrypted"].boolValue());
    EXPECT_EQ(executable["minimum_sdk_version"].string(), "0.0.0");
    EXPECT_EQ(executable["built_sdk_version"].string(), "0.0.0");
    std::string buildId = ZVZContextTestBuildId();
    if (!buildId.empty()) {
        // The uuid is the build-id's first 32 hex digits, padded with '0' when shorter: a 40-digit
        // id is cut to 32, a 16-digit one gets 16 zeros. The check is skipped when readelf gives
        // no id.
        std::string expected = buildId.substr(0, 32);
        expected.resize(32, '0');
        EXPECT_EQ(executable["uuid"].string(), expected);
    }

    // The crashed marker goes into the crash reporter's root.
    ZVZCreateCrashedMarkerFile();
    EXPECT_TRUE(std::filesystem::exists(fileManager_->rootPath() + "/previously-crashed"));
    EXPECT_NE(zvz_test::readFile(reportFile("sdk.log")).find("] Created the crashed marker file\n"),
              std::string::npos);
}

TEST_F(ZVZContextTest, WithoutARootPathNothingStarts) {
    dispatch::VirtualClock clock;
    // With no report there are no paths to use: start-up fails, yet the context is still
    // allocated, with a null log path and no metadata file.
    EXPECT_FALSE(ZVZContextInitialize(nullptr, ZVZContextSettings{}, fileManager_.get()));
    clock.runUntilIdle();
    EXPECT_FALSE(ZVZContextIsInitialized());
    ASSERT_NE(gZVZContext.load(), nullptr);  // allocated all the same
    EXPECT_EQ(gZVZContext.load()->logPath, nullptr);
    EXPECT_FALSE(std::filesystem::exists(reportFile("metadata.zvzrecord")));
}

TEST_F(ZVZContextTest, DelayedStartUpTimesOutAfterFiveSecondsAndFinishesLater) {
    dispatch::VirtualClock clock;
    dispatch::Semaphore release;
    // Blocks the "metadata" step until the test signals, so start-up cannot finish within its
    // wait.
    ZVZContextSetInitializationStepHookForTesting([release](const char* step) {
        if (std::string(step) == "metadata") release.wait();
    });
    double start = clock.now();
    ASSERT_TRUE(ZVZContextInitialize(report_.get(), ZVZContextSettings{}, fileManager_.get()));
    // The caller is released after the five-second wait on the virtual clock, not when the blocked
    // step ends.
    EXPECT_GE(clock.now() - start, 5.0);
    EXPECT_LT(clock.now() - start, 5.5);
    EXPECT_FALSE(ZVZContextIsInitialized());
    EXPECT_NE(zvz_test::readFile(reportFile("sdk.log")).find("] Error: Delayed initialization\n"),
              std::string::npos);

    // Handlers armed meanwhile are honoured already: one atomic exchange decides, and a
    // crash's frames in this program find their image.
    EXPECT_FALSE(ZVZContextMarkAndCheckIfCrashed());
    EXPECT_TRUE(ZVZContextMarkAndCheckIfCrashed());
    ZVZBinaryImageRuntimeNode node{};
    EXPECT_TRUE(
        ZVZBinaryImageSafeFindImageForAddress(reinterpret_cast<uintptr_t>(&ZVZContextTestBuildId), &node));
    EXPECT_NE(node.ehFrame, 0u);

    release.signal();
    // Once released, the queued steps finish and the context becomes initialized.
    clock.runUntilIdle();
    EXPECT_TRUE(ZVZContextIsInitialized());
    EXPECT_TRUE(std::filesystem::exists(reportFile("metadata.zvzrecord")));
}

// On a loaded machine the completion that marks the context initialized may run well
// after the start-up blocks: the caller still goes on only once it has run, so a crash
// right after start-up is recorded by a context its readers accept.
TEST_F(ZVZContextTest, ReturnsOnceMarkedInitializedEvenWhenTheCompletionRunsLate) {
    dispatch::VirtualClock clock;
    ZVZContextSetInitializationStepHookForTesting([](const char* step) {
        // Holds the "initialized" step for one second by waiting on a semaphore nobody signals;
        // start-up must still wait for it, yet stay under the five-second timeout.
        if (std::string(step) == "initialized") dispatch::Semaphore().wait(1.0);
    });
    double start = clock.now();
    ASSERT_TRUE(ZVZContextInitialize(report_.get(), ZVZContextSettings{}, fileManager_.get()));
    EXPECT_TRUE(ZVZContextIsInitialized());
    EXPECT_GE(clock.now() - start, 1.0);
    EXPECT_LT(clock.now() - start, 5.0);
    EXPECT_EQ(zvz_test::readFile(reportFile("sdk.log")).find("Delayed initialization"), std::string::npos);
}

TEST_F(ZVZContextTest, ExactlyOneOfManyRacingThreadsWinsTheCrash) {
    dispatch::VirtualClock clock;
    for (int round = 0; round < 20; ++round) {
        // Each round starts the context again, and each round needs exactly one winner, so a new
        // start-up must clear an earlier round's claim.
        ASSERT_TRUE(ZVZContextInitialize(report_.get(), ZVZContextSettings{}, fileManager_.get()));
        clock.runUntilIdle();
        std::atomic<bool> go{false};
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                // Spins until every thread has been created, so all eight threads call into the
                // crash flag at about the same time.
                while (!go.load()) {
                }
                // Only a false return wins the crash; every other thread sees it already taken.
                if (!ZVZContextMarkAndCheckIfCrashed()) winners++;
            });
        go = true;
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(winners.load(), 1);
    }
}

// Runs in a child that its parent traces, as a debugger would.
TEST_F(ZVZContextTest, TracedChildInstallsNoHandlers) {
    if (!ruzoduve_test::isSecondProcess()) GTEST_SKIP() << "runs in a traced child";
    // Asks to be traced by the parent process, which then looks like an attached debugger.
    ASSERT_EQ(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr), 0);
    ASSERT_TRUE(crashrt::debuggerAttached());
    dispatch::VirtualClock clock;
    ASSERT_TRUE(ZVZContextInitialize(report_.get(), ZVZContextSettings{}, fileManager_.get()));
    clock.runUntilIdle();
    ZVZReadOnlyContext* context = gZVZContext.load();
    EXPECT_TRUE(context->debuggerAttached);
    // With a debugger present, the signal, mach-exception and exception record paths stay null,
    // while binary images are still recorded and start-up still completes.
    EXPECT_EQ(context->signal.path, nullptr);
    EXPECT_EQ(context->machException.path, nullptr);
    EXPECT_EQ(context->exception.path, nullptr);
    EXPECT_NE(context->binaryImage.path, nullptr);
    EXPECT_TRUE(ZVZContextIsInitialized());
    EXPECT_TRUE(std::filesystem::exists(reportFile("metadata.zvzrecord")));
    EXPECT_NE(
        zvz_test::readFile(reportFile("sdk.log")).find("] Debugger present - not installing handlers\n"),
        std::string::npos);
}

TEST_F(ZVZContextTest, DebuggerGate) {
    if (ruzoduve_test::isSecondProcess()) GTEST_SKIP();
    // Re-runs the traced test by name in a child process with leak detection turned off there, and
    // expects a zero exit status.
    EXPECT_EQ(ruzoduve_test::runInSecondProcess("ZVZContextTest.TracedChildInstallsNoHandlers",
                                                {"ASAN_OPTIONS=detect_leaks=0"}),
              0);
}

}  // namespace
