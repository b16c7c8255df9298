#pragma once
// VZAMeasurementSettings — the measurement configuration's values in force, as the whole
// library reads them: every named setting as a typed value with a default, a minimum and a
// maximum (the one table in VZARemoteConfigSettings.h), and the per-event entries
// (blacklisting, custom conversions, sampling rates). VZARemoteConfig, which stores, loads
// and applies configurations, is the one kind of instance that holds values; a reader that
// only reads needs no more than this header.
//
// What a caller may rely on:
// - running() is the configuration the running controller installed, else an instance
//   without a configuration that answers every default. Never null; any thread.
// - A setting is parsed from its decimal text in the C locale, whatever the process
//   locale, at most once per applied configuration; a text that does not parse, or a
//   value below the minimum or above the maximum, reads as the default (never clamped).
//   Interval settings are milliseconds on the wire and read as seconds.
// - The limit getters answer their defaults while configurable limits are off.
// - Readers may run on any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "analytics/config/VZARemoteConfigSettings.h"
#include "analytics/messages/VZAPBEventConfig.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "platform/foundation/Value.h"

class VZAMeasurementSettings {
  public:
    virtual ~VZAMeasurementSettings() = default;

    // The values in force: the installed configuration, else one that answers defaults.
    static std::shared_ptr<VZAMeasurementSettings> running();
    // The values without a configuration: every default.
    static std::shared_ptr<VZAMeasurementSettings> defaults();
    // The installed configuration; null when none is.
    static std::shared_ptr<VZAMeasurementSettings> installed();
    // Installs the running controller's configuration (null: none).
    static void install(std::shared_ptr<VZAMeasurementSettings> settings);
    // Back to none, when `settings` is the one installed.
    static void uninstall(const std::shared_ptr<VZAMeasurementSettings>& settings);

    // The typed readers (an empty key logs 29020 and answers the default).
    double timeIntervalInSecondsFromCache(std::string_view key, double defaultValue, double maxValue,
                                          double minValue);
    int32_t intValueFromCache(std::string_view key, int32_t defaultValue, int32_t maxValue, int32_t minValue);
    int64_t int64ValueFromCache(std::string_view key, int64_t defaultValue, int64_t maxValue,
                                int64_t minValue);

    // The cached entry of an internal event name (public names are cached under their
    // internal form); null when none, and 29006 for an empty name.
    std::unique_ptr<VZAPBEventConfig> eventConfigWithName(std::string_view name);
    bool isEventBlacklisted(std::string_view name);
    bool isEventCustomConversion(std::string_view name);
    bool eventHasSamplingRate(std::string_view name);
    // Field 4 when it lies in [2, 65535]; 1 otherwise and without an entry.
    int32_t samplingRateForEvent(std::string_view name);

    int32_t maxEventsStored();
    double maxQueueTime();
    double databaseDeleteStaleBundlesInterval();
    int64_t uploadMaxBundlesLimit();
    int64_t uploadMaxSizeLimitBytes();
    int64_t uploadMaxEventsPerBundle();
    bool configurableLimitsEnabled();
    int32_t maxPublicEventParams();
    int32_t maxPublicUserProperties();
    int32_t maxEventNameCardinality();
    // Identity and consent switches.
    double adIDCacheTime();
    bool gateIDFAOnATTMASEnabled();
    bool lastAdvertisingIDResetFeatureEnabled();
    bool isConsentSettingsEnabled();
    bool isConsentSettings3PEnabled();
    // Upload, sessions, limits and the rest of the table.
    double uploadingBackoffInterval();
    int32_t maxAudienceCount();
    int32_t maxFiltersPerAudience();
    int32_t maxFilterResultCount();
    int32_t maxParametersPerFilter();
    double monitoringSamplePeriod();
    bool isNetworkBackgroundSessionEnabled();
    double networkTimeout();
    double sessionDefaultMinimumInterval();
    double sessionDefaultTimeoutInterval();
    double sessionEventUserEngagementInterval();
    bool efficientEngagementReportingEnabled();
    bool redundantEngagementRemovalEnabled();
    int32_t maxConversionsPerDay();
    int32_t maxEventsPerDay();
    int32_t maxPublicEventsPerDay();
    int32_t maxErrorEventsPerDay();
    int32_t maxTrackedCurrencies();
    double uploadingInterval();
    double uploadingInitialDelayInterval();
    int32_t uploadingRetryCount();
    double uploadingRetryInterval();
    int32_t maxBundlesCreatedPerIteration();
    int32_t maxRealtimeEventCountPerDay();
    double uploadingDebugModeInterval();
    double uploadingRealTimeInterval();
    bool blacklistInternal();
    bool blacklistPublic();
    bool isEventSamplingEnabled();
    int32_t analyticsAccountTimeZoneOffsetMinutes();
    bool checksumEnabled();
    bool appBackgroundedEventEnabled();
    bool appInBackgroundParameterEnabled();
    bool isDeferredDeepLinkEnabled();
    int32_t maxDeferredDeepLinkRetryCount();
    double attributionCacheTTLInterval();
    double remoteConfigCacheTimeInterval();

  protected:
    VZAMeasurementSettings() = default;
    // Fills both caches from a configuration: every setting's text under its name (a later
    // duplicate wins; an empty name or a missing value logs 29019) and every event entry
    // under its internal event name (an empty name logs 29013).
    void cacheConfiguration(const VZAPBMeasurementConfig& config);
    void clearCaches();
    // The experiments snapshot's flag of the name; null when it carries none.
    virtual fnd::Value experimentFlag(std::string_view) const { return {}; }

  private:
    // The cached number under the key, parsing the cached text once; nullopt when nothing
    // usable is cached (the caller caches and answers its default).
    std::optional<double> cachedNumber(std::string_view key, double minValue, double maxValue,
                                       double divisor);

    // The value of one entry of the settings table (VZARemoteConfigSettings.h).
    int32_t intValue(const VZARemoteConfigSetting& setting) {
        return intValueFromCache(setting.key, static_cast<int32_t>(setting.defaultValue),
                                 static_cast<int32_t>(setting.maxValue),
                                 static_cast<int32_t>(setting.minValue));
    }
    int64_t int64Value(const VZARemoteConfigSetting& setting) {
        return int64ValueFromCache(setting.key, static_cast<int64_t>(setting.defaultValue),
                                   static_cast<int64_t>(setting.maxValue),
                                   static_cast<int64_t>(setting.minValue));
    }
    double interval(const VZARemoteConfigSetting& setting) {
        return timeIntervalInSecondsFromCache(setting.key, setting.defaultValue, setting.maxValue,
                                              setting.minValue);
    }
    bool flag(const VZARemoteConfigSetting& setting) { return intValue(setting) == 1; }
    // A switch an experiments flag overrides: the snapshot's flag when it carries it, else
    // the setting.
    bool overridableFlag(const VZARemoteConfigSetting& setting);

    mutable std::mutex mutex_;
    // Setting name to its text as received, then to the validated number once read.
    std::unordered_map<std::string, std::variant<std::string, double>> cachedValueByRemoteConfigKeys_;
    std::unordered_map<std::string, VZAPBEventConfig> cachedEventConfigByEventName_;
};
