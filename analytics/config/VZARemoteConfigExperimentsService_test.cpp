// The experiments client end to end: the remote configuration registers with a manager
// whose task manager talks to the analytics services stand-in; the upload cycle activates
// what was fetched, and bundling and upload show its effects.
#include <gtest/gtest.h>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/config/VZARemoteConfigExperiments.h"
#include "analytics/engine/VZABundleBuilder.h"
#include "analytics/engine/VZAPipelineTestSupport.h"
#include "analytics/engine/VZAUploader.h"
#include "analytics/experiments/VZAEExperimentRequestBuilder.h"
#include "analytics/experiments/VZAEManager.h"
#include "analytics/experiments/VZAETaskManager.h"
#include "analytics/messages/VZAPBClientProperty.h"
#include "tools/analytics-service/AnalyticsService.h"

namespace {

using namespace vzapipelinetest;

// The measurement library's client property of a request (other tests of the process may
// have registered more SDKs with the shared request builder).
std::unique_ptr<VZAPBClientProperty> VZARemoteConfigExperimentsServiceClient(
    const VZAPBExperimentRequest& request) {
    // Several SDKs may share one request, so every client property is scanned for this library's
    // name; null if none.
    for (auto& client :
         NanoGetMessageArray<VZAPBClientProperty>(&request, VZAPBSlot::ExperimentRequest::kClientProperties))
        if (NanoGetString(client.get(), VZAPBSlot::ClientProperty::kName) == "vez_uzizadirare")
            return std::move(client);
    return nullptr;
}

class VZARemoteConfigExperimentsServiceTest : public Fixture {
  protected:
    void SetUp() override {
        Fixture::SetUp();
        std::string problem;
        // The service serves one snapshot for this library's SDK, with experiment 4 and an integer
        // flag of 1. It also serves a status line naming another SDK, which the later check on log
        // code 29025 relies on.
        auto served = analytics_service::experimentsFromText(
            "snapshot vez_uzizadirare\nexperiment 4\nflag redundant_engagement_removal_enabled int 1\n"
            "status other_sdk 2\n",
            &problem);
        ASSERT_TRUE(served) << problem;
        service_.serveExperiments(*served);
        // A fixed app instance ID makes the diversion ID predictable: the MD5 of
        // "app-instance-1-vez_uzizadirare", as checked after the first fetch.
        VZAEExperimentRequestBuilder::sharedInstance().setAppInstanceIDSource(
            [] { return std::optional<std::string>("app-instance-1"); });
        network_ = makeNetwork(true);
        taskManager_ = VZAETaskManager::create(
            dispatch::Queue::serial("VZARemoteConfigExperimentsServiceTest.worker"), network_,
            std::make_shared<VZAUserDefaults>(VZAETaskManager::kSuiteName), root_ + "/experiments.sql",
            VZADatabase::now(), fnd::URL::parse(service_.baseURL() + "/sdk-exp"));
        manager_ = VZAEManager::create(taskManager_);
        // Only the app ID is set. Because it matches, create() applies this configuration, and the
        // instance gets an experiments client from manager_.
        VZAPBMeasurementConfig measurementConfig;
        NanoSetString(&measurementConfig, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value(kAppID));
        config_ = VZARemoteConfig::create(kAppID, &measurementConfig, manager_);
        ASSERT_TRUE(config_ && config_->experiments());
        // The task manager is started only after the client has registered, so the first request
        // already carries this library's property.
        taskManager_->startTaskManager();
        clock_.runUntilIdle();
    }
    void TearDown() override {
        // Uploader and builder are released first because their hooks hold config_. The config_
        // goes before the manager it is registered with, and pending tasks are drained before the
        // service stops.
        uploader_.reset();
        builder_.reset();
        config_.reset();
        manager_.reset();
        taskManager_.reset();
        clock_.runUntilIdle();
        service_.stop();
        VZAEExperimentRequestBuilder::sharedInstance().setAppInstanceIDSource({});
        Fixture::TearDown();
    }
    void makePipeline() {
        VZABundleHooks bundleHooks;
        // The hooks capture the shared_ptr by value, so they keep the configuration alive as long
        // as the pipeline does.
        bundleHooks.experimentIDs = [config = config_] { return config->experimentIDs(); };
        builder_ = std::make_unique<VZABundleBuilder>(*database_, persisted_, VZAPipelineSettings(config_),
                                                      bundleHooks);
        VZAUploadHooks hooks;
        hooks.bundleRawEvents = [this] { return builder_->bundleRawEvents(); };
        // The upload cycle calls this when it finds nothing to send. That is how the test
        // activates the fetched snapshot without touching the experiments client directly.
        hooks.schedule.activateNewSnapshot = [config = config_] { config->activateNewSnapshot(); };
        uploader_ = VZAUploader::create(*database_, persisted_, VZAPipelineSettings(config_), network_,
                                        scheduler_, fnd::URL::parse(service_.baseURL() + "/a"), hooks);
    }

    analytics_service::Service service_;
    std::shared_ptr<VDUNetwork> network_;
    std::shared_ptr<VZAETaskManager> taskManager_;
    std::shared_ptr<VZAEManager> manager_;
    std::shared_ptr<VZARemoteConfig> config_;
    std::unique_ptr<VZABundleBuilder> builder_;
    std::shared_ptr<VZAUploader> uploader_;
};

TEST_F(VZARemoteConfigExperimentsServiceTest, AFetchedFlagIsActivatedByTheUploadCycleAndReachesBundles) {
    // The first fetch, 10 seconds after start; the notice comes on the main queue.
    clock_.advance(10);
    // The notice arrives asynchronously, so the clock is run until the flag is set, with a limit
    // of 60 seconds.
    ASSERT_TRUE(clock_.runUntil([&] { return config_->experiments()->hasNewSnapshot(); }, 60));
    auto requests = service_.experimentRequests();
    ASSERT_EQ(1u, requests.size());
    auto client = VZARemoteConfigExperimentsServiceClient(requests[0]);
    ASSERT_TRUE(client);
    EXPECT_EQ(VZAMD5String("app-instance-1-vez_uzizadirare"),
              NanoGetString(client.get(), VZAPBSlot::ClientProperty::kDiversionId));
    EXPECT_FALSE(capture_.containsCode(29025)) << "the per-SDK error of another SDK is not ours";

    // Nothing is active until the upload cycle finds nothing to send.
    EXPECT_FALSE(config_->redundantEngagementRemovalEnabled());
    makePipeline();
    // With nothing stored yet, updateSchedule() reaches the activation hook. This consumes the
    // notice and turns on the switch carried by the snapshot.
    onWorker([&] { uploader_->updateSchedule(); });
    EXPECT_FALSE(config_->experiments()->hasNewSnapshot());
    EXPECT_TRUE(config_->redundantEngagementRemovalEnabled());
    EXPECT_EQ((std::vector<int64_t>{4}), config_->experimentIDs());

    // Bundling drops the repeated engagement; the bundle carries the experiment.
    VZAParameters engaged;
    engaged.set("_et", VZAValue(int64_t(300)));
    VZAParameters repeated = engaged;
    repeated.set("_fr", VZAValue(int64_t(1)));
    // Three events are stored: level_up and two engagements of 300 ms, the second marked with _fr
    // 1. Once the flag is on, bundling keeps only level_up and the first _e.
    store(makeMetadata(kAppID), {makeEvent("level_up", kHour), makeEvent("_e", kHour + 1, engaged),
                                 makeEvent("_e", kHour + 2, repeated)});
    onWorker([&] { uploader_->uploadData(); });
    ASSERT_TRUE(clock_.runUntil(
        [&] { return !service_.uploads().empty() && !uploader_->isNetworkRequestPending(); }, 60));
    auto uploads = service_.uploads();
    ASSERT_EQ(1u, uploads[0].decoded.size());
    EXPECT_EQ((std::vector<std::string>{"level_up", "_e"}), uploads[0].bundles[0].eventNames);
    auto ids = NanoGetArray(&uploads[0].decoded[0], VZAPBSlot::MeasurementBundle::kExperimentIds);
    ASSERT_TRUE(ids && ids->size() == 1);
    // Experiment 4 from the activated snapshot reaches the bundle through the experimentIDs hook.
    EXPECT_EQ(4, std::get<fnd::Value>((*ids)[0]).integerValue());

    // An analytics reset fetches again at once, with the identity of the moment.
    VZAEExperimentRequestBuilder::sharedInstance().setAppInstanceIDSource(
        [] { return std::optional<std::string>("app-instance-2"); });
    // reset() resets the manager. The next request then uses the new app instance ID, so its
    // diversion ID is the MD5 of "app-instance-2-vez_uzizadirare".
    config_->reset();
    clock_.runUntilIdle();
    clock_.advance(0.01);
    ASSERT_TRUE(clock_.runUntil([&] { return service_.experimentRequests().size() == 2; }, 60));
    auto again = VZARemoteConfigExperimentsServiceClient(service_.experimentRequests()[1]);
    ASSERT_TRUE(again);
    EXPECT_EQ(VZAMD5String("app-instance-2-vez_uzizadirare"),
              NanoGetString(again.get(), VZAPBSlot::ClientProperty::kDiversionId));
    // After the reset no snapshot is activated, so no experiment IDs are left.
    EXPECT_TRUE(config_->experimentIDs().empty());
}

}  // namespace
