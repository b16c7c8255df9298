/*
 * Runs the fetcher end to end against a local analytics_service::Service, which an environment
 * variable makes the configuration URL point to. A real database and persisted configuration live
 * in a sandbox folder for each test. The host records pending and suspension values and counts
 * audiences, uploads and schedules. fetch() posts one fetchRemoteConfig and runs the virtual clock
 * until the upload or schedule count grows, so each check sees a fully handled answer. Tests cover
 * an unconditional first fetch followed by a conditional 304, rolled-back bodies, failure and
 * back-off times, 404 and empty bodies, denied consent and uptime.
 */
#include "analytics/config/VZARemoteConfigFetcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/config/VZAServiceEndpoints.h"
#include "analytics/engine/VZAUploadScheduler.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAUserDefaults.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "ruzoduve/utilities/VDUNetwork.h"
#include "tools/analytics-service/AnalyticsService.h"

namespace {

// The app ID the host expects; served configurations carry it unless a test passes another.
constexpr const char* kVZARemoteConfigFetcherTestAppID = "1:123:ios:abc";

// The controller as the fetch sees it.
class VZARemoteConfigFetcherTestHost : public VZARemoteConfigFetcherHost {
  public:
    dispatch::Queue queue = dispatch::Queue::serial("VZARemoteConfigFetcherTest.worker");
    std::shared_ptr<VDUNetwork> client = VDUNetwork::init();
    std::unique_ptr<VZADatabase> db;
    std::shared_ptr<VZARemoteConfig> config;
    std::shared_ptr<VZAPersistedConfig> persisted;
    // Returned by updateAudiences, so false makes applyConfiguration fail with code 23137.
    bool audiencesAccepted = true;
    // -1 until updateAudiences is called, then the number of audiences it received.
    std::atomic<int> audiencesSeen{-1};
    std::atomic<bool> pending{false};
    // -1 until setSuspendedUploadTimestamp is called; 0 means a successful fetch-time record ended
    // any suspension.
    std::atomic<double> suspended{-1};
    // Atomic because the worker queue writes these while the test thread reads them; fetch() waits
    // on their sum.
    std::atomic<int> uploads{0}, schedules{0};

    dispatch::Queue workerQueue() override { return queue; }
    std::shared_ptr<VDUNetwork> network() override { return client; }
    VZADatabase* database() override { return db.get(); }
    std::shared_ptr<VZARemoteConfig> remoteConfig() override { return config; }
    std::shared_ptr<VZAPersistedConfig> persistedConfig() override { return persisted; }
    std::optional<std::string> appInstanceID() override {
        // A fixed ID that the tests search for in the request's query.
        return std::string("0123456789ABCDEF0123456789ABCDEF");
    }
    std::optional<std::string> appIDFromZAV() override {
        return std::string(kVZARemoteConfigFetcherTestAppID);
    }
    bool updateAudiences(const std::vector<std::unique_ptr<VZAPBAudience>>& audiences) override {
        audiencesSeen = int(audiences.size());
        return audiencesAccepted;
    }
    void setNetworkRequestPending(bool value) override { pending = value; }
    void setSuspendedUploadTimestamp(double uptime) override { suspended = uptime; }
    bool shouldUseBackgroundSession() override { return false; }
    void uploadDataOrRegisterAlarm() override { ++uploads; }
    void updateSchedule() override { ++schedules; }
};

class VZARemoteConfigFetcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder is named with the process ID and test name so runs do not share it;
        // remove_all clears anything left from an earlier run.
        root_ = std::filesystem::temp_directory_path() /
                ("vza-config-fetch-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
        // Preferences and consent are process-wide, so they are reset to keep one test's consent
        // from reaching the next.
        VZAUserDefaults::resetUserPreferenceForTesting();
        VZAConsentSettingsUtil::setConsentSettings(std::nullopt);
        ::setenv(kVZAConfigURLEnvironmentKey, service_.baseURL().c_str(), 1);
        host_ = std::make_shared<VZARemoteConfigFetcherTestHost>();
        host_->persisted = VZAPersistedConfig::create("com.vodade.zav.measurement.fetch-test");
        host_->db = VZADatabase::createAtPath(root_.string() + "/m.sql", host_->persisted, nullptr);
        ASSERT_TRUE(host_->db);
        // The remote configuration is created on the worker queue, where the fetcher and its
        // completion handler use it.
        host_->queue.sync([host = host_] {
            host->config =
                VZARemoteConfig::createWithDatabase(kVZARemoteConfigFetcherTestAppID, host->db.get());
        });
        ASSERT_TRUE(host_->config);
        // The fetcher keeps host_ weakly; the fixture holds the shared owner, so resetting it in
        // TearDown makes the fetcher see the host gone.
        fetcher_ = std::make_shared<VZARemoteConfigFetcher>(host_);
    }
    void TearDown() override {
        // Pending work finishes first; the fetcher and host are then dropped, and a second run
        // lets any late callback find them gone.
        clock_.runUntilIdle();
        fetcher_.reset();
        host_.reset();
        clock_.runUntilIdle();
        ::unsetenv(kVZAConfigURLEnvironmentKey);
        VZAConsentSettingsUtil::setConsentSettings(std::nullopt);
        VZAUserDefaults::resetUserPreferenceForTesting();
        // The shared monitor writes what was logged into this sandbox from its own queue: let it
        // finish before the folder goes.
        VZAMeasurement::monitor()->clearMonitoringData();
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    // One fetch on the worker queue, waited for until the answer was handled.
    void fetch() {
        // Handled answers always end in an upload or a schedule call, so a growing sum marks the
        // end of this fetch.
        const int before = host_->uploads + host_->schedules;
        host_->queue.async([fetcher = fetcher_] { fetcher->fetchRemoteConfig(); });
        // Gives up after 60 on the virtual clock; the ASSERT returns only from this helper, and
        // the test goes on.
        ASSERT_TRUE(clock_.runUntil([&] { return host_->uploads + host_->schedules > before; }, 60));
        clock_.runUntilIdle();
    }
    static analytics_service::ServedConfig served(
        const std::string& interval, const std::string& lastModified,
        const std::string& appID = kVZARemoteConfigFetcherTestAppID) {
        // The interval is written in the served text as milliseconds: "7200000" reads back as an
        // uploadingInterval of 7200 and "600000" as 600.
        auto config = analytics_service::configFromText(
            "version 3\napp_id " + appID + "\nsetting measurement.upload.interval " + interval +
            "\nevent first_open sampling_rate=3\nlast_modified " + lastModified + "\n");
        EXPECT_TRUE(config);
        return *config;
    }
    std::string lastIfModifiedSince() {
        auto requests = service_.requests();
        if (requests.empty()) return "<none>";
        auto it = requests.back().headers.find("if-modified-since");
        return it == requests.back().headers.end() ? "" : it->second;
    }
    double uploadingInterval() {
        double value = 0;
        // Read on the worker queue, the remote configuration's own queue.
        host_->queue.sync([&] { value = host_->config->uploadingInterval(); });
        return value;
    }

    dispatch::VirtualClock clock_;
    analytics_service::Service service_;
    std::filesystem::path root_;
    std::shared_ptr<VZARemoteConfigFetcherTestHost> host_;
    std::shared_ptr<VZARemoteConfigFetcher> fetcher_;
};

TEST_F(VZARemoteConfigFetcherTest, NewConfigurationTakesEffectAndLaterFetchesAreConditional) {
    VZAMonitorCapture capture;
    // Preset to 5 so the test can see a successful fetch reset both times to 0.
    host_->persisted->setLastFailedUploadTimestamp(5);
    host_->persisted->setLastBackoffTimestamp(5);
    EXPECT_TRUE(host_->config->isExpired());  // never fetched
    service_.serveConfig(served("7200000", "Sat, 12 Dec 2026 10:00:00 GMT"));

    fetch();
    EXPECT_EQ(lastIfModifiedSince(), "");  // the first fetch is unconditional
    auto query = service_.requests().back().query;
    EXPECT_NE(query.find("app_instance_id=0123456789ABCDEF0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(query.find("platform=ios"), std::string::npos);
    EXPECT_NE(query.find("zav_version=80000"), std::string::npos);
    EXPECT_EQ(uploadingInterval(), 7200);  // the new limit takes effect
    EXPECT_EQ(host_->config->version(), 3);
    EXPECT_EQ(host_->config->samplingRateForEvent("_f"), 3);
    // 0 shows updateAudiences was still called, with an empty list, for a configuration without
    // audiences.
    EXPECT_EQ(host_->audiencesSeen, 0);
    EXPECT_EQ(host_->persisted->configServerLastModifiedString().stringValue(),
              "Sat, 12 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(host_->persisted->lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(host_->persisted->lastBackoffTimestamp(), 0);
    // 0 means the fetch time was recorded and no upload suspension was set.
    EXPECT_EQ(host_->suspended, 0);
    EXPECT_FALSE(host_->pending);
    EXPECT_EQ(host_->uploads, 1);
    EXPECT_TRUE(capture.containsCode(23133));
    // Stored: a new instance over the same database starts with it.
    std::shared_ptr<VZARemoteConfig> reloaded;
    // A new instance reads the stored configuration from the database, showing it was persisted
    // and not just held in memory.
    host_->queue.sync([&] {
        reloaded = VZARemoteConfig::createWithDatabase(kVZARemoteConfigFetcherTestAppID, host_->db.get());
    });
    EXPECT_EQ(reloaded->uploadingInterval(), 7200);

    // 304: kept, fetch time recorded, not expired for another cache time.
    clock_.advance(3599);
    EXPECT_FALSE(host_->config->isExpired());
    clock_.advance(2);
    EXPECT_TRUE(host_->config->isExpired());
    fetch();
    EXPECT_EQ(lastIfModifiedSince(), "Sat, 12 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(service_.requests().back().status, 304);
    EXPECT_TRUE(capture.containsCode(23131));
    EXPECT_EQ(uploadingInterval(), 7200);
    // The 304 recorded a new fetch time, so the configuration counts as fresh again.
    EXPECT_FALSE(host_->config->isExpired());
    EXPECT_EQ(host_->persisted->configServerLastModifiedString().stringValue(),
              "Sat, 12 Dec 2026 10:00:00 GMT");
}

TEST_F(VZARemoteConfigFetcherTest, BadBodiesRollBackAndTheNextFetchIsUnconditional) {
    struct Case {
        const char* name;
        // Spoils either the served configuration or the host before the second fetch.
        std::function<void(analytics_service::ServedConfig&, VZARemoteConfigFetcherTestHost&)> damage;
        int64_t code;
    };
    const Case cases[] = {
        {"foreign app ID",
         [](auto& config, auto&) {
             config = served("60000", "Sun, 13 Dec 2026 10:00:00 GMT", "1:999:ios:other");
         },
         23136},
        {"undecodable", [](auto& config, auto&) { config.body = std::string("\xff\xff\xff\x0f", 4); }, 23135},
        {"refused audiences", [](auto&, auto& host) { host.audiencesAccepted = false; }, 23137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first applies a good configuration with the stored Last-Modified text cleared,
        // so it starts unconditional with an interval of 7200.
        host_->audiencesAccepted = true;
        service_.serveConfig(served("7200000", "Sat, 12 Dec 2026 10:00:00 GMT"));
        host_->persisted->setConfigServerLastModifiedString(std::nullopt);
        fetch();
        ASSERT_EQ(uploadingInterval(), 7200);

        auto bad = served("60000", "Sun, 13 Dec 2026 10:00:00 GMT");
        bad.appID = kVZARemoteConfigFetcherTestAppID;  // served at this app's path whatever it says
        c.damage(bad, *host_);
        // Set again because the foreign-ID case replaces the whole served configuration, its appID
        // included.
        bad.appID = kVZARemoteConfigFetcherTestAppID;
        service_.serveConfig(bad);
        // Read before the bad fetch so the undecodable case can show the last good fetch time did
        // not move.
        std::optional<double> lastSet;
        host_->queue.sync(
            [&] { lastSet = host_->db->measurementConfig().lastRemoteConfigUpdateTimestamp(nullptr); });
        // Cleared so the check below sees the failure time this fetch writes.
        host_->persisted->setLastFailedUploadTimestamp(0);
        // Ten seconds later, so the new timestamps differ from the earlier fetch's.
        clock_.advance(10);
        VZAMonitorCapture capture;
        fetch();
        EXPECT_TRUE(capture.containsCode(c.code));
        EXPECT_EQ(uploadingInterval(), 7200);  // the old configuration stays
        // Only the undecodable body counts as a failed fetch. A foreign app ID or refused
        // audiences are answers whose transaction rolls back.
        if (c.code == 23135) {
            // Malformed: a failed fetch, the last good one's time kept.
            std::optional<double> after;
            host_->queue.sync(
                [&] { after = host_->db->measurementConfig().lastRemoteConfigUpdateTimestamp(nullptr); });
            EXPECT_EQ(after, lastSet);
            EXPECT_EQ(host_->persisted->lastFailedUploadTimestamp(), dispatch::Clock::date().unixSeconds());
        }
        EXPECT_EQ(host_->config->version(), 3);
        std::unique_ptr<VZAPBMeasurementConfig> stored;
        host_->queue.sync([&] { stored = host_->db->measurementConfig().queryMeasurementConfig(nullptr); });
        ASSERT_TRUE(stored);
        EXPECT_EQ(NanoGetInt64(stored.get(), VZAPBSlot::MeasurementConfig::kVersion), 3);
        // Every bad case clears the stored text, which is why the fetch below sends no
        // If-Modified-Since.
        EXPECT_TRUE(host_->persisted->configServerLastModifiedString().isNull());

        // Mended: the next fetch asks for the whole configuration again.
        host_->audiencesAccepted = true;
        service_.serveConfig(served("600000", "Mon, 14 Dec 2026 10:00:00 GMT"));
        fetch();
        EXPECT_EQ(lastIfModifiedSince(), "");
        EXPECT_EQ(uploadingInterval(), 600);
    }
}

TEST_F(VZARemoteConfigFetcherTest, FailuresSetTheSharedFailureAndBackOffTimes) {
    struct Case {
        analytics_service::Scripted reply;
        bool backoff;
    };
    const Case cases[] = {
        {{503, false}, true}, {{429, false}, true}, {{500, false}, false}, {{0, true}, false}};
    service_.serveConfig(served("7200000", "Sat, 12 Dec 2026 10:00:00 GMT"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.drop ? std::string("drop") : std::to_string(c.reply.status));
        host_->persisted->setLastFailedUploadTimestamp(0);
        host_->persisted->setLastBackoffTimestamp(0);
        // The path gets a scripted reply in place of the served configuration.
        service_.script("/config/app/", {c.reply});
        VZAMonitorCapture capture;
        const int schedules = host_->schedules;
        fetch();
        const double now = dispatch::Clock::date().unixSeconds();
        EXPECT_EQ(host_->schedules, schedules + 1);
        EXPECT_TRUE(capture.containsCode(23128));
        EXPECT_TRUE(capture.containsCode(23129));
        EXPECT_EQ(host_->persisted->lastFailedUploadTimestamp(), now);
        EXPECT_EQ(host_->persisted->lastBackoffTimestamp(), c.backoff ? now : 0);
        // 3600 is the interval before any configuration is applied.
        EXPECT_EQ(uploadingInterval(), 3600);  // nothing applied
        EXPECT_FALSE(host_->pending);
        // Each case starts ten seconds later, so its `now` is distinct.
        clock_.advance(10);
    }
}

TEST_F(VZARemoteConfigFetcherTest, NotFoundAndEmptyBodiesKeepTheConfigurationInForce) {
    // 404: another app ID is served.
    service_.serveConfig(served("7200000", "Sat, 12 Dec 2026 10:00:00 GMT", "1:999:ios:other"));
    {
        VZAMonitorCapture capture;
        fetch();
        EXPECT_TRUE(capture.containsCode(23130));
    }
    EXPECT_EQ(uploadingInterval(), 3600);
    // A 404 still records the fetch time, so the configuration is not expired.
    EXPECT_FALSE(host_->config->isExpired());  // the fetch time is recorded
    // 200 with an empty body: the fetch time moves, nothing else.
    clock_.advance(4000);
    // Empty body and empty Last-Modified: a 200 with nothing to decode or apply.
    analytics_service::ServedConfig empty{kVZARemoteConfigFetcherTestAppID, "", ""};
    service_.serveConfig(empty);
    fetch();
    EXPECT_FALSE(host_->config->isExpired());
    EXPECT_EQ(uploadingInterval(), 3600);
    // -1 while no configuration has ever been stored.
    EXPECT_EQ(host_->config->version(), -1);
}

TEST_F(VZARemoteConfigFetcherTest, DeniedAnalyticsStorageSendsAnEmptyAppInstanceID) {
    // The host still returns its fixed ID, yet the query must carry an empty app_instance_id.
    VZAConsentSettingsUtil::setConsentSettings(
        fnd::Dictionary{{kVZAConsentAnalyticsStorage, fnd::Value("denied")}});
    fetch();
    auto query = service_.requests().back().query;
    EXPECT_NE(query.find("app_instance_id=&"), std::string::npos) << query;
    EXPECT_EQ(query.find("0123456789ABCDEF"), std::string::npos);
}

TEST_F(VZARemoteConfigFetcherTest, UptimeComesFromTheClock) {
    // Uptime moves with the virtual clock, so advancing it 100 seconds adds exactly 100.
    const double uptime = VZAUploadScheduler::deviceUptime();
    EXPECT_GT(uptime, 0);
    clock_.advance(100);
    EXPECT_DOUBLE_EQ(VZAUploadScheduler::deviceUptime(), uptime + 100);
}

}  // namespace
