#include "analytics/config/VZARemoteConfig.h"

#include <gtest/gtest.h>

#include <clocale>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBSetting.h"

namespace {

VZAPBMeasurementConfig VZARemoteConfigTestConfig(const std::string& appID,
                                                 std::vector<std::pair<std::string, std::string>> settings) {
    VZAPBMeasurementConfig config;
    NanoSetString(&config, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value(appID));
    NanoSetInt64(&config, VZAPBSlot::MeasurementConfig::kVersion, 7);
    NanoObjectArray array;
    for (const auto& [name, value] : settings) {
        auto setting = std::make_shared<VZAPBSetting>();
        NanoSetString(setting.get(), VZAPBSlot::Setting::kName, fnd::Value(name));
        NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value(value));
        array.push_back(setting);
    }
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, array);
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
    EXPECT_FALSE(VZARemoteConfig::create("", nullptr));
}

TEST(VZARemoteConfigTest, TypedReadsKeepBoundsAndIgnoreTheLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = previous ? previous : "C";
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

    auto entry = config->eventConfigWithName("_f");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(NanoGetBool(entry.get(), VZAPBSlot::EventConfig::kBlacklisted));
    VZAMonitorCapture capture;
    EXPECT_FALSE(config->eventConfigWithName(""));
    EXPECT_EQ(capture.codes(), std::vector<int64_t>{29006});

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
    EXPECT_FALSE(limitsOff->configurableLimitsEnabled());
    EXPECT_EQ(limitsOff->maxPublicEventParams(), 25);

    auto other = VZARemoteConfig::create(
        "1:app",
        std::make_unique<VZAPBMeasurementConfig>(
            VZARemoteConfigTestConfig("2:other", {{"measurement.upload.max_public_event_params", "60"}}))
            .get());
    EXPECT_EQ(other->maxPublicEventParams(), 25);
    EXPECT_EQ(other->version(), -1);
}

}  // namespace
