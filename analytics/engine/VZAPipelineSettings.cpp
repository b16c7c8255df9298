#include "analytics/engine/VZAPipelineSettings.h"

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZANameTables.h"

int64_t VZAPipelineSettings::uploadMaxEventsPerBundle() const {
    return config_->uploadMaxEventsPerBundle();
}

int64_t VZAPipelineSettings::uploadMaxSizeLimitBytes() const {
    return config_->uploadMaxSizeLimitBytes();
}

int32_t VZAPipelineSettings::maxConversionsPerDay() const {
    return config_->intValueFromCache("measurement.upload.max_conversions_per_day", 10000, 1000000, 0);
}

int32_t VZAPipelineSettings::maxRealtimeEventCountPerDay() const {
    return config_->intValueFromCache("measurement.upload.max_realtime_events_per_day", 10, 10, 0);
}

// The two switches an experiments flag may override are read through the configuration's
// own accessors, which ask the flag first.
bool VZAPipelineSettings::redundantEngagementRemovalEnabled() const {
    return config_->redundantEngagementRemovalEnabled();
}

bool VZAPipelineSettings::isEventSamplingEnabled() const {
    return config_->intValueFromCache("measurement.event_sampling_enabled", 0, 1, 0) == 1;
}

bool VZAPipelineSettings::isConsentSettingsEnabled() const {
    return config_->isConsentSettingsEnabled();
}

double VZAPipelineSettings::monitoringSamplePeriod() const {
    return config_->timeIntervalInSecondsFromCache("measurement.monitoring.sample_period_millis", 86400,
                                                   604800, 0);
}

int64_t VZAPipelineSettings::version() const {
    return config_->version();
}

int32_t VZAPipelineSettings::analyticsAccountTimeZoneOffsetMinutes() const {
    return config_->intValueFromCache("measurement.account.time_zone_offset_minutes", 0, 900, -900);
}

bool VZAPipelineSettings::isEventBlacklisted(std::string_view name) const {
    if (auto entry = config_->eventConfigWithName(name)) {
        if (NanoHasField(entry.get(), VZAPBSlot::EventConfig::kBlacklisted) &&
            NanoGetBool(entry.get(), VZAPBSlot::EventConfig::kBlacklisted))
            return true;
    }
    const bool isCustom = !name.empty() && name.front() != '_';
    const char* key =
        isCustom ? "measurement.upload.blacklist_public" : "measurement.upload.blacklist_internal";
    return config_->intValueFromCache(key, 0, 1, 0) == 1;
}

bool VZAPipelineSettings::isEventCustomConversion(std::string_view name) const {
    auto entry = config_->eventConfigWithName(name);
    return entry && NanoHasField(entry.get(), VZAPBSlot::EventConfig::kCustomConversion) &&
           NanoGetBool(entry.get(), VZAPBSlot::EventConfig::kCustomConversion);
}

bool VZAPipelineSettings::eventHasSamplingRate(std::string_view name) const {
    auto entry = config_->eventConfigWithName(name);
    return entry && NanoHasField(entry.get(), VZAPBSlot::EventConfig::kSamplingRate);
}

int32_t VZAPipelineSettings::samplingRateForEvent(std::string_view name) const {
    auto entry = config_->eventConfigWithName(name);
    if (!entry || !NanoHasField(entry.get(), VZAPBSlot::EventConfig::kSamplingRate)) return 1;
    const int32_t rate = NanoGetInt32(entry.get(), VZAPBSlot::EventConfig::kSamplingRate);
    return rate >= 2 && rate <= 65535 ? rate : 1;
}

double VZAPipelineSettings::uploadingInterval() const {
    return config_->timeIntervalInSecondsFromCache("measurement.upload.interval", 3600, 86400, 15);
}

double VZAPipelineSettings::uploadingRealTimeInterval() const {
    return config_->timeIntervalInSecondsFromCache("measurement.upload.realtime_upload_interval", 10, 15, 10);
}

double VZAPipelineSettings::uploadingDebugModeInterval() const {
    return config_->timeIntervalInSecondsFromCache("measurement.upload.debug_upload_interval", 1, 15, 1);
}

double VZAPipelineSettings::uploadingInitialDelayInterval() const {
    return config_->timeIntervalInSecondsFromCache("measurement.upload.initial_upload_delay_time", 15, 86400,
                                                   1);
}

int32_t VZAPipelineSettings::uploadingRetryCount() const {
    return config_->intValueFromCache("measurement.upload.retry_count", 6, 24, 1);
}

double VZAPipelineSettings::uploadingRetryInterval() const {
    return config_->timeIntervalInSecondsFromCache("measurement.upload.retry_time", 1800, 86400, 60);
}

double VZAPipelineSettings::uploadingBackoffInterval() const {
    return config_->timeIntervalInSecondsFromCache("measurement.upload.backoff_period", 43200, 604800, 3600);
}

int64_t VZAPipelineSettings::uploadMaxBundlesLimit() const {
    return config_->uploadMaxBundlesLimit();
}

int32_t VZAPipelineSettings::maxBundlesCreatedPerIteration() const {
    return config_->intValueFromCache("measurement.upload.max_bundles_created_per_iteration", 100, 10000, 1);
}

double VZAPipelineSettings::networkTimeout() const {
    return config_->timeIntervalInSecondsFromCache("measurement.network.network_timeout", 60, 3600, 30);
}

bool VZAPipelineSettings::isNetworkBackgroundSessionEnabled() const {
    return config_->isNetworkBackgroundSessionEnabled();
}

bool VZAPipelineSettings::checksumEnabled() const {
    return config_->intValueFromCache("measurement.quality.checksum", 0, 1, 0) == 1;
}
