#include "analytics/config/VZARemoteConfig.h"

#include <charconv>
#include <cmath>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/model/VZANameTables.h"

namespace {

// The setting text as a number: optional sign, digits, optional fraction; surrounding
// white space is tolerated. Grouping separators and exponents are not numbers here.
std::optional<double> VZARemoteConfigParse(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-')) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

VZARemoteConfig::VZARemoteConfig(std::string appID, bool isDefaultInstance)
    : isDefaultInstance_(isDefaultInstance), appID_(std::move(appID)) {}

const std::shared_ptr<VZARemoteConfig>& VZARemoteConfig::defaultInstance() {
    static const std::shared_ptr<VZARemoteConfig> shared(new VZARemoteConfig("", true));
    return shared;
}

std::shared_ptr<VZARemoteConfig> VZARemoteConfig::create(std::string appID,
                                                         const VZAPBMeasurementConfig* config) {
    if (appID.empty()) {
        VZAMeasurement::monitor()->logWithLevel(
            1, 29000, "Cannot init remote configuration without valid Vodade App ID");
        return nullptr;
    }
    std::shared_ptr<VZARemoteConfig> instance(new VZARemoteConfig(std::move(appID), false));
    if (config) {
        auto appIDOfConfig = NanoGetString(config, VZAPBSlot::MeasurementConfig::kAppId);
        if (appIDOfConfig && *appIDOfConfig == instance->appID_) {
            instance->remoteConfigProto_ = std::make_unique<VZAPBMeasurementConfig>(*config);
            instance->parseRemoteConfigFromMeasurementConfig(*config);
        }
    }
    return instance;
}

void VZARemoteConfig::parseRemoteConfigFromMeasurementConfig(const VZAPBMeasurementConfig& config) {
    const auto& monitor = VZAMeasurement::monitor();
    auto settings =
        NanoGetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, &VZAPBSetting::wrapperClass);
    if (!settings) {
        monitor->logWithLevel(2, 29012, "Cannot parse empty measurement config. Using default values");
        return;
    }
    if (NanoGetString(&config, VZAPBSlot::MeasurementConfig::kAppId).value_or("") != appID_) return;
    auto eventConfigs =
        NanoGetMessageArray<VZAPBEventConfig>(&config, VZAPBSlot::MeasurementConfig::kEventConfig);
    {
        std::lock_guard lock(mutex_);
        cachedValueByRemoteConfigKeys_.clear();
        for (const auto& element : *settings) {
            auto* message = std::get_if<std::shared_ptr<NANOMessageBase>>(&element);
            if (!message || !*message) continue;
            auto name = NanoGetString(message->get(), VZAPBSlot::Setting::kName);
            auto value = NanoGetString(message->get(), VZAPBSlot::Setting::kValue);
            if (!name || name->empty() || !value) {
                monitor->logWithLevel(5, 29019, "Cannot cache empty configuration value");
                continue;
            }
            cachedValueByRemoteConfigKeys_[*name] = *value;
        }
        cachedEventConfigByEventName_.clear();
        for (auto& eventConfig : eventConfigs) {
            std::string name = NanoGetString(eventConfig.get(), VZAPBSlot::EventConfig::kName).value_or("");
            if (name.empty()) {
                monitor->logWithLevel(5, 29013,
                                      "Cannot cache event configuration with an empty configuration name");
                continue;
            }
            for (const auto& [publicName, internalName] : VZAPublicToInternalEventNames()) {
                if (publicName == name) {
                    name = internalName;
                    break;
                }
            }
            cachedEventConfigByEventName_.insert_or_assign(name, *eventConfig);
        }
    }
    if (NanoHasField(&config, VZAPBSlot::MeasurementConfig::kVersion))
        monitor->logWithLevel(7, 29014, "Successfully parsed a configuration. Version",
                              NanoGetInt64(&config, VZAPBSlot::MeasurementConfig::kVersion));
}

void VZARemoteConfig::reset() {
    std::lock_guard lock(mutex_);
    cachedValueByRemoteConfigKeys_.clear();
    cachedEventConfigByEventName_.clear();
    if (!isDefaultInstance_) remoteConfigProto_.reset();
}

int64_t VZARemoteConfig::version() const {
    std::lock_guard lock(mutex_);
    if (!remoteConfigProto_ ||
        !NanoHasField(remoteConfigProto_.get(), VZAPBSlot::MeasurementConfig::kVersion))
        return -1;
    return NanoGetInt64(remoteConfigProto_.get(), VZAPBSlot::MeasurementConfig::kVersion);
}

std::optional<double> VZARemoteConfig::cachedNumber(std::string_view key, double minValue, double maxValue,
                                                    double divisor) {
    if (key.empty()) {
        VZAMeasurement::monitor()->logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto it = cachedValueByRemoteConfigKeys_.find(std::string(key));
    if (it == cachedValueByRemoteConfigKeys_.end()) return std::nullopt;
    if (auto* number = std::get_if<double>(&it->second)) return *number;
    std::optional<double> parsed = VZARemoteConfigParse(std::get<std::string>(it->second));
    if (parsed && divisor != 1.0) parsed = std::trunc(*parsed) / divisor;
    if (!parsed || *parsed < minValue || *parsed > maxValue) {
        cachedValueByRemoteConfigKeys_.erase(it);
        return std::nullopt;
    }
    it->second = *parsed;
    return parsed;
}

double VZARemoteConfig::timeIntervalInSecondsFromCache(std::string_view key, double defaultValue,
                                                       double maxValue, double minValue) {
    return cachedNumber(key, minValue, maxValue, 1000.0).value_or(defaultValue);
}

int32_t VZARemoteConfig::intValueFromCache(std::string_view key, int32_t defaultValue, int32_t maxValue,
                                           int32_t minValue) {
    auto number = cachedNumber(key, minValue, maxValue, 1.0);
    return number ? static_cast<int32_t>(*number) : defaultValue;
}

int64_t VZARemoteConfig::int64ValueFromCache(std::string_view key, int64_t defaultValue, int64_t maxValue,
                                             int64_t minValue) {
    auto number = cachedNumber(key, static_cast<double>(minValue), static_cast<double>(maxValue), 1.0);
    return number ? static_cast<int64_t>(*number) : defaultValue;
}

std::unique_ptr<VZAPBEventConfig> VZARemoteConfig::eventConfigWithName(std::string_view name) {
    if (name.empty()) {
        VZAMeasurement::monitor()->logWithLevel(5, 29006, "Cannot find event config with empty event name");
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto it = cachedEventConfigByEventName_.find(std::string(name));
    if (it == cachedEventConfigByEventName_.end()) return nullptr;
    return std::make_unique<VZAPBEventConfig>(it->second);
}

int32_t VZARemoteConfig::maxEventsStored() {
    return intValueFromCache("measurement.store.max_stored_events_per_app", 100000, 1000000, 0);
}

double VZARemoteConfig::maxQueueTime() {
    return timeIntervalInSecondsFromCache("measurement.upload.max_queue_time", 2419200, 7862400, 604800);
}

double VZARemoteConfig::databaseDeleteStaleBundlesInterval() {
    return timeIntervalInSecondsFromCache("measurement.upload.stale_data_deletion_interval", 86400, 604800,
                                          3600);
}

int64_t VZARemoteConfig::uploadMaxBundlesLimit() {
    return int64ValueFromCache("measurement.upload.max_bundles", 100, 10000, 1);
}

int64_t VZARemoteConfig::uploadMaxSizeLimitBytes() {
    return int64ValueFromCache("measurement.upload.max_batch_size", 65536, 10485760, 0);
}

int64_t VZARemoteConfig::uploadMaxEventsPerBundle() {
    return int64ValueFromCache("measurement.upload.max_events_per_bundle", 1000, 1000000, 1);
}

bool VZARemoteConfig::configurableLimitsEnabled() {
    return intValueFromCache("measurement.upload.configurable_limits_enabled", 1, 1, 0) == 1;
}

int32_t VZARemoteConfig::maxPublicEventParams() {
    if (!configurableLimitsEnabled()) return 25;
    return intValueFromCache("measurement.upload.max_public_event_params", 25, 100, 25);
}

int32_t VZARemoteConfig::maxPublicUserProperties() {
    if (!configurableLimitsEnabled()) return 25;
    return intValueFromCache("measurement.upload.max_public_user_properties", 25, 100, 25);
}

int32_t VZARemoteConfig::maxEventNameCardinality() {
    if (!configurableLimitsEnabled()) return 500;
    return intValueFromCache("measurement.upload.max_event_name_cardinality", 500, 2000, 500);
}

double VZARemoteConfig::adIDCacheTime() {
    return timeIntervalInSecondsFromCache("measurement.ad_id_cache_time", 1, 86400, 0);
}

bool VZARemoteConfig::gateIDFAOnATTMASEnabled() {
    return intValueFromCache("measurement.attmas_gate", 0, 1, 0) == 1;
}

bool VZARemoteConfig::lastAdvertisingIDResetFeatureEnabled() {
    return intValueFromCache("measurement.last_advertising_id_reset_feature_enabled", 1, 1, 0) == 1;
}

bool VZARemoteConfig::isConsentSettingsEnabled() {
    return intValueFromCache("measurement.api.consent_settings", 1, 1, 0) == 1;
}

bool VZARemoteConfig::isConsentSettings3PEnabled() {
    return intValueFromCache("measurement.api.consent_settings_3p", 1, 1, 0) == 1;
}
