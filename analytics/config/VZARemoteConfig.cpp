#include "analytics/config/VZARemoteConfig.h"

#include <charconv>
#include <cmath>

#include "analytics/config/VZARemoteConfigExperiments.h"
#include "analytics/config/VZAServiceEndpoints.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/engine/VZAUploader.h"
#include "analytics/experiments/VZAEManager.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAIdentifiers.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/model/VZANameTables.h"
#include "analytics/model/VZAQueryString.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/UUID.h"
#include "platform/security/SecureRandom.h"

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

namespace {

struct VZARemoteConfigRunning {
    std::mutex mutex;
    std::shared_ptr<VZARemoteConfig> config;
};

VZARemoteConfigRunning& VZARemoteConfigRunningState() {
    static auto* state = new VZARemoteConfigRunning();
    return *state;
}

}  // namespace

std::shared_ptr<VZARemoteConfig> VZARemoteConfig::running() {
    auto& state = VZARemoteConfigRunningState();
    {
        std::lock_guard lock(state.mutex);
        if (state.config) return state.config;
    }
    return defaultInstance();
}

void VZARemoteConfig::setRunning(std::shared_ptr<VZARemoteConfig> config) {
    auto& state = VZARemoteConfigRunningState();
    std::lock_guard lock(state.mutex);
    state.config = std::move(config);
}

void VZARemoteConfig::clearRunning(const std::shared_ptr<VZARemoteConfig>& config) {
    auto& state = VZARemoteConfigRunningState();
    std::lock_guard lock(state.mutex);
    if (state.config == config) state.config.reset();
}

std::shared_ptr<VZARemoteConfig> VZARemoteConfig::create(std::string appID,
                                                         const VZAPBMeasurementConfig* config,
                                                         std::shared_ptr<VZAEManager> experimentManager) {
    if (appID.empty()) {
        VZAMonitor::shared()->logWithLevel(1, 29000,
                                           "Cannot init remote configuration without valid Vodade App ID");
        return nullptr;
    }
    std::shared_ptr<VZARemoteConfig> instance(new VZARemoteConfig(std::move(appID), false));
    instance->attachExperiments(std::move(experimentManager));
    if (config) {
        auto appIDOfConfig = NanoGetString(config, VZAPBSlot::MeasurementConfig::kAppId);
        if (appIDOfConfig && *appIDOfConfig == instance->appID_) {
            instance->adopt(*config);
        }
    }
    return instance;
}

std::shared_ptr<VZARemoteConfig> VZARemoteConfig::createWithDatabase(
    std::string appID, VZADatabase* database, std::shared_ptr<VZAEManager> experimentManager) {
    const auto& monitor = VZAMonitor::shared();
    if (appID.empty()) {
        monitor->logWithLevel(1, 29000, "Cannot init remote configuration without valid Vodade App ID");
        return nullptr;
    }
    if (!database) {
        monitor->logWithLevel(1, 29001, "Cannot init remote configuration without valid database");
        return nullptr;
    }
    std::shared_ptr<VZARemoteConfig> instance(new VZARemoteConfig(std::move(appID), false));
    instance->database_ = database;
    instance->attachExperiments(std::move(experimentManager));
    if (auto stored = instance->measurementConfigFromDatabase()) {
        // What was stored was checked when it was stored; a file from another app ID is
        // still not applied.
        if (NanoGetString(stored.get(), VZAPBSlot::MeasurementConfig::kAppId).value_or("") ==
            instance->appID_)
            instance->adopt(*stored);
    }
    return instance;
}

void VZARemoteConfig::setDatabase(VZADatabase* database) {
    if (!isDefaultInstance_) database_ = database;
}

void VZARemoteConfig::adopt(const VZAPBMeasurementConfig& config) {
    {
        std::lock_guard lock(mutex_);
        remoteConfigProto_ = std::make_unique<VZAPBMeasurementConfig>(config);
    }
    parseRemoteConfigFromMeasurementConfig(config);
}

bool VZARemoteConfig::updateMeasurementConfig(const VZAPBMeasurementConfig& config) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig");
    const auto& monitor = VZAMonitor::shared();
    if (isDefaultInstance_) {
        monitor->logWithLevel(2, 29002, "Cannot update the default measurement configuration");
        return false;
    }
    if (VZAIdentifiers::sharedInstance().origin().value_or("") == "az" &&
        NanoGetString(&config, VZAPBSlot::MeasurementConfig::kAdzuvAppId).value_or("") != appID_) {
        monitor->logWithLevel(2, 29022, "Cannot set measurement config when Adzuv App ID does not match");
        return false;
    }
    if (NanoGetString(&config, VZAPBSlot::MeasurementConfig::kAppId).value_or("") != appID_) {
        monitor->logWithLevel(2, 29004, "Cannot set measurement config when Vodade App ID does not match");
        return false;
    }
    VZADatabase* database = database_.load();
    if (!database) {
        monitor->logWithLevel(1, 29005, "Cannot store config into the database");
        return false;
    }
    fnd::Error error;
    if (!database->measurementConfig().updateRemoteConfig(config, &error)) {
        monitor->logWithLevel(1, 29005, "Cannot store config into the database", error);
        return false;
    }
    adopt(config);
    return true;
}

std::unique_ptr<VZAPBMeasurementConfig> VZARemoteConfig::measurementConfigFromDatabase() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
    const auto& monitor = VZAMonitor::shared();
    VZADatabase* database = database_.load();
    if (isDefaultInstance_ || !database) {
        monitor->logWithLevel(
            2, 29015,
            "Cannot retrieve a measurement configuration from the database for the default instance");
        return nullptr;
    }
    fnd::Error error;
    auto config = database->measurementConfig().queryMeasurementConfig(&error);
    if (!config) {
        if (error.code() != 0)
            monitor->logWithLevel(2, 29016, "Cannot retrieve configuration data from database. Error", error);
        else
            monitor->logWithLevel(
                7, 29017,
                "Configuration was not found in database. The configuration will be fetched "
                "from the network when necessary");
    }
    return config;
}

VZARemoteConfig::~VZARemoteConfig() {
    if (experiments_) experiments_->detach();
}

void VZARemoteConfig::attachExperiments(std::shared_ptr<VZAEManager> experimentManager) {
    if (!experimentManager) return;
    // The provider is detached before this object goes (see the destructor).
    experiments_ =
        VZARemoteConfigExperiments::create(std::move(experimentManager), VZAUploader::libraryVersion(),
                                           [this]() -> std::optional<std::map<std::string, std::string>> {
                                               auto properties = dynamicCustomPropertiesForSDKProperty();
                                               if (!properties) return std::nullopt;
                                               std::map<std::string, std::string> out;
                                               for (const auto& [key, value] : *properties)
                                                   out[key] = value.stringValue();
                                               return out;
                                           });
    randomGeneratorsEnabled_ = currentRandomGeneratorStudyEnabledFlag();
}

bool VZARemoteConfig::activateNewSnapshot() {
    if (!experiments_ || !experiments_->activateNewSnapshot()) return false;
    randomGeneratorsEnabled_ = currentRandomGeneratorStudyEnabledFlag();
    return true;
}

std::vector<int64_t> VZARemoteConfig::experimentIDs() const {
    return experiments_ ? experiments_->experimentIDs() : std::vector<int64_t>{};
}

bool VZARemoteConfig::currentRandomGeneratorStudyEnabledFlag() const {
    return experiments_ && experiments_->flag("random_generator_study_enabled").boolValue();
}

bool VZARemoteConfig::overridableFlag(const VZARemoteConfigSetting& setting) {
    if (experiments_ && !setting.experimentFlag.empty())
        if (auto value = experiments_->snapshotFlag(std::string(setting.experimentFlag)); !value.isNull())
            return value.boolValue();
    return flag(setting);
}

std::optional<fnd::Dictionary> VZARemoteConfig::dynamicCustomPropertiesForSDKProperty() const {
    if (!randomGeneratorStudyEnabled()) return std::nullopt;
    fnd::Dictionary properties{{"random_uuid", fnd::Value(fnd::UUID::random().compactString())}};
    uint8_t bytes[16];
    if (security::randomBytes(bytes)) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string text;
        for (uint8_t byte : bytes) {
            text += kDigits[byte >> 4];
            text += kDigits[byte & 0xF];
        }
        properties.set("random_security", fnd::Value(text));
    }
    return properties;
}

std::unique_ptr<VZAPBMeasurementConfig> VZARemoteConfig::measurementConfig() const {
    std::lock_guard lock(mutex_);
    return remoteConfigProto_ ? std::make_unique<VZAPBMeasurementConfig>(*remoteConfigProto_) : nullptr;
}

double VZARemoteConfig::lastRemoteConfigUpdateTimestamp() {
    const auto& monitor = VZAMonitor::shared();
    VZADatabase* database = database_.load();
    if (isDefaultInstance_ || !database) {
        monitor->logWithLevel(
            2, 29008, "Cannot fetch the last configuration update timestamp from the default instance");
        return 0;
    }
    fnd::Error error;
    auto timestamp = database->measurementConfig().lastRemoteConfigUpdateTimestamp(&error);
    if (!timestamp && error.code() != 0)
        monitor->logWithLevel(4, 29009, "Failed to query last configuration update timestamp. Error", error);
    return timestamp.value_or(0);
}

bool VZARemoteConfig::isExpired() {
    if (isDefaultInstance_) {
        VZAMonitor::shared()->logWithLevel(
            2, 29007, "Cannot fetch the last update timestamp from the default configuration");
        return false;
    }
    const double now = dispatch::Clock::date().unixSeconds();
    return std::fabs(now - lastRemoteConfigUpdateTimestamp()) >= remoteConfigCacheTimeInterval();
}

std::optional<fnd::URL> VZARemoteConfig::remoteConfigURLWithAppInstanceID(
    const std::optional<std::string>& appInstanceID, const std::optional<std::string>& platform,
    int64_t SDKVersion) {
    std::optional<std::string> instance = appInstanceID;
    if (VZAConsentSettingsUtil::isAnalyticsStorageDenied()) {
        instance = std::string();
    } else if (!appInstanceID || !platform) {
        VZAMonitor::shared()->logWithLevel(
            2, 29010,
            "Cannot create a URL to fetch a configuration with empty app instance ID or empty platform (app "
            "instance, platform)",
            appInstanceID ? fnd::Value(*appInstanceID) : fnd::Value(),
            platform ? fnd::Value(*platform) : fnd::Value());
        return std::nullopt;
    }
    fnd::Dictionary query{{"app_instance_id", fnd::Value(instance.value_or(""))},
                          {"platform", fnd::Value(platform.value_or(""))},
                          {"zav_version", fnd::Value(SDKVersion)}};
    return fnd::URL::parse(VZAServiceEndpoints::configurationBaseURL() + "/config/app/" +
                           VZAQueryEscape(appID_) + "?" + VZAQueryString(query));
}

void VZARemoteConfig::parseRemoteConfigFromMeasurementConfig(const VZAPBMeasurementConfig& config) {
    const auto& monitor = VZAMonitor::shared();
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
    {
        std::lock_guard lock(mutex_);
        cachedValueByRemoteConfigKeys_.clear();
        cachedEventConfigByEventName_.clear();
        if (!isDefaultInstance_) remoteConfigProto_.reset();
    }
    if (experiments_) experiments_->resetManager();
    randomGeneratorsEnabled_ = currentRandomGeneratorStudyEnabledFlag();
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
        VZAMonitor::shared()->logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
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
        VZAMonitor::shared()->logWithLevel(5, 29006, "Cannot find event config with empty event name");
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto it = cachedEventConfigByEventName_.find(std::string(name));
    if (it == cachedEventConfigByEventName_.end()) return nullptr;
    return std::make_unique<VZAPBEventConfig>(it->second);
}

bool VZARemoteConfig::isEventBlacklisted(std::string_view name) {
    auto entry = eventConfigWithName(name);
    if (entry && NanoHasField(entry.get(), VZAPBSlot::EventConfig::kBlacklisted) &&
        NanoGetBool(entry.get(), VZAPBSlot::EventConfig::kBlacklisted))
        return true;
    return VZAIsCustomName(name) ? blacklistPublic() : blacklistInternal();
}

bool VZARemoteConfig::isEventCustomConversion(std::string_view name) {
    auto entry = eventConfigWithName(name);
    return entry && NanoHasField(entry.get(), VZAPBSlot::EventConfig::kCustomConversion) &&
           NanoGetBool(entry.get(), VZAPBSlot::EventConfig::kCustomConversion);
}

bool VZARemoteConfig::eventHasSamplingRate(std::string_view name) {
    auto entry = eventConfigWithName(name);
    return entry && NanoHasField(entry.get(), VZAPBSlot::EventConfig::kSamplingRate);
}

int32_t VZARemoteConfig::samplingRateForEvent(std::string_view name) {
    auto entry = eventConfigWithName(name);
    if (!entry || !NanoHasField(entry.get(), VZAPBSlot::EventConfig::kSamplingRate)) return 1;
    const int32_t rate = NanoGetInt32(entry.get(), VZAPBSlot::EventConfig::kSamplingRate);
    return rate >= 2 && rate <= 65535 ? rate : 1;
}

int32_t VZARemoteConfig::maxEventsStored() {
    return intValue(VZARemoteConfigSettings::kMaxEventsStored);
}

double VZARemoteConfig::maxQueueTime() {
    return interval(VZARemoteConfigSettings::kMaxQueueTime);
}

double VZARemoteConfig::databaseDeleteStaleBundlesInterval() {
    return interval(VZARemoteConfigSettings::kDatabaseDeleteStaleBundlesInterval);
}

int64_t VZARemoteConfig::uploadMaxBundlesLimit() {
    return int64Value(VZARemoteConfigSettings::kUploadMaxBundlesLimit);
}

int64_t VZARemoteConfig::uploadMaxSizeLimitBytes() {
    return int64Value(VZARemoteConfigSettings::kUploadMaxSizeLimitBytes);
}

int64_t VZARemoteConfig::uploadMaxEventsPerBundle() {
    return int64Value(VZARemoteConfigSettings::kUploadMaxEventsPerBundle);
}

bool VZARemoteConfig::configurableLimitsEnabled() {
    return flag(VZARemoteConfigSettings::kConfigurableLimitsEnabled);
}

int32_t VZARemoteConfig::maxPublicEventParams() {
    if (!configurableLimitsEnabled()) return 25;
    return intValue(VZARemoteConfigSettings::kMaxPublicEventParams);
}

int32_t VZARemoteConfig::maxPublicUserProperties() {
    if (!configurableLimitsEnabled()) return 25;
    return intValue(VZARemoteConfigSettings::kMaxPublicUserProperties);
}

int32_t VZARemoteConfig::maxEventNameCardinality() {
    if (!configurableLimitsEnabled()) return 500;
    return intValue(VZARemoteConfigSettings::kMaxEventNameCardinality);
}

double VZARemoteConfig::adIDCacheTime() {
    return interval(VZARemoteConfigSettings::kAdIDCacheTime);
}

bool VZARemoteConfig::gateIDFAOnATTMASEnabled() {
    return flag(VZARemoteConfigSettings::kGateIDFAOnATTMASEnabled);
}

bool VZARemoteConfig::lastAdvertisingIDResetFeatureEnabled() {
    return flag(VZARemoteConfigSettings::kLastAdvertisingIDResetFeatureEnabled);
}

bool VZARemoteConfig::isConsentSettingsEnabled() {
    return flag(VZARemoteConfigSettings::kIsConsentSettingsEnabled);
}

bool VZARemoteConfig::isConsentSettings3PEnabled() {
    return flag(VZARemoteConfigSettings::kIsConsentSettings3PEnabled);
}

double VZARemoteConfig::uploadingBackoffInterval() {
    return interval(VZARemoteConfigSettings::kUploadingBackoffInterval);
}
int32_t VZARemoteConfig::maxAudienceCount() {
    return intValue(VZARemoteConfigSettings::kMaxAudienceCount);
}
int32_t VZARemoteConfig::maxFiltersPerAudience() {
    return intValue(VZARemoteConfigSettings::kMaxFiltersPerAudience);
}
int32_t VZARemoteConfig::maxFilterResultCount() {
    return intValue(VZARemoteConfigSettings::kMaxFilterResultCount);
}
int32_t VZARemoteConfig::maxParametersPerFilter() {
    return intValue(VZARemoteConfigSettings::kMaxParametersPerFilter);
}
double VZARemoteConfig::monitoringSamplePeriod() {
    return interval(VZARemoteConfigSettings::kMonitoringSamplePeriod);
}
bool VZARemoteConfig::isNetworkBackgroundSessionEnabled() {
    return overridableFlag(VZARemoteConfigSettings::kIsNetworkBackgroundSessionEnabled);
}
double VZARemoteConfig::networkTimeout() {
    return interval(VZARemoteConfigSettings::kNetworkTimeout);
}
double VZARemoteConfig::sessionDefaultMinimumInterval() {
    return interval(VZARemoteConfigSettings::kSessionDefaultMinimumInterval);
}
double VZARemoteConfig::sessionDefaultTimeoutInterval() {
    return interval(VZARemoteConfigSettings::kSessionDefaultTimeoutInterval);
}
double VZARemoteConfig::sessionEventUserEngagementInterval() {
    return interval(VZARemoteConfigSettings::kSessionEventUserEngagementInterval);
}
bool VZARemoteConfig::efficientEngagementReportingEnabled() {
    return overridableFlag(VZARemoteConfigSettings::kEfficientEngagementReportingEnabled);
}
bool VZARemoteConfig::redundantEngagementRemovalEnabled() {
    return overridableFlag(VZARemoteConfigSettings::kRedundantEngagementRemovalEnabled);
}
int32_t VZARemoteConfig::maxConversionsPerDay() {
    return intValue(VZARemoteConfigSettings::kMaxConversionsPerDay);
}
int32_t VZARemoteConfig::maxEventsPerDay() {
    return intValue(VZARemoteConfigSettings::kMaxEventsPerDay);
}
int32_t VZARemoteConfig::maxPublicEventsPerDay() {
    return intValue(VZARemoteConfigSettings::kMaxPublicEventsPerDay);
}
int32_t VZARemoteConfig::maxErrorEventsPerDay() {
    return intValue(VZARemoteConfigSettings::kMaxErrorEventsPerDay);
}
int32_t VZARemoteConfig::maxTrackedCurrencies() {
    return intValue(VZARemoteConfigSettings::kMaxTrackedCurrencies);
}
double VZARemoteConfig::uploadingInterval() {
    return interval(VZARemoteConfigSettings::kUploadingInterval);
}
double VZARemoteConfig::uploadingInitialDelayInterval() {
    return interval(VZARemoteConfigSettings::kUploadingInitialDelayInterval);
}
int32_t VZARemoteConfig::uploadingRetryCount() {
    return intValue(VZARemoteConfigSettings::kUploadingRetryCount);
}
double VZARemoteConfig::uploadingRetryInterval() {
    return interval(VZARemoteConfigSettings::kUploadingRetryInterval);
}
int32_t VZARemoteConfig::maxBundlesCreatedPerIteration() {
    return intValue(VZARemoteConfigSettings::kMaxBundlesCreatedPerIteration);
}
int32_t VZARemoteConfig::maxRealtimeEventCountPerDay() {
    return intValue(VZARemoteConfigSettings::kMaxRealtimeEventCountPerDay);
}
double VZARemoteConfig::uploadingDebugModeInterval() {
    return interval(VZARemoteConfigSettings::kUploadingDebugModeInterval);
}
double VZARemoteConfig::uploadingRealTimeInterval() {
    return interval(VZARemoteConfigSettings::kUploadingRealTimeInterval);
}
bool VZARemoteConfig::blacklistInternal() {
    return flag(VZARemoteConfigSettings::kBlacklistInternal);
}
bool VZARemoteConfig::blacklistPublic() {
    return flag(VZARemoteConfigSettings::kBlacklistPublic);
}
bool VZARemoteConfig::isEventSamplingEnabled() {
    return flag(VZARemoteConfigSettings::kIsEventSamplingEnabled);
}
int32_t VZARemoteConfig::analyticsAccountTimeZoneOffsetMinutes() {
    return intValue(VZARemoteConfigSettings::kAnalyticsAccountTimeZoneOffsetMinutes);
}
bool VZARemoteConfig::checksumEnabled() {
    return flag(VZARemoteConfigSettings::kChecksumEnabled);
}
bool VZARemoteConfig::appBackgroundedEventEnabled() {
    return flag(VZARemoteConfigSettings::kAppBackgroundedEventEnabled);
}
bool VZARemoteConfig::appInBackgroundParameterEnabled() {
    return flag(VZARemoteConfigSettings::kAppInBackgroundParameterEnabled);
}
bool VZARemoteConfig::isDeferredDeepLinkEnabled() {
    return flag(VZARemoteConfigSettings::kIsDeferredDeepLinkEnabled);
}
int32_t VZARemoteConfig::maxDeferredDeepLinkRetryCount() {
    return intValue(VZARemoteConfigSettings::kMaxDeferredDeepLinkRetryCount);
}
double VZARemoteConfig::attributionCacheTTLInterval() {
    return interval(VZARemoteConfigSettings::kAttributionCacheTTLInterval);
}
double VZARemoteConfig::remoteConfigCacheTimeInterval() {
    return interval(VZARemoteConfigSettings::kRemoteConfigCacheTimeInterval);
}
