/*
 * Declares each measurement-configuration setting as a compile-time VZARemoteConfigSetting, plus
 * kAll, an array of pointers to every entry for code that walks the table. An entry pairs the key
 * looked up in the fetched configuration with how its text is read (Kind), the value used when the
 * setting is absent or rejected, and the inclusive accepted range. Interval defaults and bounds
 * are written in seconds, while the configuration carries milliseconds. The range check is made on
 * the converted value, as the tests trace: 1000 for the stale-data interval is 1 s, below the 3600
 * s floor, so it reads 86400.
 */
#pragma once
// VZARemoteConfigSettings — the one table of the measurement configuration's settings: each
// setting's key, kind, default and range. Every reader goes through VZARemoteConfig's
// accessors, which read these entries; nothing types a key or a bound again.
//
// What a caller may rely on:
// - A value outside [min, max], or one that does not parse, reads as the default; it is
//   never clamped. Intervals are milliseconds in the configuration and seconds here (the
//   fraction of a second dropped).
// - A flag is on when its value is 1. A flag with an experiment name takes the experiment
//   snapshot's value of that name first, when the snapshot carries it.

#include <string_view>

// A constexpr aggregate filled by positional brace initialization. The values in each table entry
// land in declaration order: key, kind, defaultValue, maxValue, minValue, then the optional
// experimentFlag.
struct VZARemoteConfigSetting {
    // Int and Int64 parse a number and drop any fraction (10.5 reads 10, 2048.9 reads 2048).
    // Interval does the same after turning milliseconds into seconds. Flag is on only for the
    // value 1, so a checksum value of 2 reads off.
    enum Kind { Int, Int64, Interval, Flag };
    // Matched exactly against the configuration's setting keys. It is a string_view over a
    // literal, so it stays valid for the whole program.
    std::string_view key;
    Kind kind;
    // Returned when the key is missing, when its text does not parse ("many" for max_bundles reads
    // 100), or when the parsed value is outside [minValue, maxValue].
    double defaultValue;
    // Inclusive upper bound. Note that it comes before minValue in the initializer order, so a new
    // entry must list max first, then min.
    double maxValue;
    // Inclusive lower bound, and it may be negative, as the time zone offset's -900 is.
    double minValue;
    // The experiment flag that overrides a Flag (empty: none).
    std::string_view experimentFlag = {};
};

namespace VZARemoteConfigSettings {

// key, kind, default, max, min (intervals in seconds)
inline constexpr VZARemoteConfigSetting kMaxEventsStored{"measurement.store.max_stored_events_per_app",
                                                         VZARemoteConfigSetting::Int, 100000, 1000000, 0};
// 700000000 ms reads as 700000 s, which is inside [604800, 7862400], so it is kept as given.
inline constexpr VZARemoteConfigSetting kMaxQueueTime{
    "measurement.upload.max_queue_time", VZARemoteConfigSetting::Interval, 2419200, 7862400, 604800};
inline constexpr VZARemoteConfigSetting kDatabaseDeleteStaleBundlesInterval{
    "measurement.upload.stale_data_deletion_interval", VZARemoteConfigSetting::Interval, 86400, 604800, 3600};
// Minimum 1, so a configured 0 is out of range and reads the default 100.
inline constexpr VZARemoteConfigSetting kUploadMaxBundlesLimit{"measurement.upload.max_bundles",
                                                               VZARemoteConfigSetting::Int64, 100, 10000, 1};
inline constexpr VZARemoteConfigSetting kUploadMaxSizeLimitBytes{
    "measurement.upload.max_batch_size", VZARemoteConfigSetting::Int64, 65536, 10485760, 0};
inline constexpr VZARemoteConfigSetting kUploadMaxEventsPerBundle{
    "measurement.upload.max_events_per_bundle", VZARemoteConfigSetting::Int64, 1000, 1000000, 1};
// While this flag is 0, the tests show max_public_event_params reading 25 even when the
// configuration sets 60.
inline constexpr VZARemoteConfigSetting kConfigurableLimitsEnabled{
    "measurement.upload.configurable_limits_enabled", VZARemoteConfigSetting::Flag, 1, 1, 0};
// The minimum equals the default, so values from 25 to 100 are taken and anything under 25 reads
// 25 either way.
inline constexpr VZARemoteConfigSetting kMaxPublicEventParams{"measurement.upload.max_public_event_params",
                                                              VZARemoteConfigSetting::Int, 25, 100, 25};
inline constexpr VZARemoteConfigSetting kMaxPublicUserProperties{
    "measurement.upload.max_public_user_properties", VZARemoteConfigSetting::Int, 25, 100, 25};
inline constexpr VZARemoteConfigSetting kMaxEventNameCardinality{
    "measurement.upload.max_event_name_cardinality", VZARemoteConfigSetting::Int, 500, 2000, 500};
inline constexpr VZARemoteConfigSetting kAdIDCacheTime{"measurement.ad_id_cache_time",
                                                       VZARemoteConfigSetting::Interval, 1, 86400, 0};
inline constexpr VZARemoteConfigSetting kGateIDFAOnATTMASEnabled{"measurement.attmas_gate",
                                                                 VZARemoteConfigSetting::Flag, 0, 1, 0};
inline constexpr VZARemoteConfigSetting kLastAdvertisingIDResetFeatureEnabled{
    "measurement.last_advertising_id_reset_feature_enabled", VZARemoteConfigSetting::Flag, 1, 1, 0};
inline constexpr VZARemoteConfigSetting kIsConsentSettingsEnabled{"measurement.api.consent_settings",
                                                                  VZARemoteConfigSetting::Flag, 1, 1, 0};
inline constexpr VZARemoteConfigSetting kIsConsentSettings3PEnabled{"measurement.api.consent_settings_3p",
                                                                    VZARemoteConfigSetting::Flag, 1, 1, 0};
// Interval: 7200000 ms reads as 7200 s, above the 3600 s floor.
inline constexpr VZARemoteConfigSetting kUploadingBackoffInterval{
    "measurement.upload.backoff_period", VZARemoteConfigSetting::Interval, 43200, 604800, 3600};
inline constexpr VZARemoteConfigSetting kMaxAudienceCount{"measurement.audience.max_count",
                                                          VZARemoteConfigSetting::Int, 50, 500, 0};
inline constexpr VZARemoteConfigSetting kMaxFiltersPerAudience{
    "measurement.audience.filter_max_count_per_audience", VZARemoteConfigSetting::Int, 10, 100, 0};
inline constexpr VZARemoteConfigSetting kMaxFilterResultCount{"measurement.audience.filter_result_max_count",
                                                              VZARemoteConfigSetting::Int, 200, 2000, 0};
inline constexpr VZARemoteConfigSetting kMaxParametersPerFilter{
    "measurement.audience.parameter_max_count_filter", VZARemoteConfigSetting::Int, 25, 250, 0};
// The key names milliseconds, and as an Interval it is read in seconds like the others; the
// default is 86400 s.
inline constexpr VZARemoteConfigSetting kMonitoringSamplePeriod{
    "measurement.monitoring.sample_period_millis", VZARemoteConfigSetting::Interval, 86400, 604800, 0};
// A Flag with an experiment name: when the experiment snapshot carries
// network_background_session_enabled, that value is read before this key. It is off by default.
inline constexpr VZARemoteConfigSetting kIsNetworkBackgroundSessionEnabled{
    "measurement.network.background_session_enabled",
    VZARemoteConfigSetting::Flag,
    0,
    1,
    0,
    "network_background_session_enabled"};
// 1000 ms is 1 s, below the 30 s floor, so it reads the default 60, not 30.
inline constexpr VZARemoteConfigSetting kNetworkTimeout{"measurement.network.network_timeout",
                                                        VZARemoteConfigSetting::Interval, 60, 3600, 30};
inline constexpr VZARemoteConfigSetting kSessionDefaultMinimumInterval{
    "measurement.session.default_minimum_interval", VZARemoteConfigSetting::Interval, 10, 86400, 0};
inline constexpr VZARemoteConfigSetting kSessionDefaultTimeoutInterval{
    "measurement.session.default_timeout_interval", VZARemoteConfigSetting::Interval, 1800, 86400, 0};
inline constexpr VZARemoteConfigSetting kSessionEventUserEngagementInterval{
    "measurement.session.event_user_engagement_interval", VZARemoteConfigSetting::Interval, 3600, 86400, 0};
// Also overridden by the experiment snapshot's efficient_engagement_reporting_enabled when the
// snapshot carries it; off by default.
inline constexpr VZARemoteConfigSetting kEfficientEngagementReportingEnabled{
    "measurement.collection.efficient_engagement_reporting_enabled",
    VZARemoteConfigSetting::Flag,
    0,
    1,
    0,
    "efficient_engagement_reporting_enabled"};
// Overridden by the snapshot's redundant_engagement_removal_enabled when present; off by default.
inline constexpr VZARemoteConfigSetting kRedundantEngagementRemovalEnabled{
    "measurement.collection.redundant_engagement_removal_enabled",
    VZARemoteConfigSetting::Flag,
    0,
    1,
    0,
    "redundant_engagement_removal_enabled"};
inline constexpr VZARemoteConfigSetting kMaxConversionsPerDay{"measurement.upload.max_conversions_per_day",
                                                              VZARemoteConfigSetting::Int, 10000, 1000000, 0};
inline constexpr VZARemoteConfigSetting kMaxEventsPerDay{"measurement.upload.max_events_per_day",
                                                         VZARemoteConfigSetting::Int, 100000, 1000000, 0};
inline constexpr VZARemoteConfigSetting kMaxPublicEventsPerDay{
    "measurement.upload.max_public_events_per_day", VZARemoteConfigSetting::Int, 50000, 1000000, 0};
inline constexpr VZARemoteConfigSetting kMaxErrorEventsPerDay{"measurement.upload.max_error_events_per_day",
                                                              VZARemoteConfigSetting::Int, 1000, 1000000, 0};
// Minimum 1: a configured 0 reads the default 4.
inline constexpr VZARemoteConfigSetting kMaxTrackedCurrencies{
    "measurement.lifetimevalue.max_currency_tracked", VZARemoteConfigSetting::Int, 4, 100, 1};
// 10000 ms is 10 s, under the 15 s minimum, so it reads 3600. 7200000 ms reads 7200.
inline constexpr VZARemoteConfigSetting kUploadingInterval{"measurement.upload.interval",
                                                           VZARemoteConfigSetting::Interval, 3600, 86400, 15};
inline constexpr VZARemoteConfigSetting kUploadingInitialDelayInterval{
    "measurement.upload.initial_upload_delay_time", VZARemoteConfigSetting::Interval, 15, 86400, 1};
inline constexpr VZARemoteConfigSetting kUploadingRetryCount{"measurement.upload.retry_count",
                                                             VZARemoteConfigSetting::Int, 6, 24, 1};
inline constexpr VZARemoteConfigSetting kUploadingRetryInterval{
    "measurement.upload.retry_time", VZARemoteConfigSetting::Interval, 1800, 86400, 60};
inline constexpr VZARemoteConfigSetting kMaxBundlesCreatedPerIteration{
    "measurement.upload.max_bundles_created_per_iteration", VZARemoteConfigSetting::Int, 100, 10000, 1};
// The default equals the maximum. "10.5" and "ten" both read 10, and "3" reads 3.
inline constexpr VZARemoteConfigSetting kMaxRealtimeEventCountPerDay{
    "measurement.upload.max_realtime_events_per_day", VZARemoteConfigSetting::Int, 10, 10, 0};
// Accepts 1 to 15 s, so 5000 ms reads 5. Anything above 15000 ms falls back to 1.
inline constexpr VZARemoteConfigSetting kUploadingDebugModeInterval{
    "measurement.upload.debug_upload_interval", VZARemoteConfigSetting::Interval, 1, 15, 1};
inline constexpr VZARemoteConfigSetting kUploadingRealTimeInterval{
    "measurement.upload.realtime_upload_interval", VZARemoteConfigSetting::Interval, 10, 15, 10};
inline constexpr VZARemoteConfigSetting kBlacklistInternal{"measurement.upload.blacklist_internal",
                                                           VZARemoteConfigSetting::Flag, 0, 1, 0};
// When this is 1, the tests show a public-looking name such as custom_event reported blacklisted,
// while an underscore-prefixed name is not.
inline constexpr VZARemoteConfigSetting kBlacklistPublic{"measurement.upload.blacklist_public",
                                                         VZARemoteConfigSetting::Flag, 0, 1, 0};
inline constexpr VZARemoteConfigSetting kIsEventSamplingEnabled{"measurement.event_sampling_enabled",
                                                                VZARemoteConfigSetting::Flag, 0, 1, 0};
// Int with a negative lower bound: "-120" reads -120. Anything beyond ±900 reads 0.
inline constexpr VZARemoteConfigSetting kAnalyticsAccountTimeZoneOffsetMinutes{
    "measurement.account.time_zone_offset_minutes", VZARemoteConfigSetting::Int, 0, 900, -900};
inline constexpr VZARemoteConfigSetting kChecksumEnabled{"measurement.quality.checksum",
                                                         VZARemoteConfigSetting::Flag, 0, 1, 0};
inline constexpr VZARemoteConfigSetting kAppBackgroundedEventEnabled{
    "measurement.lifecycle.app_backgrounded_tracking", VZARemoteConfigSetting::Flag, 1, 1, 0};
inline constexpr VZARemoteConfigSetting kAppInBackgroundParameterEnabled{
    "measurement.lifecycle.app_in_background_parameter", VZARemoteConfigSetting::Flag, 1, 1, 0};
inline constexpr VZARemoteConfigSetting kIsDeferredDeepLinkEnabled{"measurement.ddl.enabled",
                                                                   VZARemoteConfigSetting::Flag, 1, 1, 0};
// "11" exceeds the maximum of 10 and reads the default 5.
inline constexpr VZARemoteConfigSetting kMaxDeferredDeepLinkRetryCount{"measurement.ddl.retry_count",
                                                                       VZARemoteConfigSetting::Int, 5, 10, 0};
inline constexpr VZARemoteConfigSetting kAttributionCacheTTLInterval{
    "measurement.attribution.cache.ttl", VZARemoteConfigSetting::Interval, 604800, 2592000, 86400};
// 120000 ms reads 120 s. The default of 3600 s is the age after which the tests see a fetched
// configuration reported expired.
inline constexpr VZARemoteConfigSetting kRemoteConfigCacheTimeInterval{
    "measurement.config.cache_time", VZARemoteConfigSetting::Interval, 3600, 86400, 60};

// Every entry above, for code that walks the table.
inline constexpr const VZARemoteConfigSetting* kAll[] = {
    &kMaxEventsStored,
    &kMaxQueueTime,
    &kDatabaseDeleteStaleBundlesInterval,
    &kUploadMaxBundlesLimit,
    &kUploadMaxSizeLimitBytes,
    &kUploadMaxEventsPerBundle,
    &kConfigurableLimitsEnabled,
    &kMaxPublicEventParams,
    &kMaxPublicUserProperties,
    &kMaxEventNameCardinality,
    &kAdIDCacheTime,
    &kGateIDFAOnATTMASEnabled,
    &kLastAdvertisingIDResetFeatureEnabled,
    &kIsConsentSettingsEnabled,
    &kIsConsentSettings3PEnabled,
    &kUploadingBackoffInterval,
    &kMaxAudienceCount,
    &kMaxFiltersPerAudience,
    &kMaxFilterResultCount,
    &kMaxParametersPerFilter,
    &kMonitoringSamplePeriod,
    &kIsNetworkBackgroundSessionEnabled,
    &kNetworkTimeout,
    &kSessionDefaultMinimumInterval,
    &kSessionDefaultTimeoutInterval,
    &kSessionEventUserEngagementInterval,
    &kEfficientEngagementReportingEnabled,
    &kRedundantEngagementRemovalEnabled,
    &kMaxConversionsPerDay,
    &kMaxEventsPerDay,
    &kMaxPublicEventsPerDay,
    &kMaxErrorEventsPerDay,
    &kMaxTrackedCurrencies,
    &kUploadingInterval,
    &kUploadingInitialDelayInterval,
    &kUploadingRetryCount,
    &kUploadingRetryInterval,
    &kMaxBundlesCreatedPerIteration,
    &kMaxRealtimeEventCountPerDay,
    &kUploadingDebugModeInterval,
    &kUploadingRealTimeInterval,
    &kBlacklistInternal,
    &kBlacklistPublic,
    &kIsEventSamplingEnabled,
    &kAnalyticsAccountTimeZoneOffsetMinutes,
    &kChecksumEnabled,
    &kAppBackgroundedEventEnabled,
    &kAppInBackgroundParameterEnabled,
    &kIsDeferredDeepLinkEnabled,
    &kMaxDeferredDeepLinkRetryCount,
    &kAttributionCacheTTLInterval,
    &kRemoteConfigCacheTimeInterval,
};

}  // namespace VZARemoteConfigSettings
