/*
 * Checks how a remote configuration joins the experiments manager. Creating one with a measurement
 * configuration and a manager registers a client whose four integer flags default to 0. The
 * default instance, and one created without a configuration, get no experiments object. The
 * fixture builds a task manager that is never started and plays its part by hand. deliver() hands
 * a fetched snapshot to the manager on the worker queue, drains the manager's serial queue,
 * confirms the pending write, then runs the virtual clock until the configuration reports a new
 * snapshot. Tests then activate snapshots and check the switches, experiment IDs, study
 * properties, error logging and the fetch gate.
 */
#include "analytics/config/VZARemoteConfigExperiments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/experiments/VZAEManager.h"
#include "analytics/experiments/VZAETaskManager.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAFlagValue.h"
#include "analytics/messages/VZAPBSetting.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"

namespace {

// Used both as the stored configuration's app ID and as the create() argument, so the two always
// agree.
constexpr const char* kVZARemoteConfigExperimentsTestAppID = "1:1234567890:ios:abcdef";

// Builds a measurement configuration holding the test app ID and exactly one setting, so each test
// chooses which switch the stored configuration turns on.
VZAPBMeasurementConfig VZARemoteConfigExperimentsTestConfig(const std::string& name,
                                                            const std::string& value) {
    VZAPBMeasurementConfig config;
    NanoSetString(&config, VZAPBSlot::MeasurementConfig::kAppId,
                  fnd::Value(kVZARemoteConfigExperimentsTestAppID));
    auto setting = std::make_shared<VZAPBSetting>();
    NanoSetString(setting.get(), VZAPBSlot::Setting::kName, fnd::Value(name));
    NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value(value));
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, NanoObjectArray{setting});
    return config;
}

// A snapshot of the measurement library with one experiment of `id` and the flags.
VZAESnapshot VZARemoteConfigExperimentsTestSnapshot(
    int32_t id, const std::vector<std::pair<std::string, int64_t>>& flags) {
    std::vector<VZAPBFlag> list;
    for (const auto& [name, value] : flags)
        list.push_back(*VZAFlagWithDefaultValue(fnd::Value(name), fnd::Value(value)));
    // Each flag is built by VZAFlagWithDefaultValue with its value as the default. All of them go
    // into a single experiment of a snapshot created under VZARemoteConfigExperiments::kSDKName.
    return *VZAESnapshot::create(VZARemoteConfigExperiments::kSDKName,
                                 {*VZAEExperiment::create(fnd::Value(int64_t(id)), list)});
}

class VZARemoteConfigExperimentsTest : public ::testing::Test {
  protected:
    // The case loop in SwitchesTakeAFlagOnlyWhenASnapshotCarriesIt calls this again. The
    // root_.empty() check keeps one sandbox for the whole test, while the task manager and manager
    // are replaced on every call.
    void SetUp() override {
        // A task manager that is never started: no file, no fetch; the test plays its part.
        if (root_.empty()) {
            std::string templ = (std::filesystem::temp_directory_path() / "vza-config-experiments-XXXXXX").string();
            // mkdtemp replaces the trailing XXXXXX in templ's own buffer, so afterwards templ
            // names the folder it created.
            ASSERT_NE(::mkdtemp(templ.data()), nullptr);
            root_ = templ;
            fnd::FileManager::setSandboxRoot(root_);
        }
        taskManager_ = VZAETaskManager::create(
            dispatch::Queue::serial("VZARemoteConfigExperimentsTest.worker"), nullptr,
            std::make_shared<VZAUserDefaults>("VZAConfigExperimentsTest"), "", 0, std::nullopt);
        manager_ = VZAEManager::create(taskManager_);
    }
    void TearDown() override {
        // Queued work on the virtual clock runs first, before the monitor is cleared and the
        // sandbox is removed.
        clock_.runUntilIdle();
        // The shared monitor writes what was logged into this sandbox from its own queue: let it
        // finish before the folder goes.
        VZAMeasurement::monitor()->clearMonitoringData();
        // The sandbox root is reset before remove_all, so nothing later resolves paths into the
        // deleted folder.
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    std::shared_ptr<VZARemoteConfig> makeConfig(const std::string& setting, const std::string& value) {
        auto config = VZARemoteConfigExperimentsTestConfig(setting, value);
        // Passing manager_ makes the configuration register its experiments client with this
        // fixture's manager, which is where the tests look it up through clientForSDKName.
        return VZARemoteConfig::create(kVZARemoteConfigExperimentsTestAppID, &config, manager_);
    }
    // A fetch answer with the snapshot, then the pending write's confirmation, as the task
    // manager sends them; the notice arrives on the main queue.
    void deliver(const VZAESnapshot& snapshot, VZARemoteConfig& config) {
        // Order matters. The fetch notice goes first on the worker queue. The empty block on the
        // serial queue then waits until the manager has handled it. Only then does the upsert
        // confirmation arrive, and the clock runs for up to 10 until hasNewSnapshot() turns true.
        taskManager_->dispatchSyncOnWorkerQueue(
            [&] { manager_->taskManagerDidFinishFetching(*taskManager_, {snapshot}, {}); });
        manager_->dispatchSyncOnSerialQueue([] {});
        taskManager_->dispatchSyncOnWorkerQueue(
            [&] { manager_->taskManagerDidUpsertPendingSnapshots(*taskManager_, {snapshot}); });
        EXPECT_TRUE(clock_.runUntil([&] { return config.experiments()->hasNewSnapshot(); }, 10));
    }

    // Timed work in these tests runs only when runUntil or runUntilIdle drive this clock.
    dispatch::VirtualClock clock_{1000.0, fnd::Date::fromUnix(1'700'000'000.0)};
    std::string root_;
    // Records the monitor's log codes for the whole test; containsCode() checks them.
    VZAMonitorCapture capture_;
    std::shared_ptr<VZAETaskManager> taskManager_;
    std::shared_ptr<VZAEManager> manager_;
};

TEST_F(VZARemoteConfigExperimentsTest, RegistersItsFourIntegerDefaults) {
    auto config = makeConfig("measurement.upload.max_events_per_day", "5");
    ASSERT_TRUE(config->experiments());
    auto client = manager_->clientForSDKName("vez_uzizadirare");
    ASSERT_TRUE(client);
    for (const char* name : {"efficient_engagement_reporting_enabled", "random_generator_study_enabled",
                             "redundant_engagement_removal_enabled", "network_background_session_enabled"})
        EXPECT_EQ(fnd::Value(int64_t(0)), client->valueForFlag(name)) << name;
    EXPECT_EQ(80000, client->SDKProperty()->version());
    // Neither the default instance nor one created with a null configuration and no manager gets
    // an experiments object.
    EXPECT_FALSE(VZARemoteConfig::defaultInstance()->experiments());
    EXPECT_FALSE(VZARemoteConfig::create(kVZARemoteConfigExperimentsTestAppID, nullptr)->experiments());
}

TEST_F(VZARemoteConfigExperimentsTest, SwitchesTakeAFlagOnlyWhenASnapshotCarriesIt) {
    struct Case {
        const char* setting;
        const char* flag;
        // A pointer to member function, so one loop body checks all three switches.
        bool (VZARemoteConfig::*read)();
    };
    const Case cases[] = {
        {"measurement.collection.redundant_engagement_removal_enabled",
         "redundant_engagement_removal_enabled", &VZARemoteConfig::redundantEngagementRemovalEnabled},
        {"measurement.collection.efficient_engagement_reporting_enabled",
         "efficient_engagement_reporting_enabled", &VZARemoteConfig::efficientEngagementReportingEnabled},
        {"measurement.network.background_session_enabled", "network_background_session_enabled",
         &VZARemoteConfig::isNetworkBackgroundSessionEnabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        // Each case gets a new task manager and manager but keeps the sandbox, because root_ is
        // already set.
        SetUp();
        auto config = makeConfig(c.setting, "1");
        // The registered default 0 does not hide the setting.
        EXPECT_TRUE(((*config).*c.read)());
        // Snapshot 7 carries the flag as 0. While it is only pending, the switch still reads the
        // setting's "1"; after activation the flag's 0 wins.
        deliver(VZARemoteConfigExperimentsTestSnapshot(7, {{c.flag, 0}}), *config);
        EXPECT_TRUE(((*config).*c.read)());  // pending only
        ASSERT_TRUE(config->activateNewSnapshot());
        EXPECT_FALSE(((*config).*c.read)());
        // A launched experiment carries it once the activated one is gone.
        deliver(VZARemoteConfigExperimentsTestSnapshot(0, {{c.flag, 1}}), *config);
        // Activating the snapshot of experiment 0 replaces experiment 7, and its flag 1 turns the
        // switch back on.
        ASSERT_TRUE(config->activateNewSnapshot());
        EXPECT_TRUE(((*config).*c.read)());
    }
}

TEST_F(VZARemoteConfigExperimentsTest, ANoticeIsActivatedOnceAndTheStudySwitchFollows) {
    auto config = makeConfig("measurement.upload.max_events_per_day", "5");
    // Before any delivery there is no snapshot to activate, so this returns false.
    EXPECT_FALSE(config->activateNewSnapshot());
    EXPECT_FALSE(config->randomGeneratorStudyEnabled());
    EXPECT_FALSE(config->dynamicCustomPropertiesForSDKProperty());
    deliver(VZARemoteConfigExperimentsTestSnapshot(12, {{"random_generator_study_enabled", 1}}), *config);
    EXPECT_FALSE(config->randomGeneratorStudyEnabled());
    // A delivered notice is consumed by the first activation: the second call returns false.
    EXPECT_TRUE(config->activateNewSnapshot());
    EXPECT_FALSE(config->activateNewSnapshot());
    EXPECT_TRUE(config->randomGeneratorStudyEnabled());
    // After activation, experimentIDs() lists exactly the activated experiment, 12.
    EXPECT_EQ((std::vector<int64_t>{12}), config->experimentIDs());
    // The study's properties reach the request.
    auto properties = config->experiments()->dynamicCustomPropertiesForSDKProperty(
        *config->experiments()->client()->SDKProperty());
    ASSERT_TRUE(properties);
    EXPECT_EQ(32u, properties->at("random_uuid").size());
    EXPECT_EQ(32u, properties->at("random_security").size());

    // Reporting a fetch error from the experiments domain with code -2 must leave monitor code
    // 29025 in the capture.
    config->experiments()->clientDidReceiveFetchError(config->experiments()->client(),
                                                      fnd::Error(kVZAEExperimentErrorDomain, -2));
    EXPECT_TRUE(capture_.containsCode(29025));

    // An analytics reset drops the snapshots: the study ends with them.
    config->reset();
    // The reset's work runs on the manager's serial queue; draining it makes the following reads
    // see the dropped snapshots.
    manager_->dispatchSyncOnSerialQueue([] {});
    EXPECT_TRUE(config->experimentIDs().empty());
    EXPECT_FALSE(config->randomGeneratorStudyEnabled() && config->currentRandomGeneratorStudyEnabledFlag());
    EXPECT_FALSE(config->currentRandomGeneratorStudyEnabledFlag());
}

// Until a handler is set, taskManagerShouldFetchExperiments answers true. Afterwards it returns
// the handler's result, read again on each call, because the lambda captures `enabled` by
// reference.
TEST_F(VZARemoteConfigExperimentsTest, FetchesFollowTheControllersSwitch) {
    auto config = makeConfig("measurement.upload.max_events_per_day", "5");
    // Draining the serial queue lets the configuration's registration with the manager finish
    // before the first question.
    manager_->dispatchSyncOnSerialQueue([] {});
    EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
    bool enabled = false;
    config->experiments()->setShouldFetchHandler([&] { return enabled; });
    EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
    enabled = true;
    EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
}

}  // namespace
