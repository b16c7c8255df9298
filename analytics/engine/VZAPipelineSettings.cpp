/*
 * Forwards every setting to the remote configuration held in config_, with no caching or
 * conversion of its own. Each call therefore reflects that configuration object at the moment of
 * the call. Range checks, defaults and experiment-flag overrides all happen in the configuration's
 * accessors. The per-event lookups pass the name through unchanged.
 */
#include "analytics/engine/VZAPipelineSettings.h"

#include "analytics/config/VZARemoteConfig.h"

// The result is the configuration's value as it returns it; nothing is clamped here.
int64_t VZAPipelineSettings::uploadMaxEventsPerBundle() const {
    return config_->uploadMaxEventsPerBundle();
}

int64_t VZAPipelineSettings::uploadMaxSizeLimitBytes() const {
    return config_->uploadMaxSizeLimitBytes();
}

int32_t VZAPipelineSettings::maxConversionsPerDay() const {
    return config_->maxConversionsPerDay();
}

int32_t VZAPipelineSettings::maxRealtimeEventCountPerDay() const {
    return config_->maxRealtimeEventCountPerDay();
}

// The two switches an experiments flag may override are read through the configuration's
// own accessors, which ask the flag first.
bool VZAPipelineSettings::redundantEngagementRemovalEnabled() const {
    return config_->redundantEngagementRemovalEnabled();
}

bool VZAPipelineSettings::isEventSamplingEnabled() const {
    return config_->isEventSamplingEnabled();
}

bool VZAPipelineSettings::isConsentSettingsEnabled() const {
    return config_->isConsentSettingsEnabled();
}

// Seconds, the same unit as the samplePeriod that monitoringDataForDispatchWithSamplePeriod
// compares a sample's age against.
double VZAPipelineSettings::monitoringSamplePeriod() const {
    return config_->monitoringSamplePeriod();
}

int64_t VZAPipelineSettings::version() const {
    return config_->version();
}

int32_t VZAPipelineSettings::analyticsAccountTimeZoneOffsetMinutes() const {
    return config_->analyticsAccountTimeZoneOffsetMinutes();
}

// The name is passed as given, so callers must already use the internal name form the
// configuration's entries are keyed by.
bool VZAPipelineSettings::isEventBlacklisted(std::string_view name) const {
    return config_->isEventBlacklisted(name);
}

bool VZAPipelineSettings::isEventCustomConversion(std::string_view name) const {
    return config_->isEventCustomConversion(name);
}

bool VZAPipelineSettings::eventHasSamplingRate(std::string_view name) const {
    return config_->eventHasSamplingRate(name);
}

// Any filtering of the rate to 2 through 65,535, and the fallback of 1, is the configuration's.
// This method adds nothing.
int32_t VZAPipelineSettings::samplingRateForEvent(std::string_view name) const {
    return config_->samplingRateForEvent(name);
}

double VZAPipelineSettings::uploadingInterval() const {
    return config_->uploadingInterval();
}

double VZAPipelineSettings::uploadingRealTimeInterval() const {
    return config_->uploadingRealTimeInterval();
}

double VZAPipelineSettings::uploadingDebugModeInterval() const {
    return config_->uploadingDebugModeInterval();
}

double VZAPipelineSettings::uploadingInitialDelayInterval() const {
    return config_->uploadingInitialDelayInterval();
}

int32_t VZAPipelineSettings::uploadingRetryCount() const {
    return config_->uploadingRetryCount();
}

double VZAPipelineSettings::uploadingRetryInterval() const {
    return config_->uploadingRetryInterval();
}

double VZAPipelineSettings::uploadingBackoffInterval() const {
    return config_->uploadingBackoffInterval();
}

int64_t VZAPipelineSettings::uploadMaxBundlesLimit() const {
    return config_->uploadMaxBundlesLimit();
}

int32_t VZAPipelineSettings::maxBundlesCreatedPerIteration() const {
    return config_->maxBundlesCreatedPerIteration();
}

double VZAPipelineSettings::networkTimeout() const {
    return config_->networkTimeout();
}

bool VZAPipelineSettings::isNetworkBackgroundSessionEnabled() const {
    return config_->isNetworkBackgroundSessionEnabled();
}

bool VZAPipelineSettings::checksumEnabled() const {
    return config_->checksumEnabled();
}
