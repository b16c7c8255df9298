#include "analytics/engine/VZAMeasurementUploadPipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "analytics/engine/VZAAppNotifications.h"
#include "analytics/engine/VZAMeasurementAttribution.h"
#include "analytics/engine/VZAStandInMeasurementTest.h"
#include "analytics/engine/VZAUploader.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEventConfig.h"
#include "analytics/messages/VZAPBSetting.h"
#include "platform/dispatch/BackgroundTasks.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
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
    size_t configFetches() {
        size_t count = 0;
        for (const auto& r : service_.requests()) count += r.path.rfind("/config/", 0) == 0;
        return count;
    }
    // The app's options file names the controller's app ID, which a configuration must
    // carry to be taken.
    void writeAppOptions() {
        const std::string bundle = root_ + "/bundle";
        ASSERT_TRUE(fnd::FileManager::defaultManager().createDirectory(bundle).ok());
        auto options =
            fnd::plist::serialize(fnd::Value(fnd::Dictionary{{"VODADE_APP_ID", kVZAMeasurementTestAppID}}),
                                  fnd::plist::Format::Xml);
        ASSERT_TRUE(options);
        ASSERT_TRUE(fnd::FileManager::defaultManager()
                        .writeFile(bundle + "/ZodudaDoverer-Info.plist", *options)
                        .ok());
        fnd::Bundle::setMainResourcePath(bundle);
    }
    void TearDown() override {
        VZAStandInMeasurementTest::TearDown();
        fnd::Bundle::setMainResourcePath("");
    }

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

// A batch as large as the uploader makes (many events with long values, tens of kilobytes
// once inflated) is taken whole by the service and deleted once accepted.
TEST_F(VZAMeasurementUploadPipelineTest, ALargeBatchIsAcceptedWhole) {
    auto& m = startWired();
    const std::string text(90, 'x');
    for (int i = 0; i < 150; ++i)
        logPublic(
            "practice_" + std::to_string(i % 10),
            VZAParameters::fromDictionary(fnd::Dictionary{{"note", fnd::Value(text + std::to_string(i))}}));
    settle();
    const size_t before = uploadCount();
    onWorker([](VZAMeasurement& w) { w.uploadData(); });
    ASSERT_TRUE(
        clock_.runUntil([&] { return uploadCount() > before && !network_->hasUploadInProgress(); }, 20))
        << debugText();
    settle();
    const auto upload = service_.uploads().back();
    EXPECT_EQ(204, upload.status) << upload.problem;
    size_t events = 0;
    for (const auto& bundle : upload.bundles) events += bundle.eventNames.size();
    EXPECT_GE(events, 150u);
    size_t inflated = 0;
    for (const auto& bundle : upload.decoded) inflated += bundle.protoBuffer().value_or(fnd::Data{}).size();
    EXPECT_GT(inflated, size_t(8192));
    (void)m;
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

// The user switches collection off while an upload is out. Whatever the answer (accepted,
// or a 503 that asks for a back-off), that upload is the last thing that leaves: its answer
// starts no next upload and arms no alarm, for days and across a change of network. What
// was stored stays stored (a refused batch keeps its retry), and switching on again plans
// the upload at once and sends what waited, a refused batch included.
class VZAMeasurementUploadPipelineOptOutTest : public VZAMeasurementUploadPipelineTest,
                                               public ::testing::WithParamInterface<int> {
  protected:
    // The event names in the bundle queue, oldest first.
    std::vector<std::string> queuedBundleEventNames() {
        std::vector<std::string> names;
        onWorker([&](VZAMeasurement& m) {
            auto bundles = m.database()->queryBundles(1000, int64_t(1) << 30, nullptr);
            if (!bundles) return;
            for (const auto& [bundle, rowID] : *bundles) {
                auto summary = analytics_service::Service::summarize(*bundle);
                names.insert(names.end(), summary.eventNames.begin(), summary.eventNames.end());
            }
        });
        return names;
    }
    // The batches posted to the stand-in, whatever it answered.
    size_t posts() {
        size_t count = 0;
        for (const auto& r : service_.requests()) count += r.method == "POST" && r.path == "/a";
        return count;
    }
    static bool VZAMeasurementUploadPipelineOptOutHas(const std::vector<std::string>& names,
                                                      const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

TEST_P(VZAMeasurementUploadPipelineOptOutTest, AnUploadInFlightAtTheOptOutIsTheLastThatLeaves) {
    const int answer = GetParam();
    auto& m = startWired();
    logPublic("in_flight");
    settle();
    ASSERT_TRUE(VZAMeasurementUploadPipelineOptOutHas(rawEventNames(), "in_flight")) << debugText();
    if (answer != 204) service_.script("/a", {analytics_service::Scripted{answer, false}});
    const size_t before = posts();

    // One turn of the worker queue: the upload goes out, one more event is stored, and the
    // user switches off, all before the answer can be handled.
    onWorker([](VZAMeasurement& w) {
        w.uploadData();
        ASSERT_TRUE(w.network()->hasUploadInProgress());
        auto event = VZAEvent::make("app", true, "stored_before_opt_out",
                                    dispatch::Clock::date().unixSeconds(), 0, {});
        ASSERT_TRUE(event);
        w.handleEventOnWorkerQueue(*event);
        w.setEnabledOnWorkerQueue(false);
    });
    ASSERT_TRUE(
        clock_.runUntil([&] { return posts() == before + 1 && !network_->hasUploadInProgress(); }, 20))
        << debugText();
    settle();
    EXPECT_TRUE(capture_.containsCode(23013));
    EXPECT_TRUE(capture_.containsCode(answer == 204 ? 23044 : 23043));
    EXPECT_FALSE(m.alarm()->scheduledTimestamp()) << debugText();
    const size_t requests = service_.requests().size();

    // Three days, a change of network on the way: nothing is sent, nothing is armed.
    for (int day = 0; day < 3; ++day) {
        clock_.advance(86400);
        network_->reachability()->reachabilityFlagsChanged(uint32_t(net::ReachabilityReachable));
        settle();
        EXPECT_FALSE(m.alarm()->scheduledTimestamp()) << "day " << day;
    }
    EXPECT_FALSE(network_->hasUploadInProgress());
    EXPECT_EQ(requests, service_.requests().size()) << debugText();
    // Kept: the event stored before the switch, and a refused batch with its retry counted.
    auto stored = rawEventNames();
    for (const auto& name : queuedBundleEventNames()) stored.push_back(name);
    EXPECT_TRUE(VZAMeasurementUploadPipelineOptOutHas(stored, "stored_before_opt_out"));
    EXPECT_EQ(answer != 204, VZAMeasurementUploadPipelineOptOutHas(stored, "in_flight"));

    // On again: the start plans the upload at once (its time is long past), and what waited
    // goes out, after the configuration that has gone stale meanwhile is asked for.
    VZAMonitorCapture resumed;
    m.setEnabled(true);
    settle();
    EXPECT_TRUE(m.isEnabled());
    EXPECT_TRUE(resumed.containsCode(23028)) << debugText();
    ASSERT_TRUE(clock_.runUntil(
        [&] {
            return VZAMeasurementUploadPipelineOptOutHas(uploadedEventNames(), "stored_before_opt_out") &&
                   !network_->hasUploadInProgress();
        },
        20))
        << debugText();
    settle();
    // Each went out once (the stand-in decodes only what it accepts).
    const auto names = uploadedEventNames();
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "in_flight"));
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "stored_before_opt_out"));
    EXPECT_TRUE(clock_.runUntil([&] { return storeIsEmpty(); }, 20));
}

INSTANTIATE_TEST_SUITE_P(Answers, VZAMeasurementUploadPipelineOptOutTest, ::testing::Values(204, 503));

// Becoming active asks for the configuration again once the one in force is a week old,
// when internal events are kept from upload by it (so a stale one costs data); never while
// a request of the controller's is out (23143), and never for a recent one.
TEST_F(VZAMeasurementUploadPipelineTest, BecomingActiveFetchesAConfigurationThatIsAWeekOld) {
    // An app whose options file names the controller's app ID, which a configuration must
    // carry to be taken.
    const std::string bundle = root_ + "/bundle";
    ASSERT_TRUE(fnd::FileManager::defaultManager().createDirectory(bundle).ok());
    auto options = fnd::plist::serialize(
        fnd::Value(fnd::Dictionary{{"VODADE_APP_ID", kVZAMeasurementTestAppID}}), fnd::plist::Format::Xml);
    ASSERT_TRUE(options);
    ASSERT_TRUE(
        fnd::FileManager::defaultManager().writeFile(bundle + "/ZodudaDoverer-Info.plist", *options).ok());
    fnd::Bundle::setMainResourcePath(bundle);
    struct Restore {
        ~Restore() { fnd::Bundle::setMainResourcePath(""); }
    } restore;
    auto& m = startWired();
    auto fetches = [&] {
        size_t count = 0;
        for (const auto& r : service_.requests()) count += r.path.rfind("/config/", 0) == 0;
        return count;
    };
    // The app's configuration, fetched now, keeps internal events from upload.
    std::string problem;
    auto served = analytics_service::configFromText(std::string("app_id ") + kVZAMeasurementTestAppID +
                                                        "\nsetting measurement.upload.blacklist_internal 1\n",
                                                    &problem);
    ASSERT_TRUE(served) << problem;
    service_.serveConfig(served);
    const size_t initial = fetches();
    onWorker([&](VZAMeasurement&) { attributionServices_->fetchRemoteConfig(); });
    ASSERT_TRUE(clock_.runUntil([&] { return fetches() > initial && !m.isNetworkRequestPending(); }, 20));
    settle();
    ASSERT_TRUE(VZAMeasurement::remoteConfig()->blacklistInternal()) << debugText();
    struct Case {
        const char* what;
        double age;
        bool pending;
        bool fetches;
    };
    const Case cases[] = {
        {"a day old", 86400, false, false},
        {"a week old, a request out", 7 * 86400, true, false},
        {"a week old", 7 * 86400, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock_.advance(c.age);
        settle();
        const size_t before = fetches();
        m.setIsNetworkRequestPending(c.pending);
        VZAMonitorCapture capture;
        fnd::NotificationCenter::defaultCenter().post(kVZAApplicationDidBecomeActiveNotification);
        settle();
        m.setIsNetworkRequestPending(false);
        if (c.fetches) {
            EXPECT_TRUE(
                clock_.runUntil([&] { return fetches() > before && !m.isNetworkRequestPending(); }, 20))
                << debugText();
        } else {
            EXPECT_EQ(before, fetches()) << debugText();
        }
        EXPECT_EQ(c.pending, capture.containsCode(23143));
        settle();
    }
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

// A well-formed configuration far larger than anything reads it (4,102 event entries,
// 20,000 settings without a reader, one setting given twice) is stored and used trimmed to
// what is read, and the next launch loads only that.
TEST_F(VZAMeasurementUploadPipelineTest, AConfigurationWithMoreEntriesThanAnyReaderUsesIsStoredTrimmed) {
    writeAppOptions();
    auto& m = startWired();
    std::string text = std::string("app_id ") + kVZAMeasurementTestAppID + "\n";
    text += "setting measurement.upload.interval 7200000\n";
    for (int i = 0; i < 20000; ++i) text += "setting measurement.unread." + std::to_string(i) + " 1\n";
    text += "setting measurement.upload.interval 10800000\n";
    text += "event first_open blacklisted=1\n";
    for (int i = 0; i < 4100; ++i) text += "event e" + std::to_string(i) + " custom_conversion=1\n";
    text += "event e1 custom_conversion=0\n";
    std::string problem;
    auto served = analytics_service::configFromText(text, &problem);
    ASSERT_TRUE(served) << problem;
    service_.serveConfig(served);
    const size_t initial = configFetches();
    onWorker([&](VZAMeasurement&) { attributionServices_->fetchRemoteConfig(); });
    ASSERT_TRUE(
        clock_.runUntil([&] { return configFetches() > initial && !m.isNetworkRequestPending(); }, 20));
    settle();
    EXPECT_TRUE(capture_.containsCode(29026)) << debugText();

    auto expectKept = [&](VZAMeasurement& controller) {
        auto config = VZAMeasurement::remoteConfig();
        EXPECT_EQ(config->uploadingInterval(), 10800);  // the later of the two
        EXPECT_TRUE(config->isEventBlacklisted("_f"));
        EXPECT_TRUE(config->isEventCustomConversion("e0"));
        EXPECT_FALSE(config->isEventCustomConversion("e1"));  // its later entry
        EXPECT_TRUE(config->isEventCustomConversion("e3998"));
        EXPECT_FALSE(config->eventConfigWithName("e3999"));  // past the 4,000th name
        std::unique_ptr<VZAPBMeasurementConfig> stored;
        controller.scheduleOnWorkerQueue("test", [&](VZAMeasurement& w) {
            stored = w.database()->measurementConfig().queryMeasurementConfig(nullptr);
        });
        settle();
        ASSERT_TRUE(stored);
        EXPECT_EQ(
            NanoGetMessageArray<VZAPBEventConfig>(stored.get(), VZAPBSlot::MeasurementConfig::kEventConfig)
                .size(),
            4000u);
        auto settings =
            NanoGetMessageArray<VZAPBSetting>(stored.get(), VZAPBSlot::MeasurementConfig::kSettings);
        ASSERT_EQ(settings.size(), 1u);
        EXPECT_EQ(NanoGetString(settings[0].get(), VZAPBSlot::Setting::kValue), "10800000");
    };
    {
        SCOPED_TRACE("as fetched");
        expectKept(m);
    }

    // The next launch, with the service answering nothing new: the stored configuration is
    // already within bounds.
    service_.serveConfig(std::nullopt);
    measurement_.reset();
    settle();
    VZAMonitorCapture relaunch;
    auto& again = startWired();
    ASSERT_TRUE(again.didInitializeComponents());
    EXPECT_FALSE(relaunch.containsCode(29026));
    SCOPED_TRACE("next launch");
    expectKept(again);
}

}  // namespace
