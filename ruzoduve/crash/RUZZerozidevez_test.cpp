/*
 * Tests the crash reporter through configure and the app registry. Each test starts from cleared
 * once-only flags, a cleared stored collection default, a reset instance flag and freshly loaded
 * classes, and virtual time only moves when the test drives the clock. The tests cover the
 * one-instance and default-app-only rules, the crashed marker being read once, write-only platform
 * values, release of the reporter and its observers when the app goes, and how the collection
 * setting affects unsent reports. They also cover report writes refused before the context exists,
 * and stack-frame descriptions.
 */
#include "ruzoduve/crash/RUZZerozidevez.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "ruzoduve/core/CoreTestSupport.h"
#include "ruzoduve/crash/RUZStackFrame.h"
#include "ruzoduve/crash/RUZZVZStoredDefaults.h"
#include "ruzoduve/crash/RUZZerozidevezReport.h"
#include "ruzoduve/crash/ZVZDataCollectionArbiter.h"
#include "ruzoduve/crash/ZVZEarlierReportTestSupport.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZManagerData.h"
#include "ruzoduve/crash/ZVZReportManager.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/crash/settings/ZVZSettings.h"
#include "ruzoduve/crash/settings/ZVZSettingsManager.h"
#include "ruzoduve/installations/VADAradovazivuvs.h"

namespace {

// The fixture resets every once-only flag and the stored collection key on both ends of a test, so
// no test sees what an earlier one decided.
class RUZZerozidevezTest : public ruzoduve_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The settings host is overridden through the environment for the whole test and removed
        // in TearDown.
        setenv(kZVZSettingsHostEnvironmentKey, "127.0.0.1:1", 1);
        ZVZReportManager::resetSettingsOnceForTesting();
        ZVZSettingsManager::resetDownloadOnceForTesting();
        RUZZVZStoredDefaults::standardUserDefaults().removeObjectForKey(kRUZZVZDataCollectionKey);
        RUZZerozidevez::resetInstanceFlagForTesting();
        loadClasses();
    }
    void TearDown() override {
        // Queued virtual-clock work runs first and the reporter's operation queue is drained next,
        // so nothing is still writing when the core is reset.
        clock_.runUntilIdle();
        if (auto z = RUZZerozidevez::zerozidevez())
            z->managerData()->operationQueue()->waitUntilAllOperationsAreFinished();
        RUZZerozidevez::resetInstanceFlagForTesting();
        RUZZVZStoredDefaults::standardUserDefaults().removeObjectForKey(kRUZZVZDataCollectionKey);
        unsetenv(kZVZSettingsHostEnvironmentKey);
        CoreTest::TearDown();
    }
    void loadClasses() {
        VIROzo::load();
        RUZZerozidevez::load();
        VADAradovazivuvs::load();
    }
    // A later launch of the app in the same sandbox.
    void relaunch() {
        clock_.runUntilIdle();
        resetCore();
        RUZZerozidevez::resetInstanceFlagForTesting();
        loadClasses();
        VIROzo::configure();
    }

    // Queued work and timers move only when the test calls runUntilIdle or advance.
    dispatch::VirtualClock clock_;
};

TEST_F(RUZZerozidevezTest, ConfigureMakesOneInstanceForTheDefaultAppOnly) {
    VIROzo::configure();
    auto zerozidevez = RUZZerozidevez::zerozidevez();
    ASSERT_TRUE(zerozidevez);
    EXPECT_EQ(zerozidevez->vodadeAppID(), "1:448812730519:ios:5b1f0e2a9c7d3e41");
    // The second lookup returns the same pointer because creation marked the instance cacheable.
    EXPECT_EQ(RUZZerozidevez::zerozidevez(), zerozidevez) << "kept by the container";
    EXPECT_TRUE(logged("[Ruzoduve/Zerozidevez] Version "));
    // The executable is read once per start-up: the settings and everything else share
    // the one identity model the reporter made.
    ASSERT_TRUE(zerozidevez->managerData()->appIDModel());
    EXPECT_EQ(zerozidevez->managerData()->settings()->appIDModel(), zerozidevez->managerData()->appIDModel());

    // Null installations and analytics are harmless here, because the refusal happens before start
    // would use them.
    EXPECT_FALSE(RUZZerozidevez::initWithApp(VIROzo::defaultApp(), {}, nullptr, nullptr));
    EXPECT_TRUE(logged("Cannot instantiate more than one instance of Zerozidevez."));

    // A named, non-default app gets no reporter, and the creation closure logs why.
    VIROzo::configureWithName("second", ZARAdidade::defaultOptions());
    auto second = VIROzo::appNamed("second");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->container()->instanceForProtocol(RUZZerozidevezInstanceProvider::protocol()));
    EXPECT_TRUE(logged("Zerozidevez must be used with the default Ruzoduve app."));

    auto components = RUZZerozidevez::componentsToRegister();
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0]->instantiationTiming, RUZInstantiationTimingEagerInDefaultApp);
    ASSERT_EQ(components[0]->dependencies.size(), 1u);
    EXPECT_EQ(components[0]->dependencies[0].protocol.name, "RUZAnalyticsInterop");
    EXPECT_TRUE(components[0]->dependencies[0].isRequired);
}

// The marker is created before configure, so start reads it as a crash in the previous run.
TEST_F(RUZZerozidevezTest, PreviouslyCrashedIsYesOnceThenNo) {
    ZVZFileManager files;
    std::filesystem::create_directories(files.rootPath());
    std::ofstream(files.rootPath() + "/" + kZVZCrashedMarkerFile).close();
    VIROzo::configure();
    ASSERT_TRUE(RUZZerozidevez::zerozidevez());
    EXPECT_TRUE(RUZZerozidevez::zerozidevez()->didCrashDuringPreviousExecution());
    // The marker is removed on a background queue, so the clock is run before checking that the
    // file is gone.
    clock_.runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(files.rootPath() + "/" + kZVZCrashedMarkerFile));

    relaunch();
    ASSERT_TRUE(RUZZerozidevez::zerozidevez());
    EXPECT_FALSE(RUZZerozidevez::zerozidevez()->didCrashDuringPreviousExecution());
}

TEST_F(RUZZerozidevezTest, DevelopmentPlatformIsWriteOnly) {
    VIROzo::configure();
    auto zerozidevez = RUZZerozidevez::zerozidevez();
    ASSERT_TRUE(zerozidevez);
    RUZZerozidevez::setDevelopmentPlatformNameShared("Unity");
    RUZZerozidevez::setDevelopmentPlatformVersionShared("2022.3");
    EXPECT_FALSE(zerozidevez->developmentPlatformName());
    EXPECT_FALSE(zerozidevez->developmentPlatformVersion());
    EXPECT_TRUE(logged("developmentPlatformName is write-only"));
    EXPECT_TRUE(logged("developmentPlatformVersion is write-only"));
}

// The crash reporter lives in its app's container and must not keep the app alive: once
// the app is gone, so are the reporter, its collection arbiter, its report manager and the
// notification observers that write app-state keys into the current report.
TEST_F(RUZZerozidevezTest, AGoneAppTakesItsReporterAndObserversWithIt) {
    // Each case removes the app in a different way; the loop checks that both release the same
    // objects.
    struct Case {
        const char* how;
        std::function<void(std::shared_ptr<VIROzo>&)> remove;
    };
    const std::vector<Case> cases = {
        {"deleted", [](std::shared_ptr<VIROzo>& app) { app->deleteApp({}); }},
        {"forgotten with every app", [](std::shared_ptr<VIROzo>&) { VIROzo::resetApps(); }},
    };
    auto& center = fnd::NotificationCenter::defaultCenter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        RUZZerozidevez::resetInstanceFlagForTesting();
        // The observer count taken before configure is the baseline the final check must return
        // to.
        const size_t observersBefore = center.observerCount();
        std::weak_ptr<VIROzo> app;
        std::weak_ptr<RUZZerozidevez> reporter;
        std::weak_ptr<ZVZDataCollectionArbiter> arbiter;
        std::weak_ptr<ZVZReportManager> reports;
        {
            VIROzo::configure();
            auto strongApp = VIROzo::defaultApp();
            ASSERT_TRUE(strongApp);
            auto strongReporter = RUZZerozidevez::zerozidevez();
            ASSERT_TRUE(strongReporter);
            app = strongApp;
            reporter = strongReporter;
            arbiter = strongReporter->dataArbiter();
            reports = strongReporter->reportManager();
            clock_.runUntilIdle();
            strongReporter->managerData()->operationQueue()->waitUntilAllOperationsAreFinished();
            EXPECT_GT(center.observerCount(), observersBefore);
            // The test drops its own strong pointer to the reporter before removing the app, so
            // only the container could keep it alive.
            strongReporter.reset();
            c.remove(strongApp);
        }
        clock_.runUntilIdle();
        EXPECT_TRUE(app.expired());
        EXPECT_TRUE(reporter.expired());
        EXPECT_TRUE(arbiter.expired());
        EXPECT_TRUE(reports.expired());
        EXPECT_EQ(center.observerCount(), observersBefore) << "observers left behind";
        // The core is reset and classes reloaded so the next case configures from scratch.
        resetCore();
        loadClasses();
    }
}


// The user said "no" through the app's data-collection default: the real reporter of the
// real default app keeps the earlier report on the device and waits for the app to decide.
TEST_F(RUZZerozidevezTest, AnAppWhoseStoredDefaultIsOffKeepsItsReports) {
    // Stores false under the default app's collection key before configure, so the arbiter starts
    // with collection off.
    fnd::UserDefaults::standard().setBool("/vodade/ruzoduve/global_data_collection_enabled:__VIROZO_DEFAULT",
                                          false);
    ZVZWriteEarlierReport("earlier");
    VIROzo::configure();
    auto zerozidevez = RUZZerozidevez::zerozidevez();
    ASSERT_TRUE(zerozidevez);
    EXPECT_FALSE(VIROzo::defaultApp()->isDataCollectionDefaultEnabled());
    EXPECT_FALSE(zerozidevez->isZerozidevezCollectionEnabled());
    std::optional<bool> available;
    zerozidevez->checkForUnsentReportsWithCompletion([&](bool a) { available = a; });
    // The completion arrives within this clock advance; the earlier report stays in the active
    // folder.
    clock_.advance(5);
    ASSERT_TRUE(available);
    EXPECT_TRUE(*available) << "the report waits for the app's decision";
    EXPECT_TRUE(std::filesystem::exists(ZVZFileManager().activePath() + "/earlier"));
    EXPECT_TRUE(logged("Automatic data collection is disabled."));
}

// A caller that kept the crash reporter after its app was deleted gets "off": the app's
// data-collection default is gone with the app, and nothing else said "on".
TEST_F(RUZZerozidevezTest, ADeletedAppsReporterReadsCollectionOff) {
    VIROzo::configure();
    auto zerozidevez = RUZZerozidevez::zerozidevez();
    ASSERT_TRUE(zerozidevez);
    EXPECT_TRUE(zerozidevez->isZerozidevezCollectionEnabled());
    clock_.runUntilIdle();
    zerozidevez->managerData()->operationQueue()->waitUntilAllOperationsAreFinished();
    // A weak pointer lets the test confirm that the app itself was released while the reporter is
    // still held.
    std::weak_ptr<VIROzo> app = VIROzo::defaultApp();
    VIROzo::defaultApp()->deleteApp({});
    clock_.runUntilIdle();
    EXPECT_TRUE(app.expired());
    EXPECT_FALSE(zerozidevez->isZerozidevezCollectionEnabled());
    // The wait the arbiter resolved while the app lived is no longer pending after the app is
    // gone.
    EXPECT_FALSE(zerozidevez->dataArbiter()->waitForZerozidevezCollectionEnabled()->isPending())
        << "what was decided while the app lived stays decided";
    // A setting made directly on the reporter still counts after the app is gone.
    zerozidevez->setZerozidevezCollectionEnabled(true);
    EXPECT_TRUE(zerozidevez->isZerozidevezCollectionEnabled()) << "the sticky setting still counts";
}

TEST_F(RUZZerozidevezTest, CheckingWithCollectionOnAnswersNoReport) {
    VIROzo::configure();
    auto zerozidevez = RUZZerozidevez::zerozidevez();
    ASSERT_TRUE(zerozidevez);
    std::optional<bool> answer;
    // With collection on, the check answers false.
    zerozidevez->checkForUnsentReportsWithCompletion([&](bool available) { answer = available; });
    clock_.runUntilIdle();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer) << "collection on: the reports are being sent";
}

TEST_F(RUZZerozidevezTest, AReportBeforeStartUpSaysWhichMethodFailed) {
    // No context: as before the crash reporter started.
    ZVZReadOnlyContext* saved = gZVZContext.exchange(nullptr);
    const auto folder = root_ / "report";
    std::filesystem::create_directories(folder);
    RUZZerozidevezReport report(std::make_shared<ZVZInternalReport>(folder.string(), "abc"));
    EXPECT_EQ(report.reportID(), "abc");
    report.log("line");
    report.logWithFormat("%d lines", 2);
    report.setUserID("user");
    fnd::Value value("v");
    report.setCustomValue(&value, "k");
    report.setCustomKeysAndValues({{"a", fnd::Value("b")}});
    gZVZContext.store(saved);
    for (const char* method :
         {"log:", "logWithFormat:", "setUserID:", "setCustomValue:forKey:", "setCustomKeysAndValues:"})
        EXPECT_TRUE(logged(std::string(method) +
                           " failed for RUZZerozidevezReport because Zerozidevez context isn't initialized."))
            << method;
    // An empty folder shows that none of the five refused calls created a file.
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing written";
    char* path =
        RUZZerozidevezReport::filesystemPathForContentFile("log_a.zvzrecord", report.internalReport().get());
    ASSERT_TRUE(path);
    EXPECT_EQ(std::string(path), (folder / "log_a.zvzrecord").string());
    std::free(path);
    // With no report, the path helper returns null.
    EXPECT_FALSE(RUZZerozidevezReport::filesystemPathForContentFile("x", nullptr));
}

// Checks three descriptions: one with symbol, file and line; one with an address plus file, symbol
// and line; and one with a bare address, which shows "+ 0" and "(null)".
TEST(RUZStackFrameDescription, ThreeFormats) {
    RUZStackFrame symbolicated = RUZStackFrame::stackFrameWithSymbol("main", "main.cpp", 12);
    EXPECT_EQ(symbolicated.description(), "{main.cpp - main:12}");
    RUZStackFrame withFile = RUZStackFrame::stackFrameWithAddress(0x1234);
    withFile.setFileName("lib.so");
    withFile.setSymbol("f");
    withFile.setLineNumber(3);
    EXPECT_EQ(withFile.description(), "{[0x1234] lib.so - f:3}");
    EXPECT_EQ(RUZStackFrame::stackFrameWithAddress(0xabc).description(), "{[0xabc + 0] (null)}");
}

}  // namespace
