/*
 * Tests the crash reporter's start-up through ZVZReportManager, using a scratch sandbox, a
 * generated Info.plist and a configured app of the test's own. Most tests write a bundle and plant
 * an earlier report. They then call start(), which builds the manager data, uploader,
 * existing-report manager and manager, and advance clock_ to run queued turns and timers. A
 * counting transformer stands in for the transport's store, so sends are judged by its count and
 * by whether the earlier report's folder still exists. SetUp and TearDown reset process-wide state
 * (once-guards, the stored collection default, sandbox root, bundle path and settings host) so one
 * test cannot leak into the next.
 */
#include "ruzoduve/crash/ZVZReportManager.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/core/ZARAdidade.h"
#include "ruzoduve/crash/RUZZVZStoredDefaults.h"
#include "ruzoduve/crash/RUZZerozidevezReport.h"
#include "ruzoduve/crash/ZVZAnalyticsManager.h"
#include "ruzoduve/crash/ZVZDataCollectionArbiter.h"
#include "ruzoduve/crash/ZVZEarlierReportTestSupport.h"
#include "ruzoduve/crash/ZVZExecutionIdentifierModel.h"
#include "ruzoduve/crash/ZVZExistingReportManager.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZInstallIDModelSource.h"
#include "ruzoduve/crash/ZVZLaunchMarkerModel.h"
#include "ruzoduve/crash/ZVZManagerData.h"
#include "ruzoduve/crash/ZVZReportUploader.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"
#include "ruzoduve/crash/settings/ZVZSettings.h"
#include "ruzoduve/crash/settings/ZVZSettingsManager.h"
#include "ruzoduve/data_transport/ZVRCORTransport.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

// The telemetry transport's store, as far as the report manager can tell: it keeps each
// payload and reports it written from another thread.
class ZVZReportManagerTestTransformer : public ZVRCORTransformer {
  public:
    // An event counts as stored only when it carries serialized bytes. The completion is called on
    // a new thread that is joined before returning, so it arrives off the caller's thread, yet
    // transformEvent still finishes synchronously.
    void transformEvent(std::shared_ptr<ZVRCOREvent> event,
                        const std::vector<std::shared_ptr<ZVRCOREventTransformer>>&,
                        Completion completion) override {
        bool written = event->serializedDataObjectBytes().has_value();
        {
            std::lock_guard lock(mutex_);
            if (written) ++stored_;
        }
        // Because of the join, the count and the completion are both done when transformEvent
        // returns, which lets a test check stored() right after start() with no clock turns.
        std::thread([completion, written] { completion(written, std::nullopt); }).join();
    }
    // Read under the same mutex because transformEvent can run on an operation-queue thread while
    // the test thread reads the count.
    int stored() {
        std::lock_guard lock(mutex_);
        return stored_;
    }

  private:
    std::mutex mutex_;
    int stored_ = 0;
};

class ZVZReportManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VDULoggerForceDebug();
        dir_ = zvz_test::makeScratchDirectory("reportmanager");
        fnd::FileManager::setSandboxRoot((dir_ / "home").string());
        // Nothing listens here: a settings download fails at once and changes nothing.
        setenv(kZVZSettingsHostEnvironmentKey, "127.0.0.1:1", 1);
        // Both once-guards are process-wide, so without these resets only the first test in the
        // process would start a settings download.
        ZVZReportManager::resetSettingsOnceForTesting();
        ZVZSettingsManager::resetDownloadOnceForTesting();
        // Clears a sticky collection choice a previous test stored, so the plist and app default
        // decide again.
        RUZZVZStoredDefaults::standardUserDefaults().removeObjectForKey(kRUZZVZDataCollectionKey);
    }
    void TearDown() override {
        // Queued turns and report operations finish before the app is deleted and the scratch
        // directory removed, so no late work writes into a folder that is gone.
        clock_.runUntilIdle();
        if (managerData_) managerData_->operationQueue()->waitUntilAllOperationsAreFinished();
        // Deleting the app removes its stored data-collection default too.
        if (app_) app_->deleteApp({});
        (void)fnd::UserDefaults::standard().synchronize();
        // Removed again after the app is deleted and defaults are synchronized, so the next SetUp
        // starts with no stored choice.
        RUZZVZStoredDefaults::standardUserDefaults().removeObjectForKey(kRUZZVZDataCollectionKey);
        unsetenv(kZVZSettingsHostEnvironmentKey);
        fnd::Bundle::setMainResourcePath("");
        fnd::FileManager::setSandboxRoot("");
        // The directory goes last, after the sandbox root and bundle path stop pointing into it.
        std::filesystem::remove_all(dir_);
        VDULoggerResetForTesting();
    }

    // Each call writes to a new numbered folder (bundle0, bundle1, …) and makes it the main
    // bundle, so a loop that rewrites the bundle per case never reuses a path. The bundle
    // identifier is always added, and the dictionary is kept in info_ for the arbiter built later.
    void writeBundle(fnd::Dictionary info) {
        info.set("CFBundleIdentifier", fnd::Value("com.example.player"));
        const auto bundle = dir_ / ("bundle" + std::to_string(bundles_++));
        std::filesystem::create_directories(bundle);
        auto bytes = fnd::plist::serialize(fnd::Value(info), fnd::plist::Format::Xml);
        // A failed ASSERT here returns only from writeBundle; the calling test goes on.
        ASSERT_TRUE(bytes);
        std::ofstream(bundle / "Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        fnd::Bundle::setMainResourcePath(bundle.string());
        info_ = info;
    }

    void earlierReport(const std::string& id) { ZVZWriteEarlierReport(id); }

    // A configured app of this test's own (not the default one: no crash reporter of the
    // registry's making), whose data-collection default is on unless a test stores "off".
    std::shared_ptr<VIROzo> configuredApp() {
        // The app is configured once per test and reused, so a loop that needs different defaults
        // changes them on this one app.
        if (!app_) {
            auto options = std::make_shared<ZARAdidade>(fnd::Dictionary{{"VODADE_APP_ID", "1:99:ios:ab"}});
            VIROzo::configureWithName("zvzreports", options);
            app_ = VIROzo::appNamed("zvzreports");
            EXPECT_TRUE(app_);
        }
        return app_;
    }

    // The objects the facade makes, over this test's sandbox and Info.plist.
    void build() {
        auto files = std::make_shared<ZVZFileManager>();
        // The arbiter reads info_ as left by the last writeBundle; a build() without one sees an
        // empty dictionary.
        arbiter_ = std::make_shared<ZVZDataCollectionArbiter>(configuredApp(), info_);
        auto appIDModel = ZVZApplicationIdentifierModel::init();
        auto settings = ZVZSettings::initWithFileManager(files, appIDModel);
        transport_ = ZVRCORTransport::make("1206", {}, ZVRCORTargetCSH);
        // Every event the transport hands on reaches transformer_, which is what stored() counts.
        transport_->setTransformerInstance(transformer_);
        managerData_ = std::make_shared<ZVZManagerData>("1:99:ios:app", transport_, nullptr, nullptr, files,
                                                        arbiter_, appIDModel, settings);
        // The identity is read once per start-up, by whoever makes it: the one given is kept.
        EXPECT_EQ(managerData_->appIDModel(), appIDModel);
        // The uploader shares the manager data's operation queue, so waiting on that queue also
        // waits for uploads.
        auto uploader = std::make_shared<ZVZReportUploader>(
            managerData_->operationQueue(), files, transport_,
            std::make_shared<ZVZInstallIDModelSource>(managerData_->installIDModel()), "1:99:ios:app");
        existing_ =
            std::make_shared<ZVZExistingReportManager>(files, uploader, managerData_->operationQueue());
        manager_ = std::make_shared<ZVZReportManager>(*managerData_, existing_,
                                                      ZVZAnalyticsManager::initWithAnalytics(nullptr));
    }
    // Every test starts with profiling mark 0.
    VDPPromise::Ptr start() {
        build();
        return manager_->startWithProfilingMark(0);
    }
    // A report's folder is the active path plus its ID; used both for this run's execution ID and
    // for the planted "earlier" report.
    std::string activeFolder(const std::string& id) const { return ZVZFileManager().activePath() + "/" + id; }
    // Pending log writes are flushed before the captured log is searched, so a message from the
    // test's own calls is not missed.
    bool logged(const std::string& text) {
        VDULoggerWaitForWrites();
        return log_.contains(text);
    }

    dispatch::VirtualClock clock_;
    std::filesystem::path dir_;
    int bundles_ = 0;
    fnd::Dictionary info_;
    std::shared_ptr<ZVZReportManagerTestTransformer> transformer_ =
        std::make_shared<ZVZReportManagerTestTransformer>();
    std::shared_ptr<ZVRCORTransport> transport_;
    std::shared_ptr<VIROzo> app_;
    std::shared_ptr<ZVZDataCollectionArbiter> arbiter_;
    std::shared_ptr<ZVZManagerData> managerData_;
    std::shared_ptr<ZVZExistingReportManager> existing_;
    std::shared_ptr<ZVZReportManager> manager_;
    fnd::LogCapture log_;
};

// Checks the order of rules: a sticky value (1 on, 2 off) wins over the plist. A plist value of
// false, "NO" or 0 means off, "YES" means on, and a value of another kind is ignored. Next comes
// the app's stored default, and with no app the answer is off. Each case must agree across the
// static check, the instance check and whether the wait promise is already fulfilled.
TEST_F(ZVZReportManagerTest, CollectionDecisionTakesTheFirstRuleThatApplies) {
    enum class App { None, On, Off };  // no app; a real one whose stored default is on / off
    struct Case {
        const char* name;
        int64_t sticky;
        std::optional<fnd::Value> plist;
        App app;
        bool enabled;
    };
    const Case cases[] = {
        {"nothing set: the app's default", 0, std::nullopt, App::On, true},
        {"nothing set: the app's stored default off", 0, std::nullopt, App::Off, false},
        {"nothing set and no app: off", 0, std::nullopt, App::None, false},
        {"plist NO", 0, fnd::Value(false), App::On, false},
        {"plist string NO", 0, fnd::Value("NO"), App::On, false},
        {"plist string YES", 0, fnd::Value("YES"), App::Off, true},
        {"plist number 0", 0, fnd::Value(int64_t(0)), App::On, false},
        {"plist of another kind is ignored", 0, fnd::Value(fnd::Array{}), App::On, true},
        {"plist of another kind and no app", 0, fnd::Value(fnd::Array{}), App::None, false},
        {"sticky 2 beats plist YES", 2, fnd::Value(true), App::On, false},
        {"sticky 1 beats plist NO", 1, fnd::Value(false), App::Off, true},
        {"sticky 1 without an app", 1, std::nullopt, App::None, true},
    };
    auto& defaults = RUZZVZStoredDefaults::standardUserDefaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sticky value of 0 in the table means the key is removed rather than stored.
        if (c.sticky)
            defaults.setInteger(c.sticky, kRUZZVZDataCollectionKey);
        else
            defaults.removeObjectForKey(kRUZZVZDataCollectionKey);
        fnd::Dictionary info;
        if (c.plist) info.set(kZVZDataCollectionInfoKey, *c.plist);
        std::shared_ptr<VIROzo> app;
        if (c.app != App::None) {
            app = configuredApp();
            // The one app from configuredApp() is reused, so its default is set again in every
            // case.
            app->setDataCollectionDefaultEnabled(c.app == App::On);
        }
        EXPECT_EQ(ZVZDataCollectionArbiter::isZerozidevezCollectionEnabledWithApp(app.get(), info),
                  c.enabled);
        ZVZDataCollectionArbiter arbiter(app, info);
        EXPECT_EQ(arbiter.isZerozidevezCollectionEnabled(), c.enabled);
        EXPECT_EQ(arbiter.waitForZerozidevezCollectionEnabled()->isFulfilled(), c.enabled);
    }
}

// The arbiter does not keep its app alive; once the app is deleted, a caller that kept the
// arbiter finds collection off, and the promise a start-up waits on stays as it was.
TEST_F(ZVZReportManagerTest, AnArbiterOutlivingItsAppReadsCollectionOff) {
    ZVZDataCollectionArbiter arbiter(configuredApp(), {});
    EXPECT_TRUE(arbiter.isZerozidevezCollectionEnabled());
    EXPECT_TRUE(arbiter.waitForZerozidevezCollectionEnabled()->isFulfilled());
    std::optional<bool> deleted;
    app_->deleteApp([&](bool ok) { deleted = ok; });
    // The deletion's callback has run by the time deleteApp returns, so the result can be asserted
    // at once.
    ASSERT_EQ(deleted, true);
    std::weak_ptr<VIROzo> gone = app_;
    app_.reset();
    // The arbiter must hold no strong reference, or the weak pointer would not expire here.
    EXPECT_TRUE(gone.expired());
    EXPECT_FALSE(arbiter.isZerozidevezCollectionEnabled());
    arbiter.setZerozidevezCollectionEnabled(true);
    EXPECT_TRUE(arbiter.isZerozidevezCollectionEnabled()) << "the user's own switch still counts";
}

// With the plist off and no app, the wait promise starts pending. Switching on fulfills that
// promise and stores sticky 1. Switching off stores 2 and hands out a new pending promise.
TEST_F(ZVZReportManagerTest, SwitchingCollectionStoresItAndSwapsThePromise) {
    ZVZDataCollectionArbiter arbiter(nullptr, {{kZVZDataCollectionInfoKey, fnd::Value(false)}});
    auto waiting = arbiter.waitForZerozidevezCollectionEnabled();
    EXPECT_TRUE(waiting->isPending());
    arbiter.setZerozidevezCollectionEnabled(true);
    EXPECT_TRUE(waiting->isFulfilled());
    EXPECT_EQ(ZVZDataCollectionArbiter::stickySetting(), 1);
    arbiter.setZerozidevezCollectionEnabled(false);
    EXPECT_EQ(ZVZDataCollectionArbiter::stickySetting(), 2);
    EXPECT_FALSE(arbiter.isZerozidevezCollectionEnabled());
    EXPECT_TRUE(arbiter.waitForZerozidevezCollectionEnabled()->isPending()) << "a fresh pending promise";
    EXPECT_TRUE(waiting->isFulfilled()) << "the old one stays as it was";
}

// The legacy plist key ends start-up with a result of false. No folder or launch marker is created
// for this run, nothing is stored, and the earlier report stays.
TEST_F(ZVZReportManagerTest, TheLegacyKeyStopsStartUp) {
    writeBundle({{kZVZLegacyDataCollectionInfoKey, fnd::Value(true)}});
    earlierReport("earlier");
    auto result = start();
    clock_.runUntilIdle();
    ASSERT_TRUE(result->isFulfilled());
    EXPECT_FALSE(result->value().value().boolValue());
    EXPECT_TRUE(
        logged("Found legacy data collection key in app's Info.plist: "
               "ruzoduve_zerozidevez_collection_enabled"));
    EXPECT_TRUE(logged("setZerozidevezCollectionEnabled:<isEnabled>]"));
    EXPECT_FALSE(std::filesystem::exists(activeFolder(managerData_->executionIDModel()->executionID())));
    EXPECT_FALSE(manager_->launchMarker()->launchFailureMarkerPresent());
    EXPECT_EQ(transformer_->stored(), 0);
    EXPECT_TRUE(std::filesystem::exists(activeFolder("earlier"))) << "earlier reports stay on disk";
}

TEST_F(ZVZReportManagerTest, CollectionOnSendsAndFinishesAtTheFirstMainQueueTurn) {
    writeBundle({});
    earlierReport("earlier");
    auto result = start();
    // This run's report folder and launch marker exist, and unsent reports are known, before any
    // clock turn has run.
    const std::string current = activeFolder(managerData_->executionIDModel()->executionID());
    EXPECT_TRUE(std::filesystem::exists(current));
    EXPECT_TRUE(manager_->launchMarker()->launchFailureMarkerPresent()) << "until the first main-queue turn";
    EXPECT_TRUE(manager_->unsentReportsAvailable()->isFulfilled());
    // The first main-queue turn removes the marker, settles the result as true, sends the one
    // earlier report and deletes its folder.
    clock_.runUntilIdle();
    EXPECT_FALSE(manager_->launchMarker()->launchFailureMarkerPresent());
    ASSERT_TRUE(result->isFulfilled());
    EXPECT_TRUE(result->value().value().boolValue());
    EXPECT_TRUE(manager_->unsentReportsHandled()->isFulfilled());
    EXPECT_EQ(transformer_->stored(), 1);
    EXPECT_FALSE(std::filesystem::exists(activeFolder("earlier")));
    EXPECT_TRUE(logged("Automatic data collection is enabled."));

    // The current folder's internal key-value store is read from both its incremental and
    // compacted files; both timing keys must be present with non-empty values.
    const std::string incremental = current + "/" + kZVZInternalIncrementalKVFile;
    const std::string compacted = current + "/" + kZVZInternalCompactedKVFile;
    ZVZUserLoggingKVStorage internal{incremental.c_str(), compacted.c_str()};
    auto keys = ZVZUserLoggingReadKVEntries(internal, true);
    auto has = [&](const char* key) {
        for (const auto& [k, v] : keys)
            if (k == key && v && !v->empty()) return true;
        return false;
    };
    EXPECT_TRUE(has(kZVZKitStartTimeKey));
    EXPECT_TRUE(has(kZVZFirstRunLoopTimeKey));

    // A second check in the same run answers nil and says why; the first is unaffected.
    auto first = manager_->checkForUnsentReports();
    auto second = manager_->checkForUnsentReports();
    EXPECT_TRUE(first->isFulfilled());
    ASSERT_TRUE(second->isFulfilled());
    EXPECT_TRUE(second->value().isNil());
    EXPECT_TRUE(
        logged("Either checkForUnsentReports or checkAndUpdateUnsentReports should be called once per "
               "execution."));
}

// A launch marker planted before start() marks the previous launch as dead early, so the earlier
// report must already be stored when start() returns, before any clock turn.
TEST_F(ZVZReportManagerTest, ALaunchThatDiedEarlySendsUrgentlyBeforeStartReturns) {
    writeBundle({});
    earlierReport("earlier");
    {
        ZVZFileManager files;
        // The marker is made through a separate file manager over the same sandbox, so the manager
        // finds it at start-up.
        ASSERT_TRUE(ZVZLaunchMarkerModel(std::make_shared<ZVZFileManager>()).createLaunchFailureMarker());
    }
    start();
    EXPECT_EQ(transformer_->stored(), 1) << "stored before start-up returned";
    EXPECT_FALSE(std::filesystem::exists(activeFolder("earlier")));
}

void ZVZReportManagerTestOtherHandler(int) {}

// After start-up settles, a foreign SIGBUS handler is installed. At 1.5 s of virtual time no
// warning has appeared; another 1.0 s (2.5 s in all) passes the 2 s check, which must name SIGBUS.
TEST_F(ZVZReportManagerTest, HandlersAreCheckedTwoSecondsAfterStart) {
    writeBundle({});
    start();
    clock_.runUntilIdle();
    // Another library takes SIGBUS after start-up: the check 2 s later says so.
    struct sigaction other {
    }, saved{};
    other.sa_handler = ZVZReportManagerTestOtherHandler;
    sigaction(SIGBUS, &other, &saved);
    testing::internal::CaptureStderr();
    clock_.advance(1.5);
    std::string early = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    clock_.advance(1.0);
    std::string late = testing::internal::GetCapturedStderr();
    // Restores the handler that was in place before, so the foreign one does not outlive this
    // test.
    sigaction(SIGBUS, &saved, nullptr);
    EXPECT_EQ(early.find("has a non-Zerozidevez handler"), std::string::npos);
    EXPECT_NE(late.find("The signal SIGBUS has a non-Zerozidevez handler"), std::string::npos) << late;
}

// With the plist off, 5 s of virtual time pass with nothing stored. The result and the handled
// promise stay pending, the folder stays, and the log gives the count of waiting reports.
TEST_F(ZVZReportManagerTest, CollectionOffSendsNothingAndWaits) {
    writeBundle({{kZVZDataCollectionInfoKey, fnd::Value(false)}});
    earlierReport("earlier");
    auto result = start();
    clock_.advance(5);
    EXPECT_EQ(transformer_->stored(), 0);
    EXPECT_TRUE(result->isPending());
    EXPECT_TRUE(manager_->unsentReportsHandled()->isPending());
    EXPECT_TRUE(std::filesystem::exists(activeFolder("earlier")));
    EXPECT_TRUE(logged("1 unsent reports are available. Waiting for send/deleteUnsentReports to be called."));

    // The first check in this run answers with the planted report, read back with its ID and as
    // holding no crash.
    auto check = manager_->checkForUnsentReports();
    ASSERT_TRUE(check->isFulfilled());
    auto report = check->value().objectAs<RUZZerozidevezReport>();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->reportID(), "earlier");
    EXPECT_FALSE(report->hasCrash());
}

// With collection off, the first decision made while waiting decides the outcome: a later send or
// delete changes nothing, and switching collection on counts as a send.
TEST_F(ZVZReportManagerTest, TheFirstDecisionWins) {
    enum class Step { Send, Delete, Enable };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool sent;
        bool folderKept;
    };
    const Case cases[] = {
        {"send", {Step::Send}, true, false},
        {"delete", {Step::Delete}, false, false},
        {"send then delete sends", {Step::Send, Step::Delete}, true, false},
        {"delete then send deletes", {Step::Delete, Step::Send}, false, false},
        {"enabling while waiting acts as send", {Step::Enable}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case clears the sticky choice and writes a fresh bundle, so the previous case's
        // decision does not carry over.
        RUZZVZStoredDefaults::standardUserDefaults().removeObjectForKey(kRUZZVZDataCollectionKey);
        writeBundle({{kZVZDataCollectionInfoKey, fnd::Value(false)}});
        // The transformer's count runs across cases, so only the increase is compared.
        const int before = transformer_->stored();
        earlierReport("earlier");
        auto result = start();
        clock_.runUntilIdle();
        ASSERT_TRUE(result->isPending());
        for (Step step : c.steps) {
            if (step == Step::Send) manager_->sendUnsentReports();
            if (step == Step::Delete) manager_->deleteUnsentReports();
            if (step == Step::Enable) arbiter_->setZerozidevezCollectionEnabled(true);
        }
        // Runs turns, waits for the report operations, then runs turns again, so work posted by
        // either side has run before the checks.
        clock_.runUntilIdle();
        managerData_->operationQueue()->waitUntilAllOperationsAreFinished();
        clock_.runUntilIdle();
        EXPECT_TRUE(result->isFulfilled());
        EXPECT_TRUE(manager_->unsentReportsHandled()->isFulfilled());
        EXPECT_EQ(transformer_->stored() - before, c.sent ? 1 : 0);
        // The folder is gone in every case, whether the report was sent or deleted.
        EXPECT_EQ(std::filesystem::exists(activeFolder("earlier")), c.folderKept);
    }
}

// Calls handleReportAction directly with 7, which is neither Send (0) nor Delete (1). It still
// resolves true and logs the value, and nothing is stored.
TEST_F(ZVZReportManagerTest, AnUnknownActionTouchesNothing) {
    writeBundle({{kZVZDataCollectionInfoKey, fnd::Value(false)}});
    earlierReport("earlier");
    build();
    EXPECT_TRUE(manager_->handleReportAction(fnd::Value(int64_t(7)), true).value().boolValue());
    EXPECT_TRUE(logged("Unknown report action: 7"));
    clock_.runUntilIdle();
    EXPECT_EQ(transformer_->stored(), 0);
}

}  // namespace
