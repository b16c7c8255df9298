/*
 * Exercises VZARemoteConfig from outside: the default instance's values, how setting text is
 * parsed, bounded and cached, per-event sampling, blacklist and custom-conversion lookups, and,
 * with a real database, storing, refusing, reloading, trimming and expiring fetched
 * configurations. Most cases build a message with VZARemoteConfigTestConfig, hand it to create or
 * updateMeasurementConfig, and compare the accessors against the settings table. The store fixture
 * gives each test its own sandbox folder and database, runs database work through queue_.sync, and
 * moves time only through the virtual clock, so the expiry checks are deterministic. Logged codes
 * are observed through a VZAMonitorCapture while it lives.
 */
#include "analytics/config/VZARemoteConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "analytics/config/VZAMeasurementConfigBounds.h"
#include "analytics/config/VZAMeasurementConfigTestSupport.h"
#include "analytics/config/VZAServiceEndpoints.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAIdentifiers.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"

namespace {

// Builds a version-7 configuration for appID with the given settings and a single event entry,
// first_open marked blacklisted. Lookups find that entry under "_f", not under first_open.
VZAPBMeasurementConfig VZARemoteConfigTestConfig(const std::string& appID,
                                                 std::vector<std::pair<std::string, std::string>> settings) {
    VZAPBMeasurementConfig config = VZATestMeasurementConfig(appID, 7, settings);
    auto eventConfig = std::make_shared<VZAPBEventConfig>();
    NanoSetString(eventConfig.get(), VZAPBSlot::EventConfig::kName, fnd::Value("first_open"));
    NanoSetBool(eventConfig.get(), VZAPBSlot::EventConfig::kBlacklisted, true);
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kEventConfig, NanoObjectArray{eventConfig});
    return config;
}

TEST(VZARemoteConfigTest, DefaultsWithoutAConfiguration) {
    auto config = VZARemoteConfig::defaultInstance();
    EXPECT_TRUE(config->isDefaultInstance());
    EXPECT_EQ(config->maxEventsStored(), 100000);
    EXPECT_EQ(config->maxQueueTime(), 2419200);
    EXPECT_EQ(config->databaseDeleteStaleBundlesInterval(), 86400);
    EXPECT_EQ(config->uploadMaxBundlesLimit(), 100);
    EXPECT_EQ(config->uploadMaxSizeLimitBytes(), 65536);
    EXPECT_EQ(config->uploadMaxEventsPerBundle(), 1000);
    EXPECT_EQ(config->maxPublicEventParams(), 25);
    EXPECT_EQ(config->maxPublicUserProperties(), 25);
    EXPECT_EQ(config->maxEventNameCardinality(), 500);
    EXPECT_EQ(config->version(), -1);
    // Creation with neither an app ID nor a message yields no instance.
    EXPECT_FALSE(VZARemoteConfig::create("", nullptr));
}

TEST(VZARemoteConfigTest, TypedReadsKeepBoundsAndIgnoreTheLocale) {
    // The previous locale's name is copied into a string because the pointer setlocale returns may
    // be overwritten by the next setlocale call.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = previous ? previous : "C";
    // If that locale is not installed, setlocale leaves the current one in place and the reads
    // still run.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // a comma locale where one is installed
    auto config = VZARemoteConfig::create(
        "1:app",
        std::make_unique<VZAPBMeasurementConfig>(
            VZARemoteConfigTestConfig("1:app", {{"measurement.upload.max_queue_time", "700000000"},
                                                {"measurement.upload.stale_data_deletion_interval", "1000"},
                                                {"measurement.store.max_stored_events_per_app", "10.5"},
                                                {"measurement.upload.max_bundles", "many"},
                                                {"measurement.upload.max_batch_size", "2048.9"},
                                                {"measurement.upload.max_public_event_params", "60"}}))
            .get());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->version(), 7);
    EXPECT_EQ(config->maxQueueTime(), 700000);                       // milliseconds to seconds
    EXPECT_EQ(config->databaseDeleteStaleBundlesInterval(), 86400);  // 1 s is below the minimum
    EXPECT_EQ(config->maxEventsStored(), 10);                        // within bounds, truncated
    EXPECT_EQ(config->uploadMaxBundlesLimit(), 100);                 // no number
    EXPECT_EQ(config->uploadMaxSizeLimitBytes(), 2048);
    EXPECT_EQ(config->maxPublicEventParams(), 60);
    EXPECT_EQ(config->maxPublicEventParams(), 60);  // read from the cached number
    std::setlocale(LC_NUMERIC, saved.c_str());

    // first_open is stored under its internal name, so "_f" finds the blacklisted entry.
    auto entry = config->eventConfigWithName("_f");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(NanoGetBool(entry.get(), VZAPBSlot::EventConfig::kBlacklisted));
    VZAMonitorCapture capture;
    // An empty name finds nothing and logs exactly one code, 29006, while the capture is alive.
    EXPECT_FALSE(config->eventConfigWithName(""));
    EXPECT_EQ(capture.codes(), std::vector<int64_t>{29006});

    // reset drops the applied configuration: values return to the table defaults and the version
    // to -1.
    config->reset();
    EXPECT_EQ(config->maxQueueTime(), 2419200);
    EXPECT_EQ(config->version(), -1);
}

TEST(VZARemoteConfigTest, LimitsOffAndForeignConfigurations) {
    auto limitsOff = VZARemoteConfig::create(
        "1:app",
        std::make_unique<VZAPBMeasurementConfig>(
            VZARemoteConfigTestConfig("1:app", {{"measurement.upload.configurable_limits_enabled", "0"},
                                                {"measurement.upload.max_public_event_params", "60"}}))
            .get());
    // Turning configurable limits off makes the configured 60 public event params read 25.
    EXPECT_FALSE(limitsOff->configurableLimitsEnabled());
    EXPECT_EQ(limitsOff->maxPublicEventParams(), 25);

    // A configuration for another app ID is ignored as a whole: no setting is applied and the
    // version stays -1.
    auto other = VZARemoteConfig::create(
        "1:app",
        std::make_unique<VZAPBMeasurementConfig>(
            VZARemoteConfigTestConfig("2:other", {{"measurement.upload.max_public_event_params", "60"}}))
            .get());
    EXPECT_EQ(other->maxPublicEventParams(), 25);
    EXPECT_EQ(other->version(), -1);
}

TEST(VZARemoteConfigTest, TableCasesReadTheirKindsAndBounds) {
    struct Case {
        const char* key;
        const char* text;
        std::function<double(VZARemoteConfig&)> read;
        double expected;
    };
    // Each case sets one key to one text and states what the accessor must return: the converted
    // value when it is in range, otherwise the table default.
    const Case cases[] = {
        {"measurement.upload.interval", "7200000", [](auto& c) { return c.uploadingInterval(); }, 7200},
        {"measurement.upload.interval", "10000", [](auto& c) { return c.uploadingInterval(); }, 3600},
        {"measurement.upload.max_realtime_events_per_day", "10.5",
         [](auto& c) { return c.maxRealtimeEventCountPerDay(); }, 10},
        {"measurement.upload.max_realtime_events_per_day", "ten",
         [](auto& c) { return c.maxRealtimeEventCountPerDay(); }, 10},
        {"measurement.upload.max_realtime_events_per_day", "3",
         [](auto& c) { return c.maxRealtimeEventCountPerDay(); }, 3},
        {"measurement.upload.backoff_period", "7200000", [](auto& c) { return c.uploadingBackoffInterval(); },
         7200},
        {"measurement.network.network_timeout", "1000", [](auto& c) { return c.networkTimeout(); }, 60},
        {"measurement.account.time_zone_offset_minutes", "-120",
         [](auto& c) { return c.analyticsAccountTimeZoneOffsetMinutes(); }, -120},
        {"measurement.ddl.retry_count", "11", [](auto& c) { return c.maxDeferredDeepLinkRetryCount(); }, 5},
        {"measurement.config.cache_time", "120000", [](auto& c) { return c.remoteConfigCacheTimeInterval(); },
         120},
        {"measurement.quality.checksum", "1", [](auto& c) { return double(c.checksumEnabled()); }, 1},
        {"measurement.quality.checksum", "2", [](auto& c) { return double(c.checksumEnabled()); }, 0},
        {"measurement.ddl.enabled", "0", [](auto& c) { return double(c.isDeferredDeepLinkEnabled()); }, 0},
        {"measurement.lifetimevalue.max_currency_tracked", "0",
         [](auto& c) { return c.maxTrackedCurrencies(); }, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.text);
        auto message = VZARemoteConfigTestConfig("1:app", {{c.key, c.text}});
        auto config = VZARemoteConfig::create("1:app", &message);
        // The second read repeats the first to check that the cached number equals the freshly
        // parsed one.
        EXPECT_EQ(c.read(*config), c.expected);
        EXPECT_EQ(c.read(*config), c.expected);  // the cached number
    }
    // Every default with no configuration.
    auto& d = *VZARemoteConfig::defaultInstance();
    EXPECT_EQ(d.uploadingInterval(), 3600);
    EXPECT_EQ(d.uploadingInitialDelayInterval(), 15);
    EXPECT_EQ(d.uploadingRetryCount(), 6);
    EXPECT_EQ(d.uploadingRetryInterval(), 1800);
    EXPECT_EQ(d.maxAudienceCount(), 50);
    EXPECT_EQ(d.sessionDefaultTimeoutInterval(), 1800);
    EXPECT_EQ(d.attributionCacheTTLInterval(), 604800);
    EXPECT_EQ(d.maxEventsPerDay(), 100000);
    EXPECT_EQ(d.maxPublicEventsPerDay(), 50000);
    EXPECT_TRUE(d.appBackgroundedEventEnabled());
    EXPECT_TRUE(d.isDeferredDeepLinkEnabled());
    EXPECT_FALSE(d.isNetworkBackgroundSessionEnabled());
    // With no snapshot applied, no new experiment snapshot is activated.
    EXPECT_FALSE(d.activateNewSnapshot());

    // The random-generator study's properties, only while it is on.
    auto message = VZARemoteConfigTestConfig("1:app", {});
    // An empty settings list, so the study switch starts from its own default.
    auto config = VZARemoteConfig::create("1:app", &message);
    // While the study is off, no properties are produced.
    EXPECT_FALSE(config->dynamicCustomPropertiesForSDKProperty());
    config->setRandomGeneratorStudyEnabled(true);
    auto properties = config->dynamicCustomPropertiesForSDKProperty();
    ASSERT_TRUE(properties);
    // Each generated value must be 32 characters, all uppercase hexadecimal digits.
    for (const char* key : {"random_uuid", "random_security"}) {
        std::string text = (*properties)[key].stringValue();
        EXPECT_EQ(text.size(), 32u) << key;
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
    }
    // The values are generated again on each call, so a second call's random_uuid differs from the
    // first.
    EXPECT_NE((*config->dynamicCustomPropertiesForSDKProperty())["random_uuid"],
              (*properties)["random_uuid"]);
    config->reset();  // the switch follows the experiments' flag again
    EXPECT_FALSE(config->randomGeneratorStudyEnabled());
}

TEST(VZARemoteConfigTest, EventEntriesSamplingAndBlacklists) {
    auto message = VZARemoteConfigTestConfig("1:app", {{"measurement.upload.blacklist_public", "1"}});
    NanoObjectArray entries;
    // Rate 0 stands for no rate: that entry is left without a sampling rate at all.
    for (auto [name, rate] :
         {std::pair{"first_open", 0}, std::pair{"rare", 70000}, std::pair{"three", 3}, std::pair{"one", 1}}) {
        auto entry = std::make_shared<VZAPBEventConfig>();
        NanoSetString(entry.get(), VZAPBSlot::EventConfig::kName, fnd::Value(name));
        if (rate) NanoSetInt32(entry.get(), VZAPBSlot::EventConfig::kSamplingRate, rate);
        // Only "three" is marked as a custom conversion.
        if (std::string(name) == "three")
            NanoSetBool(entry.get(), VZAPBSlot::EventConfig::kCustomConversion, true);
        entries.push_back(entry);
    }
    NanoSetArray(&message, VZAPBSlot::MeasurementConfig::kEventConfig, entries);
    auto config = VZARemoteConfig::create("1:app", &message);
    EXPECT_TRUE(config->eventConfigWithName("_f"));  // "first_open" under its internal name
    EXPECT_FALSE(config->eventConfigWithName("first_open"));
    // 70000 is above 65535, so the rate reads 1, the same as no entry.
    EXPECT_EQ(config->samplingRateForEvent("rare"), 1);
    EXPECT_EQ(config->samplingRateForEvent("one"), 1);
    EXPECT_EQ(config->samplingRateForEvent("three"), 3);
    EXPECT_EQ(config->samplingRateForEvent("none"), 1);
    EXPECT_TRUE(config->eventHasSamplingRate("one"));
    // The first_open entry has no rate, so it has no sampling rate even though it is found as
    // "_f".
    EXPECT_FALSE(config->eventHasSamplingRate("_f"));
    EXPECT_TRUE(config->isEventCustomConversion("three"));
    EXPECT_FALSE(config->isEventCustomConversion("one"));
    EXPECT_TRUE(config->isEventBlacklisted("custom_event"));  // public blacklist on
    EXPECT_FALSE(config->isEventBlacklisted("_internal"));
}

class VZARemoteConfigStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder name combines the process ID and the test name, so parallel runs and separate
        // tests never share a database.
        root_ = std::filesystem::temp_directory_path() /
                ("vza-remote-config-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an earlier aborted run left behind before the folder is recreated.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
        // Consent is shared state. It is cleared here and in TearDown so one test's consent never
        // changes another's URL checks.
        VZAConsentSettingsUtil::setConsentSettings(std::nullopt);
        db_ = VZADatabase::createAtPath(root_.string() + "/m.sql", nullptr, nullptr);
        ASSERT_TRUE(db_);
        // Creation loads the stored configuration from the database, so it runs on the worker
        // queue like every other database call here.
        queue_.sync([&] { config_ = VZARemoteConfig::createWithDatabase("1:app", db_.get()); });
        ASSERT_TRUE(config_);
    }
    void TearDown() override {
        VZAIdentifiers::sharedInstance().resetForTesting();
        VZAConsentSettingsUtil::setConsentSettings(std::nullopt);
        // config_ is released before db_ because it was created with db_'s raw pointer.
        config_.reset();
        db_.reset();
        // Runs any work still scheduled on the virtual clock before the sandbox is torn down.
        clock_.runUntilIdle();
        // The shared monitor writes what was logged into this sandbox from its own queue: let it
        // finish before the folder goes.
        VZAMeasurement::monitor()->clearMonitoringData();
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    // Updates go through the worker queue. The result says whether the configuration was stored
    // and applied.
    bool update(const VZAPBMeasurementConfig& message) {
        bool stored = false;
        queue_.sync([&] { stored = config_->updateMeasurementConfig(message); });
        return stored;
    }
    dispatch::VirtualClock clock_;
    dispatch::Queue queue_ = dispatch::Queue::serial("VZARemoteConfigStoreTest.worker");
    std::filesystem::path root_;
    std::unique_ptr<VZADatabase> db_;
    std::shared_ptr<VZARemoteConfig> config_;
};

TEST_F(VZARemoteConfigStoreTest, StoresAppliesRefusesAndExpires) {
    // Nothing fetched yet: expired, with a zero update timestamp.
    EXPECT_TRUE(config_->isExpired());  // never fetched
    EXPECT_EQ(config_->lastRemoteConfigUpdateTimestamp(), 0);
    ASSERT_TRUE(update(VZARemoteConfigTestConfig("1:app", {{"measurement.upload.interval", "7200000"}})));
    EXPECT_EQ(config_->uploadingInterval(), 7200);
    EXPECT_EQ(config_->version(), 7);
    EXPECT_FALSE(config_->isExpired());
    // 3600 s is the default cache time, so advancing the clock by exactly that much makes the
    // stored configuration expired.
    clock_.advance(3600);
    EXPECT_TRUE(config_->isExpired());

    // Another app ID: neither stored nor applied.
    VZAMonitorCapture capture;
    // A foreign app ID is refused with code 29004, and the earlier 7200 s interval stays.
    EXPECT_FALSE(update(VZARemoteConfigTestConfig("2:other", {{"measurement.upload.interval", "60000"}})));
    EXPECT_TRUE(capture.containsCode(29004));
    EXPECT_EQ(config_->uploadingInterval(), 7200);
    // The "az" origin also needs the Adzuv app ID.
    VZAIdentifiers::sharedInstance().setOrigin("az");
    auto adzuv = VZARemoteConfigTestConfig("1:app", {{"measurement.upload.interval", "60000"}});
    EXPECT_FALSE(update(adzuv));
    EXPECT_TRUE(capture.containsCode(29022));
    NanoSetString(&adzuv, VZAPBSlot::MeasurementConfig::kAdzuvAppId, fnd::Value("1:app"));
    EXPECT_TRUE(update(adzuv));
    EXPECT_EQ(config_->uploadingInterval(), 60);
    // Restores the shared origin so later tests see the usual one.
    VZAIdentifiers::sharedInstance().setOrigin("app");

    // Loaded at creation.
    std::shared_ptr<VZARemoteConfig> again;
    // A fresh instance over the same database reads the last stored configuration at creation.
    queue_.sync([&] { again = VZARemoteConfig::createWithDatabase("1:app", db_.get()); });
    EXPECT_EQ(again->uploadingInterval(), 60);
    // Reset: defaults until a configuration is applied again.
    again->reset();
    EXPECT_EQ(again->uploadingInterval(), 3600);
    EXPECT_EQ(again->version(), -1);
}

TEST_F(VZARemoteConfigStoreTest, TheDefaultInstanceRefusesStorageAndNeverExpires) {
    auto& d = *VZARemoteConfig::defaultInstance();
    VZAMonitorCapture capture;
    bool stored = true;
    queue_.sync([&] {
        // The default instance refuses to store and finds nothing in the database; both paths log
        // the codes checked below.
        stored = d.updateMeasurementConfig(VZARemoteConfigTestConfig("", {}));
        EXPECT_FALSE(d.measurementConfigFromDatabase());
    });
    EXPECT_FALSE(stored);
    EXPECT_FALSE(d.isExpired());
    EXPECT_EQ(d.lastRemoteConfigUpdateTimestamp(), 0);
    for (int64_t code : {29002, 29015, 29007, 29008}) EXPECT_TRUE(capture.containsCode(code)) << code;
    // A database is required: a null one yields no instance and logs 29001.
    EXPECT_FALSE(VZARemoteConfig::createWithDatabase("1:app", nullptr));
    EXPECT_TRUE(capture.containsCode(29001));
}

TEST_F(VZARemoteConfigStoreTest, ConfigurationURL) {
    ::setenv(kVZAConfigURLEnvironmentKey, "http://127.0.0.1:9/", 1);
    auto url = config_->remoteConfigURLWithAppInstanceID(std::string("ABC"), std::string("ios"), 80000);
    ASSERT_TRUE(url);
    // The app ID goes into the path; the instance ID, platform and version go into the query.
    EXPECT_EQ(url->path(), "/config/app/1:app");
    EXPECT_EQ(url->queryValue("app_instance_id"), "ABC");
    EXPECT_EQ(url->queryValue("platform"), "ios");
    EXPECT_EQ(url->queryValue("zav_version"), "80000");
    VZAMonitorCapture capture;
    // Without an instance ID and with consent unset, no URL is built and 29010 is logged.
    EXPECT_FALSE(config_->remoteConfigURLWithAppInstanceID(std::nullopt, std::string("ios"), 80000));
    EXPECT_TRUE(capture.containsCode(29010));
    // With analytics storage denied, the same call builds a URL whose app_instance_id is empty.
    VZAConsentSettingsUtil::setConsentSettings(
        fnd::Dictionary{{kVZAConsentAnalyticsStorage, fnd::Value("denied")}});
    url = config_->remoteConfigURLWithAppInstanceID(std::nullopt, std::string("ios"), 80000);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->queryValue("app_instance_id"), "");
    // A configured base that is no web URL falls back to the local stand-in.
    ::setenv(kVZAConfigURLEnvironmentKey, "ftp://example", 1);
    // A base that is not http(s) is replaced by the built-in default.
    EXPECT_EQ(VZAServiceEndpoints::configurationBaseURL(), kVZADefaultServiceBaseURL);
    ::unsetenv(kVZAConfigURLEnvironmentKey);
    // With the variable unset, uploads go to the default base followed by "/a".
    EXPECT_EQ(VZAServiceEndpoints::uploadURL()->absoluteString(),
              std::string(kVZADefaultServiceBaseURL) + "/a");
}

// A configuration stored whole by a build that did not bound it is trimmed when it is
// loaded, and stored again trimmed with the fetch time it had, so the next start loads
// only what is kept and the configuration is not fetched early.
TEST_F(VZARemoteConfigStoreTest, AConfigurationStoredWholeIsTrimmedAtTheNextStartAndKeepsItsFetchTime) {
    std::vector<std::pair<std::string, std::string>> settings;
    // 3000 keys that no accessor reads, plus one real key, so trimming must drop the unread ones
    // yet keep the upload interval.
    for (int i = 0; i < 3000; ++i) settings.emplace_back("measurement.unread." + std::to_string(i), "1");
    settings.emplace_back("measurement.upload.interval", "7200000");
    auto whole = VZATestMeasurementConfig("1:app", 7, settings);
    NanoObjectArray entries;
    // Ten more entries than are kept, each blacklisted, so survivors can be told apart from
    // dropped ones.
    for (size_t i = 0; i < VZAMeasurementConfigBounds::kMaxEventConfigs + 10; ++i) {
        auto entry = std::make_shared<VZAPBEventConfig>();
        NanoSetString(entry.get(), VZAPBSlot::EventConfig::kName, fnd::Value("e" + std::to_string(i)));
        NanoSetBool(entry.get(), VZAPBSlot::EventConfig::kBlacklisted, true);
        entries.push_back(entry);
    }
    NanoSetArray(&whole, VZAPBSlot::MeasurementConfig::kEventConfig, entries);
    // As the earlier build stored it, fetched a minute ago.
    ASSERT_TRUE(db_->measurementConfig().updateRemoteConfig(whole, nullptr));
    // The fetch time is taken before the clock moves 60 s. Each start must report this time, not
    // the time of its own re-store.
    const double fetchedAt = dispatch::Clock::date().unixSeconds();
    clock_.advance(60);

    auto storedEntries = [&] {
        auto stored = db_->measurementConfig().queryMeasurementConfig(nullptr);
        return stored ? NanoGetMessageArray<VZAPBEventConfig>(stored.get(),
                                                              VZAPBSlot::MeasurementConfig::kEventConfig)
                            .size()
                      : 0;
    };
    // The first start finds the whole configuration, trims it and logs 29026. The second finds it
    // already trimmed and logs nothing.
    for (const bool trimmedBefore : {false, true}) {
        SCOPED_TRACE(trimmedBefore ? "second start" : "first start");
        VZAMonitorCapture capture;
        std::shared_ptr<VZARemoteConfig> started;
        queue_.sync([&] { started = VZARemoteConfig::createWithDatabase("1:app", db_.get()); });
        ASSERT_TRUE(started);
        EXPECT_EQ(capture.containsCode(29026), !trimmedBefore);
        EXPECT_EQ(started->uploadingInterval(), 7200);
        // The first entry is kept and the one at index kMaxEventConfigs is dropped.
        EXPECT_TRUE(started->isEventBlacklisted("e0"));
        EXPECT_FALSE(
            started->eventConfigWithName("e" + std::to_string(VZAMeasurementConfigBounds::kMaxEventConfigs)));
        EXPECT_EQ(storedEntries(), VZAMeasurementConfigBounds::kMaxEventConfigs);
        // The preserved fetch time is 60 s old, well under the 3600 s cache time, so the
        // configuration is not yet expired.
        EXPECT_EQ(started->lastRemoteConfigUpdateTimestamp(), fetchedAt);
        EXPECT_FALSE(started->isExpired());
    }
}

}  // namespace
