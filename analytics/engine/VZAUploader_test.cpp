#include "analytics/engine/VZAUploader.h"

#include <gtest/gtest.h>

#include <tuple>

#include "analytics/engine/VZABundleBuilder.h"
#include "analytics/engine/VZAPipelineTestSupport.h"
#include "analytics/messages/VZAPBMeasurementBatch.h"
#include "tools/standin/StandinServer.h"

namespace {

using namespace vzapipelinetest;
namespace slot = VZAPBSlot::MeasurementBundle;

class VZAUploaderTest : public Fixture {
  protected:
    void SetUp() override {
        Fixture::SetUp();
        // Fields after the status are left empty or zero. Scripting the same route again replaces
        // the answer, as the 503 test does.
        server_.script("POST", "/a", {204, {}, "", 0, false, {}});
        network_ = makeNetwork(true);
    }
    void TearDown() override {
        // The uploader and builder go first, so a late network answer finds its weak pointer
        // expired. The server stops only after remaining work has run.
        uploader_.reset();
        builder_.reset();
        clock_.runUntilIdle();
        server_.stop();
        Fixture::TearDown();
    }
    // The settings pairs become one config that the builder and the uploader both read.
    void makeUploader(std::vector<std::pair<std::string, std::string>> settings = {}) {
        auto config = makeConfig(settings);
        builder_ = std::make_unique<VZABundleBuilder>(*database_, persisted_, VZAPipelineSettings(config));
        VZAUploadHooks hooks;
        hooks.bundleRawEvents = [this] { return builder_->bundleRawEvents(); };
        // Stands in for the identifier gating of the moment: analytics storage denied
        // removes the app instance ID and the vendor ID.
        hooks.gateBundleIdentifiers = [this](VZAPBMeasurementBundle& bundle) {
            if (!analyticsDenied_) return;
            NanoClearField(&bundle, slot::kAppInstanceId);
            NanoClearField(&bundle, slot::kVendorDeviceId);
        };
        uploader_ =
            VZAUploader::create(*database_, persisted_, VZAPipelineSettings(config), network_, scheduler_,
                                fnd::URL::parse(server_.url(standin::Server::Listener::Http, "/a")), hooks);
        // Making a bundle clears any suspension, matching the rule that a new bundle ends it.
        builder_->setGroupConsumedHandler([this] { uploader_->planner().setSuspendedUploadTimestamp(0); });
    }
    // Starts an upload and lets it finish (with any uploads a success starts).
    void upload(size_t expectedRequests) {
        onWorker([&] { uploader_->uploadData(); });
        // Waits until the request count is reached and no request is pending, within a limit of
        // 20. Chained uploads started by a success are counted in expectedRequests.
        EXPECT_TRUE(clock_.runUntil(
            [&] {
                return server_.requests().size() >= expectedRequests && !uploader_->isNetworkRequestPending();
            },
            20));
        // This lets the replanning that follows the last answer finish before the test inspects
        // state.
        clock_.runUntilIdle();
    }
    // Every batch the service received, decoded.
    std::vector<std::vector<std::unique_ptr<VZAPBMeasurementBundle>>> received() {
        std::vector<std::vector<std::unique_ptr<VZAPBMeasurementBundle>>> batches;
        // Each request must be a gzipped, form-encoded POST to /a whose body decodes as one batch.
        for (const auto& request : server_.requests()) {
            EXPECT_EQ("POST", request.method);
            EXPECT_EQ("/a", request.path);
            EXPECT_TRUE(request.gzipped);
            EXPECT_EQ("application/x-www-form-urlencoded", request.header("Content-Type"));
            auto batch = VZAPBMeasurementBatch::withBuffer(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(request.body.data()), request.body.size()));
            EXPECT_TRUE(batch);
            if (batch)
                batches.push_back(NanoGetMessageArray<VZAPBMeasurementBundle>(
                    batch.get(), VZAPBSlot::MeasurementBatch::kBundles));
        }
        return batches;
    }

    standin::Server server_;
    std::shared_ptr<VDUNetwork> network_;
    std::unique_ptr<VZABundleBuilder> builder_;
    std::shared_ptr<VZAUploader> uploader_;
    bool analyticsDenied_ = false;
};

TEST_F(VZAUploaderTest, EventsReachTheServiceStampedAndA204DeletesThem) {
    for (bool checksum : {false, true}) {
        SCOPED_TRACE(checksum ? "checksum" : "no checksum");
        ASSERT_TRUE(database_->reset(nullptr));
        server_.clearRequests();
        makeUploader({{"measurement.quality.checksum", checksum ? "1" : "0"}});
        // Three events in two stores should reach the service as two bundles in a single batch.
        store(makeMetadata(kAppID), {makeEvent("level_up", kHour), makeEvent("level_up", kHour + 1)});
        store(makeMetadata(kAppID), {makeEvent("level_up", kHour + 3600)});
        upload(1);
        auto batches = received();
        ASSERT_EQ(1u, batches.size());
        ASSERT_EQ(2u, batches[0].size());
        // The stamp must equal the test clock in milliseconds at the time the upload ran.
        const int64_t uploadMillis = int64_t(VZADatabase::now() * 1000);
        for (const auto& bundle : batches[0]) {
            EXPECT_EQ(80000, NanoGetInt64(bundle.get(), slot::kUploadingZavVersion));
            EXPECT_EQ(uploadMillis, NanoGetInt64(bundle.get(), slot::kUploadTimestampMillis));
            EXPECT_EQ(checksum, NanoHasField(bundle.get(), slot::kChecksum));
            if (checksum) {
                // The checksum is checked by clearing its field on a copy and hashing the
                // re-encoded copy.
                VZAPBMeasurementBundle cleared(*bundle);
                NanoClearField(&cleared, slot::kChecksum);
                EXPECT_EQ(VZA64LSBMD5(*cleared.protoBuffer()), NanoGetInt64(bundle.get(), slot::kChecksum));
            }
        }
        // The raw events were bundled and the bundles deleted after the 204, so both tables end
        // empty.
        EXPECT_TRUE(*database_->isQueuedBundleTableEmpty(nullptr));
        EXPECT_TRUE(*database_->isRawEventsTableEmpty(nullptr));
        EXPECT_EQ(VZADatabase::now(), persisted_->lastSuccessfulUploadTimestamp());
        EXPECT_EQ(0, persisted_->lastFailedUploadTimestamp());
        EXPECT_TRUE(capture_.containsCode(23044));
    }
}

TEST_F(VZAUploaderTest, ABatchNeverMixesAppIDsOrAdvertisingIDs) {
    makeUploader();
    store(makeMetadata(kAppID, {}, "AD-1"), {makeEvent("a", kHour)});
    store(makeMetadata(kAppID, {}, "AD-1"), {makeEvent("b", kHour + 3600)});
    store(makeMetadata(kAppID, {}, "AD-2"), {makeEvent("c", kHour + 7200)});
    store(makeMetadata("1:999:ios:other"), {makeEvent("d", kHour + 7300)});
    // Each following batch goes only after the previous success, so the test waits for all three
    // requests in one call.
    upload(3);
    auto batches = received();
    ASSERT_EQ(3u, batches.size()) << "each following batch is sent after the success of the one before";
    const std::vector<size_t> sizes{2, 1, 1};
    for (size_t i = 0; i < batches.size(); ++i) {
        ASSERT_EQ(sizes[i], batches[i].size()) << i;
        for (const auto& bundle : batches[i]) {
            EXPECT_EQ(NanoGetString(batches[i][0].get(), slot::kAppId),
                      NanoGetString(bundle.get(), slot::kAppId));
            EXPECT_EQ(NanoGetString(batches[i][0].get(), slot::kResettableDeviceId),
                      NanoGetString(bundle.get(), slot::kResettableDeviceId));
        }
    }
    // AD-1's two bundles form batch 0. AD-2 starts batch 1, and the other app, stored last, ends
    // up alone in batch 2.
    EXPECT_EQ("AD-2", NanoGetString(batches[1][0].get(), slot::kResettableDeviceId));
    EXPECT_EQ("1:999:ios:other", NanoGetString(batches[2][0].get(), slot::kAppId));
    EXPECT_TRUE(*database_->isQueuedBundleTableEmpty(nullptr));
}

TEST_F(VZAUploaderTest, DeniedAnalyticsStorageStripsTheInstanceAndVendorIDsAtUpload) {
    makeUploader();
    store(makeMetadata(kAppID, {}, "", "VENDOR-1", "INSTANCE-1"), {makeEvent("a", kHour)});
    // The bundle is made and checked before the denial, to show the stored copy still carries the
    // instance ID.
    ASSERT_TRUE(onWorker([&] { return builder_->bundleRawEvents(); }));
    auto stored = database_->queryBundles(10, 1'000'000, nullptr);
    ASSERT_EQ(1u, stored->size());
    EXPECT_EQ("INSTANCE-1", NanoGetString(stored->front().first.get(), slot::kAppInstanceId));

    // The denial takes effect only through the upload hook; the stored bundle is not rewritten.
    analyticsDenied_ = true;
    upload(1);
    auto batches = received();
    ASSERT_EQ(1u, batches.size());
    EXPECT_FALSE(NanoHasField(batches[0][0].get(), slot::kAppInstanceId));
    EXPECT_FALSE(NanoHasField(batches[0][0].get(), slot::kVendorDeviceId));
}

TEST_F(VZAUploaderTest, WithoutNetworkNothingIsSentUntilReachabilityReturns) {
    makeUploader();
    setConnected(*network_, false);
    store(makeMetadata(kAppID), {makeEvent("a", VZADatabase::now())});
    // The uploader logs the refused upload and the planner logs the missing network; two hours
    // then pass with no request.
    onWorker([&] { uploader_->uploadData(); });
    EXPECT_TRUE(capture_.containsCode(23035));
    EXPECT_TRUE(capture_.containsCode(23026));
    clock_.advance(7200);
    EXPECT_TRUE(server_.requests().empty());

    setConnected(*network_, true);
    // Reconnection alone must lead to exactly one request within a limit of 60, with no explicit
    // upload call.
    EXPECT_TRUE(clock_.runUntil(
        [&] { return server_.requests().size() == 1 && !uploader_->isNetworkRequestPending(); }, 60));
    clock_.runUntilIdle();
    EXPECT_EQ(1u, received().size());
    EXPECT_TRUE(*database_->isQueuedBundleTableEmpty(nullptr));
}

TEST_F(VZAUploaderTest, FailuresKeepTheBundlesAndA503BacksOff) {
    makeUploader();
    server_.script("POST", "/a", {503, {}, "busy", 0, false, {}});
    store(makeMetadata(kAppID), {makeEvent("a", VZADatabase::now())});
    const double sentAt = VZADatabase::now();
    upload(1);
    EXPECT_TRUE(capture_.containsCode(23043));
    auto queuedBundles = queued();
    ASSERT_EQ(1u, queuedBundles.size());
    // The failure keeps the bundle and raises its retry count from 0 to 1.
    EXPECT_EQ(1, NanoGetInt32(queuedBundles[0].first.get(), slot::kRetryCount));
    EXPECT_EQ(sentAt, persisted_->lastFailedUploadTimestamp());
    EXPECT_EQ(sentAt, persisted_->lastBackoffTimestamp());
    auto alarm = uploader_->planner().alarm().scheduledTimestamp();
    ASSERT_TRUE(alarm);
    // The 503 holds the next upload for 43200 s after the post, and nothing stays recorded as in
    // flight.
    EXPECT_DOUBLE_EQ(sentAt + 43200, alarm->unixSeconds());
    EXPECT_FALSE(uploader_->uploadingBundleIDs());
}

TEST_F(VZAUploaderTest, ASuccessWhoseBundlesCannotBeDeletedSuspendsUploadsForAnHour) {
    makeUploader();
    store(makeMetadata(kAppID), {makeEvent("a", VZADatabase::now())});
    ASSERT_TRUE(onWorker([&] { return builder_->bundleRawEvents(); }));
    // The trigger aborts every delete on the queue table, so the 204 answer is received but its
    // deletion fails.
    ASSERT_TRUE(database_->store()->executeSQL(
        "CREATE TRIGGER keep_queue BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); END", nullptr));
    upload(1);
    EXPECT_TRUE(capture_.containsCode(23045));
    EXPECT_GT(uploader_->planner().suspendedUploadTimestamp(), 0);

    capture_.clear();
    clock_.advance(3599);
    // At 3599 s of uptime the attempt goes to the planner, which still holds it, so only the first
    // request exists.
    onWorker([&] { uploader_->uploadData(); });
    EXPECT_TRUE(capture_.containsCode(23023));
    EXPECT_EQ(1u, server_.requests().size()) << "the same bundles are not sent again";

    ASSERT_TRUE(database_->store()->executeSQL("DROP TRIGGER keep_queue", nullptr));
    // Dropping the trigger and stepping past 3600 s ends the suspension. upload(2) counts the
    // first request too, so it waits for one new request.
    clock_.advance(2);
    upload(2);
    EXPECT_EQ(2u, server_.requests().size());
    EXPECT_TRUE(*database_->isQueuedBundleTableEmpty(nullptr));
}

TEST_F(VZAUploaderTest, TheCompatibilityFilterKeepsTheLeadingRunOfOneAppAndDevice) {
    makeUploader();
    auto pair = [](const std::string& app, const std::string& ad, const std::string& vendor, int64_t row) {
        return VZAQueuedBundle(std::make_unique<VZAPBMeasurementBundle>(makeMetadata(app, {}, ad, vendor)),
                               row);
    };
    struct Case {
        const char* what;
        std::string ad, vendor;
        std::vector<std::tuple<std::string, std::string, std::string>> bundles;
        size_t kept;
    };
    const Case cases[] = {
        {"both identifiers given", "A", "V", {{kAppID, "A", ""}}, 0},
        {"another app ends the run",
         "A",
         "",
         {{kAppID, "A", ""}, {"1:2:ios:x", "A", ""}, {kAppID, "A", ""}},
         1},
        {"another advertising ID ends it",
         "A",
         "",
         {{kAppID, "A", ""}, {kAppID, "", ""}, {kAppID, "B", ""}},
         2},
        {"vendor IDs", "", "V", {{kAppID, "", "V"}, {kAppID, "", ""}, {kAppID, "", "W"}}, 2},
        {"no identifier", "", "", {{kAppID, "", ""}, {kAppID, "", ""}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VZAQueuedBundle> bundles;
        int64_t row = 0;
        for (const auto& [app, ad, vendor] : c.bundles) bundles.push_back(pair(app, ad, vendor, ++row));
        EXPECT_EQ(
            c.kept,
            uploader_->filteredBundlesWithCompatibleAppID(kAppID, c.ad, c.vendor, std::move(bundles)).size());
    }
    // Only the first case, which gives both identifiers, logs the refusal.
    EXPECT_TRUE(capture_.containsCode(23042));
}

}  // namespace
