#pragma once
// VZARemoteConfig — the measurement configuration the server sends for the app, turned
// into typed values with a default, a minimum and a maximum each: the one table of limits
// of the analytics library.
//
// What a caller may rely on (this form: the value and event caches over one
// MeasurementConfig; storage and the experiments client come with the controller):
// - defaultInstance() has no app ID and no configuration and answers every default.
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

#include "analytics/messages/VZAPBEventConfig.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"

class VZARemoteConfig {
  public:
    static const std::shared_ptr<VZARemoteConfig>& defaultInstance();
    // An instance for the app; the configuration, when given and of the same app ID, is
    // applied. An empty app ID logs 29000 and gives null.
    static std::shared_ptr<VZARemoteConfig> create(std::string appID, const VZAPBMeasurementConfig* config);

    bool isDefaultInstance() const { return isDefaultInstance_; }
    const std::string& appID() const { return appID_; }

    // Fills both caches from a configuration of this app ID (29012 when its settings
    // cannot be read; another app ID changes nothing).
    void parseRemoteConfigFromMeasurementConfig(const VZAPBMeasurementConfig& config);
    // Both caches emptied; every value answers its default again.
    void reset();
    // Field 1 of the configuration in force, -1 without one.
    int64_t version() const;

    // The typed readers (an empty key logs 29020 and answers the default).
    double timeIntervalInSecondsFromCache(std::string_view key, double defaultValue, double maxValue,
                                          double minValue);
    int32_t intValueFromCache(std::string_view key, int32_t defaultValue, int32_t maxValue, int32_t minValue);
    int64_t int64ValueFromCache(std::string_view key, int64_t defaultValue, int64_t maxValue,
                                int64_t minValue);

    // The cached entry of an internal event name (public names are cached under their
    // internal form); null when none, and 29006 for an empty name.
    std::unique_ptr<VZAPBEventConfig> eventConfigWithName(std::string_view name);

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

  private:
    VZARemoteConfig(std::string appID, bool isDefaultInstance);
    // The cached number under the key, parsing the cached text once; nullopt when nothing
    // usable is cached (the caller caches and answers its default).
    std::optional<double> cachedNumber(std::string_view key, double minValue, double maxValue,
                                       double divisor);

    const bool isDefaultInstance_;
    const std::string appID_;
    mutable std::mutex mutex_;
    // Setting name to its text as received, then to the validated number once read.
    std::unordered_map<std::string, std::variant<std::string, double>> cachedValueByRemoteConfigKeys_;
    std::unordered_map<std::string, VZAPBEventConfig> cachedEventConfigByEventName_;
    std::unique_ptr<VZAPBMeasurementConfig> remoteConfigProto_;
};
