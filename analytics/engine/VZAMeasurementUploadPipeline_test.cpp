#include "analytics/engine/VZAMeasurementUploadPipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "analytics/engine/VZAMeasurementAttribution.h"
#include "analytics/engine/VZAStandInMeasurementTest.h"
#include "analytics/engine/VZAUploader.h"
#include "platform/dispatch/BackgroundTasks.h"
#include "platform/net/Reachability.h"

namespace {

class VZAMeasurementUploadPipelineTest : public VZAStandInMeasurementTest {
  protected:
    // The controller with its production services, its network aimed at the stand-in.
    VZAMeasurement& startWired() {
        auto c = collaborators();
        network_ = VDUNetwork::initWithReachabilityHost("127.0.0.1");
        network_->reachability()->stop();
        network_->reachability()->reachabilityFlagsChanged(uint32_t(net::ReachabilityReachable));
        c.network = network_;
        pipeline_ = std::make_shared<VZAMeasurementUploadPipeline>();
        c.uploadPlanner = pipeline_;
        attributionServices_ = VZAMeasurementAttribution::create(pipeline_);
        c.attributionServices = attributionServices_;
        auto& m = start(std::move(c));
        quiesce();
        return m;
    }
    // Waits (bounded) until the start-up's configuration fetch and the upload it begins
    // are answered.
    void quiesce() {
        EXPECT_TRUE(clock_.runUntil(
            [&] {
                bool fetched = false;
                for (const auto& r : service_.requests()) fetched |= r.path.rfind("/config/", 0) == 0;
                return fetched && !measurement_->isNetworkRequestPending() &&
                       !network_->hasUploadInProgress();
            },
            20));
        settle();
    }
    bool storeIsEmpty() {
        bool empty = false;
        onWorker([&](VZAMeasurement& measurement) { empty = !measurement.hasDataToUpload(); });
        return empty;
    }
    std::vector<std::string> uploadedEventNames() {
        std::vector<std::string> names;
        for (const auto& upload : service_.uploads())
            for (const auto& bundle : upload.bundles)
                names.insert(names.end(), bundle.eventNames.begin(), bundle.eventNames.end());
        return names;
    }
    std::string debugText() {
        std::string text;
        for (const auto& r : service_.requests())
            text += r.method + " " + r.path + " " + std::to_string(r.status) + "\n";
        for (auto code : capture_.codes()) text += std::to_string(code) + " ";
        return text;
    }
    VZAMonitorCapture capture_;
    size_t uploadCount() { return service_.uploads().size(); }

    std::shared_ptr<VDUNetwork> network_;
    std::shared_ptr<VZAMeasurementUploadPipeline> pipeline_;
    std::shared_ptr<VZAMeasurementAttribution> attributionServices_;
};

TEST_F(VZAMeasurementUploadPipelineTest, AnEventLoggedThroughTheControllerIsBundledAndUploaded) {
    auto& m = startWired();
    ASSERT_TRUE(m.didInitializeComponents());
    logPublic("level_up", VZAParameters::fromDictionary(fnd::Dictionary{{"level", fnd::Value(int64_t(3))}}));
    settle();
    onWorker([](VZAMeasurement& measurement) { measurement.uploadData(); });
    ASSERT_TRUE(clock_.runUntil(
        [&] {
            auto names = uploadedEventNames();
            return std::find(names.begin(), names.end(), "level_up") != names.end();
        },
        20))
        << debugText();
    settle();
    const auto uploads = service_.uploads();
    ASSERT_FALSE(uploads.empty());
    const auto& bundle = uploads.back().bundles.front();
    EXPECT_EQ(204, uploads.back().status);
    EXPECT_EQ(VZAUploader::libraryVersion(), bundle.uploadingZavVersion.value_or(0));
    EXPECT_FALSE(bundle.appInstanceID.empty());
    // The first open went out with it, and a success deletes what was sent.
    auto names = uploadedEventNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "_f"), names.end());
    EXPECT_TRUE(clock_.runUntil([&] { return storeIsEmpty(); }, 60));
}

// The background task the controller holds while the app resigns (the upload it asks for
// then) ends with the upload cycle, whatever the answer: sent and accepted, refused, cut
// off, or nothing to send. It never waits for its expiry.
TEST_F(VZAMeasurementUploadPipelineTest, TheResignTaskEndsWithTheUploadCycleWhateverTheAnswer) {
    struct Case {
        const char* what;
        std::vector<analytics_service::Scripted> replies;
        bool logs;
    };
    const Case cases[] = {
        {"accepted", {}, true},
        {"refused", {analytics_service::Scripted{500, false}}, true},
        {"cut off", {analytics_service::Scripted{0, true}}, true},
        {"nothing to send", {}, false},
    };
    auto& m = startWired();
    auto& tasks = dispatch::BackgroundTasks::shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.replies.empty()) service_.script("/a", c.replies);
        if (c.logs) logPublic("level_up");
        settle();
        quiesce();
        // What the lifecycle reporter does when the app resigns: a task, then the upload.
        const auto task = tasks.begin("VZAAnalyticsMeasurementBackgroundTask");
        m.swapBackgroundTaskWithNewTaskID(task);
        onWorker([](VZAMeasurement& measurement) { measurement.uploadData(); });
        EXPECT_TRUE(clock_.runUntil([&] { return !tasks.isActive(task); }, 60)) << debugText();
        EXPECT_EQ(m.backgroundUpdateTask(), dispatch::BackgroundTasks::kInvalid);
        m.swapBackgroundTaskWithNewTaskID(dispatch::BackgroundTasks::kInvalid);
        quiesce();
    }
}

TEST_F(VZAMeasurementUploadPipelineTest, NothingIsSentWhileAConfigurationFetchIsInFlight) {
    auto& m = startWired();
    logPublic("level_up");
    settle();
    quiesce();
    const size_t before = uploadCount();
    m.setIsNetworkRequestPending(true);
    bool ready = true;
    onWorker([&](VZAMeasurement& measurement) {
        ready = measurement.collaborators().uploadPlanner->isNetworkReadyForRequest();
        measurement.uploadData();
    });
    EXPECT_FALSE(ready);
    EXPECT_EQ(before, uploadCount());
    m.setIsNetworkRequestPending(false);
    onWorker([](VZAMeasurement& measurement) { measurement.uploadDataOrRegisterAlarm(); });
    EXPECT_TRUE(clock_.runUntil(
        [&] {
            auto names = uploadedEventNames();
            return std::find(names.begin(), names.end(), "level_up") != names.end();
        },
        20));
    settle();
}

TEST_F(VZAMeasurementUploadPipelineTest, AfterCollectionIsSwitchedOffTheArmedUploadSendsNothing) {
    auto& m = startWired();
    logPublic("level_up");
    settle();
    quiesce();
    const size_t before = uploadCount();
    auto names = rawEventNames();
    ASSERT_NE(std::find(names.begin(), names.end(), "level_up"), names.end()) << debugText();
    ASSERT_TRUE(m.alarm()->scheduledTimestamp()) << debugText();

    m.setEnabled(false);
    settle();
    EXPECT_FALSE(m.alarm()->scheduledTimestamp());
    // Far past the upload interval, and a change of network on the way.
    clock_.advance(m.remoteConfigInstance()->uploadingInterval() + 60);
    network_->reachability()->reachabilityFlagsChanged(uint32_t(net::ReachabilityReachable));
    clock_.advance(2 * 86400);
    settle();
    EXPECT_FALSE(network_->hasUploadInProgress());
    EXPECT_EQ(before, uploadCount()) << debugText();
    EXPECT_FALSE(m.alarm()->scheduledTimestamp());
    names = rawEventNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "level_up"), names.end());
}

TEST_F(VZAMeasurementUploadPipelineTest, AConversionCountsOnceAgainstTheDailyLimit) {
    auto& m = startWired();
    auto conversions = [&] {
        int64_t count = -1;
        onWorker([&](VZAMeasurement& w) {
            if (auto counts = w.database()->eventCounters().dailyCounts(nullptr))
                count = counts->conversionsCount();
        });
        return count;
    };
    const int64_t before = conversions();
    logPublic("purchase");
    settle();
    // Written: a conversion, not yet counted.
    EXPECT_EQ(before, conversions());
    bool bundled = false;
    onWorker([&](VZAMeasurement& w) {
        while (w.bundleRawEvents()) bundled = true;
    });
    EXPECT_TRUE(bundled);
    // Bundled: counted once.
    EXPECT_EQ(before + 1, conversions());
    (void)m;
}

TEST_F(VZAMeasurementUploadPipelineTest, ACampaignOpenedThroughTheServicesReachesTheListenersAndTheStore) {
    startWired();
    onWorker([&](VZAMeasurement&) {
        attributionServices_->handleOpenURLOnWorkerQueue("larkspan://open?utm_source=news&utm_medium=mail",
                                                         std::nullopt, dispatch::Clock::date().unixSeconds(),
                                                         {});
    });
    settle();
    auto heard = listened();
    EXPECT_NE(std::find(heard.begin(), heard.end(), "_cmp"), heard.end());
    // Stored, or already sent by an upload the start-up's configuration fetch began.
    auto names = rawEventNames();
    for (const auto& name : uploadedEventNames()) names.push_back(name);
    EXPECT_NE(std::find(names.begin(), names.end(), "_cmp"), names.end());
}

}  // namespace
