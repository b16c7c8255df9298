#pragma once
// VZAPipelineSettings — the typed limits, intervals and switches that bundling, sampling
// and upload read from the remote configuration in force, each with its key, default,
// maximum and minimum, and the per-event entries (blacklisting, custom conversions,
// sampling rates) they consult.
//
// What a caller may rely on:
// - Every value is read from the configuration at the moment of the call, so a newly
//   applied configuration takes effect at the next read. Intervals are seconds.
// - A value outside its range reads as its default (the configuration's own rule).
// - Safe on any thread (the configuration locks its caches).

#include <cstdint>
#include <memory>
#include <string_view>

class VZARemoteConfig;

class VZAPipelineSettings {
  public:
    explicit VZAPipelineSettings(std::shared_ptr<VZARemoteConfig> config) : config_(std::move(config)) {}

    const std::shared_ptr<VZARemoteConfig>& config() const { return config_; }

    // --- Bundling
    int64_t uploadMaxEventsPerBundle() const;
    int64_t uploadMaxSizeLimitBytes() const;
    int32_t maxConversionsPerDay() const;
    int32_t maxRealtimeEventCountPerDay() const;
    bool redundantEngagementRemovalEnabled() const;
    bool isEventSamplingEnabled() const;
    bool isConsentSettingsEnabled() const;
    double monitoringSamplePeriod() const;
    int64_t version() const;
    int32_t analyticsAccountTimeZoneOffsetMinutes() const;

    // --- Per-event entries (internal name form)
    bool isEventBlacklisted(std::string_view name) const;
    bool isEventCustomConversion(std::string_view name) const;
    bool eventHasSamplingRate(std::string_view name) const;
    // The entry's rate when it lies from 2 to 65,535; 1 otherwise and without an entry.
    int32_t samplingRateForEvent(std::string_view name) const;

    // --- Upload
    double uploadingInterval() const;
    double uploadingRealTimeInterval() const;
    double uploadingDebugModeInterval() const;
    double uploadingInitialDelayInterval() const;
    int32_t uploadingRetryCount() const;
    double uploadingRetryInterval() const;
    double uploadingBackoffInterval() const;
    int64_t uploadMaxBundlesLimit() const;
    int32_t maxBundlesCreatedPerIteration() const;
    double networkTimeout() const;
    bool isNetworkBackgroundSessionEnabled() const;
    bool checksumEnabled() const;

  private:
    std::shared_ptr<VZARemoteConfig> config_;
};
