/*
 * Tests the endpoints against an in-process analytics_service::Service. Each test points the
 * analytics environment variable at the service's base URL, posts through the VDUNetwork client to
 * uploadURL(), and checks the answered status and what the service decoded. The fixture gives each
 * test its own sandbox folder and virtual clock. TearDown unsets the variable, so a later test
 * resolves the default base unless it sets one.
 */
#include "analytics/config/VZAServiceEndpoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/messages/VZAPBEventParam.h"
#include "analytics/messages/VZAPBMeasurementBatch.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "analytics/messages/VZAPBUserAttribute.h"
#include "analytics/model/VZAStringAdditions.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/net/ServerTrust.h"
#include "ruzoduve/utilities/VDUNetwork.h"
#include "tools/analytics-service/AnalyticsService.h"

namespace {

using namespace VZAPBSlot;

// Builds one bundle with a single event, one parameter and one user property. The checksum is
// taken over the encoding before the checksum field is set, so with damage the stored value is one
// more than that sum and the service must report a mismatch.
VZAPBMeasurementBundle VZAServiceEndpointsTestBundle(const std::string& appID, bool checksum, bool damage) {
    VZAPBMeasurementBundle bundle;
    NanoSetString(&bundle, MeasurementBundle::kAppId, fnd::Value(appID));
    NanoSetString(&bundle, MeasurementBundle::kAppInstanceId, fnd::Value("0123456789ABCDEF0123456789ABCDEF"));
    NanoSetString(&bundle, MeasurementBundle::kResettableDeviceId, fnd::Value("AD-ID"));
    auto event = std::make_shared<VZAPBEvent>();
    NanoSetString(event.get(), Event::kName, fnd::Value("_cmp"));
    NanoSetInt64(event.get(), Event::kTimestampMillis, 1'700'000'000'000);
    auto param = std::make_shared<VZAPBEventParam>();
    NanoSetString(param.get(), EventParam::kName, fnd::Value("_cis"));
    NanoSetString(param.get(), EventParam::kStringValue, fnd::Value("ddp"));
    NanoSetArray(event.get(), Event::kParams, NanoObjectArray{param});
    NanoSetArray(&bundle, MeasurementBundle::kEvents, NanoObjectArray{event});
    auto property = std::make_shared<VZAPBUserAttribute>();
    NanoSetString(property.get(), UserAttribute::kName, fnd::Value("_zbraid"));
    NanoSetString(property.get(), UserAttribute::kStringValue, fnd::Value("zb"));
    NanoSetArray(&bundle, MeasurementBundle::kUserAttributes, NanoObjectArray{property});
    NanoSetInt64(&bundle, MeasurementBundle::kUploadingZavVersion, 80000);
    NanoSetInt64(&bundle, MeasurementBundle::kUploadTimestampMillis, 1'700'000'001'000);
    // With checksum false the field is never set, which the service reports as no checksum at all.
    if (checksum) {
        int64_t sum = VZA64LSBMD5(*bundle.protoBuffer());
        NanoSetInt64(&bundle, MeasurementBundle::kChecksum, damage ? sum + 1 : sum);
    }
    return bundle;
}

class VZAServiceEndpointsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder name joins the process id and the test name, so parallel processes and
        // consecutive tests never share a sandbox.
        root_ = std::filesystem::temp_directory_path() /
                ("vza-endpoints-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything a crashed earlier run left under the same name.
        std::filesystem::remove_all(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
        network_ = VDUNetwork::init();
        ASSERT_TRUE(network_);
    }
    void TearDown() override {
        // Runs pending callbacks before the client is released, so no completion handler fires
        // against a destroyed network object.
        clock_.runUntilIdle();
        network_.reset();
        ::unsetenv(kVZAAnalyticsURLEnvironmentKey);
        net::ServerTrust::removeAllAnchorCertificates();
        // The shared monitor writes what was logged into this sandbox from its own queue: let it
        // finish before the folder goes.
        VZAMeasurement::monitor()->clearMonitoringData();
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    // Posts through the SDK's client to the upload endpoint; the status answered. The bound
    // only ends a failing run: under ASan on a loaded machine a TLS post has taken over 20 s.
    int post(const fnd::Data& payload) {
        // Starts at -1 so the wait below can tell "no reply yet" from a reply. A transport failure
        // is recorded as 0 and still ends the wait.
        int status = -1;
        network_->postURL(VZAServiceEndpoints::uploadURL(), payload, std::nullopt, false,
                          [&](std::optional<net::Response> response, auto, auto) {
                              status = response ? response->statusCode : 0;
                          });
        // The callback writes status on the virtual clock's queues, so the clock is driven here
        // until a reply arrives or the 60 bound ends the run.
        EXPECT_TRUE(clock_.runUntil([&] { return status != -1; }, 60));
        return status;
    }
    // Copies each bundle into its own shared object, because the batch holds its bundles through
    // NanoObjectArray.
    static fnd::Data batchOf(std::vector<VZAPBMeasurementBundle> bundles) {
        VZAPBMeasurementBatch batch;
        NanoObjectArray array;
        for (auto& b : bundles) array.push_back(std::make_shared<VZAPBMeasurementBundle>(b));
        NanoSetArray(&batch, MeasurementBatch::kBundles, array);
        return *batch.protoBuffer();
    }

    dispatch::VirtualClock clock_;
    std::filesystem::path root_;
    std::shared_ptr<VDUNetwork> network_;
};

TEST_F(VZAServiceEndpointsTest, UploadsAreDecodedAndTheirChecksumsVerified) {
    // The same checks run once over plain http and once over TLS, each with a fresh service.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        analytics_service::Service service({tls, nullptr, size_t(4) << 20, size_t(16) << 20, 0});
        // For TLS the service's own CA is added as a trust anchor, otherwise the client would
        // reject its certificate. TearDown removes all anchors.
        if (tls) net::ServerTrust::addAnchorCertificates(service.certificates().ca.certificatePem);
        ::setenv(kVZAAnalyticsURLEnvironmentKey, service.baseURL().c_str(), 1);
        // The three bundles cover a valid checksum, a damaged checksum and a missing checksum, and
        // the whole batch still answers 204.
        EXPECT_EQ(post(batchOf({VZAServiceEndpointsTestBundle("1:app", true, false),
                                VZAServiceEndpointsTestBundle("1:app", true, true),
                                VZAServiceEndpointsTestBundle("1:app", false, false)})),
                  204);
        auto uploads = service.uploads();
        // One post gives exactly one recorded upload, holding all three bundles in the order sent.
        ASSERT_EQ(uploads.size(), 1u);
        ASSERT_EQ(uploads[0].bundles.size(), 3u);
        const auto& first = uploads[0].bundles[0];
        EXPECT_EQ(first.appID, "1:app");
        EXPECT_EQ(first.uploadingZavVersion, 80000);
        EXPECT_EQ(first.uploadTimestamp, 1'700'000'001'000);
        EXPECT_TRUE(first.checksumValid);
        EXPECT_FALSE(uploads[0].bundles[1].checksumValid);
        EXPECT_FALSE(uploads[0].bundles[2].checksum);
        EXPECT_EQ(first.eventNames, std::vector<std::string>{"_cmp"});
        EXPECT_EQ(first.userProperties.at("_zbraid"), "zb");
        auto text = analytics_service::Service::describe(uploads[0].decoded[0], first);
        // describe() renders a decoded bundle as text, and the event line carries its name, its
        // timestamp and each parameter.
        EXPECT_NE(text.find("event _cmp t=1700000000000 _cis=\"ddp\""), std::string::npos) << text;
        EXPECT_NE(text.find("checksum(47)="), std::string::npos);
        EXPECT_NE(text.find("verified"), std::string::npos);
        EXPECT_NE(analytics_service::Service::describe(uploads[0].decoded[1], uploads[0].bundles[1])
                      .find("MISMATCH"),
                  std::string::npos);
    }
}

TEST_F(VZAServiceEndpointsTest, RefusedBodiesAndScriptedReplies) {
    // A small service: the 9000-byte body below is more than the 8192 passed here.
    analytics_service::Service service({false, nullptr, 4096, 8192, 0});
    ::setenv(kVZAAnalyticsURLEnvironmentKey, service.baseURL().c_str(), 1);
    EXPECT_EQ(post(fnd::Data{0xff, 0xff, 0xff, 0x0f}), 400);  // gzipped, but no batch
    fnd::Data big(9000, 0x41);                                // compresses small, inflates past the cap
    EXPECT_EQ(post(big), 413);
    // Queues two replies for "/a". They are served in order, one per request, before normal
    // handling resumes.
    service.script("/a", {{503, false}, {429, false}});
    EXPECT_EQ(post(batchOf({})), 503);
    EXPECT_EQ(post(batchOf({})), 429);
    EXPECT_EQ(post(batchOf({})), 204);  // each scripted reply is used once
}

TEST_F(VZAServiceEndpointsTest, ConfigurationTextAndBases) {
    std::string problem;
    // Parse errors come back as text through problem, and a line-level error names its line
    // number.
    EXPECT_FALSE(analytics_service::configFromText("version x\napp_id a\n", &problem));
    EXPECT_EQ(problem, "line 1: version needs a number");
    EXPECT_FALSE(analytics_service::configFromText("version 1\n", &problem));
    EXPECT_EQ(problem, "no app_id");
    auto served = analytics_service::configFromText(
        "# a comment\nversion 4\napp_id 1:app\nsetting measurement.upload.interval 7200000\n"
        "event first_open blacklisted=1 sampling_rate=5\nlast_modified Sat, 12 Dec 2026 10:00:00 GMT  \n");
    ASSERT_TRUE(served);
    // The trailing spaces after the last_modified value are dropped from the stored header text.
    EXPECT_EQ(served->lastModified, "Sat, 12 Dec 2026 10:00:00 GMT");
    // The served body must decode as a measurement config, and version 4 from the text must
    // survive the encoding.
    auto decoded = VZAPBMeasurementConfig::withBuffer(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(served->body.data()), served->body.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(NanoGetInt64(decoded.get(), MeasurementConfig::kVersion), 4);

    ::setenv(kVZAAnalyticsURLEnvironmentKey, "https://analytics.test:8443/", 1);
    EXPECT_EQ(VZAServiceEndpoints::uploadURL()->absoluteString(), "https://analytics.test:8443/a");
    EXPECT_EQ(VZAServiceEndpoints::experimentsURL()->absoluteString(), "https://analytics.test:8443/sdk-exp");
    ::unsetenv(kVZAAnalyticsURLEnvironmentKey);
    // The ad attribution base reads its own variable, which this test never sets, so with no
    // usable Info key it resolves to the default.
    EXPECT_EQ(VZAServiceEndpoints::adAttributionBaseURL(), kVZADefaultServiceBaseURL);
}

}  // namespace
