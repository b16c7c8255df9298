/*
 * Holds the configuration values in force and answers typed reads of them. A process-wide slot,
 * guarded by its own mutex, holds the installed instance; running() falls back to a shared
 * defaults-only instance, so readers always get one. A subclass fills two per-instance caches
 * through cacheConfiguration(): setting texts by name and event entries by internal event name.
 * Typed readers go through cachedNumber(), which parses a setting's text at most once and stores
 * the number back in place. It evicts a text that fails to parse or lies out of range, so the
 * caller's default is answered from then on.
 */
#include "analytics/config/VZAMeasurementSettings.h"

#include <charconv>
#include <cmath>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/model/VZANameTables.h"

namespace {

// The setting text as a number: optional sign, digits, optional fraction; surrounding
// white space is tolerated. Grouping separators and exponents are not numbers here.
std::optional<double> VZAMeasurementSettingsParse(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Only a leading plus is stripped here; a minus is left for from_chars, which accepts it.
    // Example: " +12.5 " trims and drops the plus to give 12.5.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // The character check rejects letters, commas and exponents before parsing. A misplaced minus
    // or a second point passes here but fails below, because the parse must consume the whole
    // text, so "5-" answers nothing.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-')) return std::nullopt;
    double value = 0;
    // from_chars does not depend on the process locale, so the point is the decimal separator; the
    // fixed format excludes exponents, and non-finite results are refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

namespace {

// The process-wide installed instance, and the mutex that guards every swap and read of it.
struct VZAMeasurementSettingsInstalled {
    std::mutex mutex;
    std::shared_ptr<VZAMeasurementSettings> settings;
};

VZAMeasurementSettingsInstalled& VZAMeasurementSettingsInstalledState() {
    // Created on first use and never destroyed, so it stays usable during process exit.
    static auto* state = new VZAMeasurementSettingsInstalled();
    return *state;
}

// The values without a configuration: every default.
class VZAMeasurementSettingsDefaults final : public VZAMeasurementSettings {};

}  // namespace

std::shared_ptr<VZAMeasurementSettings> VZAMeasurementSettings::defaults() {
    // One defaults-only instance is made on first call and shared by every caller; nothing fills
    // its caches, so each reader misses and answers its default.
    static const auto* shared =
        new std::shared_ptr<VZAMeasurementSettings>(std::make_shared<VZAMeasurementSettingsDefaults>());
    return *shared;
}

std::shared_ptr<VZAMeasurementSettings> VZAMeasurementSettings::running() {
    // Never null: with nothing installed, the shared defaults instance answers.
    if (auto settings = installed()) return settings;
    return defaults();
}

std::shared_ptr<VZAMeasurementSettings> VZAMeasurementSettings::installed() {
    auto& state = VZAMeasurementSettingsInstalledState();
    // The pointer is copied under the lock, so the returned reference keeps the instance alive
    // even if another thread installs a replacement.
    std::lock_guard lock(state.mutex);
    return state.settings;
}

void VZAMeasurementSettings::install(std::shared_ptr<VZAMeasurementSettings> settings) {
    auto& state = VZAMeasurementSettingsInstalledState();
    std::lock_guard lock(state.mutex);
    state.settings = std::move(settings);
}

void VZAMeasurementSettings::uninstall(const std::shared_ptr<VZAMeasurementSettings>& settings) {
    auto& state = VZAMeasurementSettingsInstalledState();
    std::lock_guard lock(state.mutex);
    // Clears only when the given instance is still the one installed, so a controller shutting
    // down after a newer one was installed leaves the newer one in place.
    if (state.settings == settings) state.settings.reset();
}

void VZAMeasurementSettings::cacheConfiguration(const VZAPBMeasurementConfig& config) {
    const auto& monitor = VZAMonitor::shared();
    auto settings =
        NanoGetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, &VZAPBSetting::wrapperClass);
    auto eventConfigs =
        NanoGetMessageArray<VZAPBEventConfig>(&config, VZAPBSlot::MeasurementConfig::kEventConfig);
    // The arrays are read before the lock is taken. Both caches are then cleared and refilled
    // under one hold of the lock, so a reader never sees a mix of old and new entries.
    std::lock_guard lock(mutex_);
    cachedValueByRemoteConfigKeys_.clear();
    // Settings are cached as received text; a later entry with the same name overwrites an earlier
    // one.
    for (const auto& element : settings.value_or(NanoObjectArray{})) {
        auto* message = std::get_if<std::shared_ptr<NANOMessageBase>>(&element);
        // Elements that are not messages, or are null, are skipped without a log.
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
        // Public names are cached under their internal form, the form eventConfigWithName looks
        // up; a later entry for the same internal name replaces the earlier one.
        for (const auto& [publicName, internalName] : VZAPublicToInternalEventNames()) {
            if (publicName == name) {
                name = internalName;
                break;
            }
        }
        cachedEventConfigByEventName_.insert_or_assign(name, *eventConfig);
    }
}

void VZAMeasurementSettings::clearCaches() {
    std::lock_guard lock(mutex_);
    cachedValueByRemoteConfigKeys_.clear();
    cachedEventConfigByEventName_.clear();
}

bool VZAMeasurementSettings::overridableFlag(const VZARemoteConfigSetting& setting) {
    // A flag present in the experiments snapshot wins over the setting, whether true or false. The
    // base class answers none, so only a subclass overriding experimentFlag changes the outcome.
    if (!setting.experimentFlag.empty())
        if (auto value = experimentFlag(setting.experimentFlag); !value.isNull()) return value.boolValue();
    return flag(setting);
}

std::optional<double> VZAMeasurementSettings::cachedNumber(std::string_view key, double minValue,
                                                           double maxValue, double divisor) {
    if (key.empty()) {
        VZAMonitor::shared()->logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto it = cachedValueByRemoteConfigKeys_.find(std::string(key));
    if (it == cachedValueByRemoteConfigKeys_.end()) return std::nullopt;
    // A number stored by an earlier read is returned as is; it passed the range check before it
    // was stored.
    if (auto* number = std::get_if<double>(&it->second)) return *number;
    std::optional<double> parsed = VZAMeasurementSettingsParse(std::get<std::string>(it->second));
    // Intervals arrive in milliseconds. With divisor 1000 the text "90000.9" truncates to 90000
    // and becomes 90 seconds, and the bounds are then checked in seconds. With divisor 1 the
    // fraction stays.
    if (parsed && divisor != 1.0) parsed = std::trunc(*parsed) / divisor;
    // A failed parse or an out-of-range value is evicted, so later reads answer the default at
    // once without parsing again; values are never clamped.
    if (!parsed || *parsed < minValue || *parsed > maxValue) {
        cachedValueByRemoteConfigKeys_.erase(it);
        return std::nullopt;
    }
    // The validated number replaces the text, so the next read skips parsing.
    it->second = *parsed;
    return parsed;
}

double VZAMeasurementSettings::timeIntervalInSecondsFromCache(std::string_view key, double defaultValue,
                                                              double maxValue, double minValue) {
    // cachedNumber takes the minimum before the maximum, the reverse of this method's own
    // parameter order; divisor 1000 turns wire milliseconds into seconds.
    return cachedNumber(key, minValue, maxValue, 1000.0).value_or(defaultValue);
}

int32_t VZAMeasurementSettings::intValueFromCache(std::string_view key, int32_t defaultValue,
                                                  int32_t maxValue, int32_t minValue) {
    auto number = cachedNumber(key, minValue, maxValue, 1.0);
    // The cast drops any fraction left by the parse: a cached "12.7" answers 12.
    return number ? static_cast<int32_t>(*number) : defaultValue;
}

int64_t VZAMeasurementSettings::int64ValueFromCache(std::string_view key, int64_t defaultValue,
                                                    int64_t maxValue, int64_t minValue) {
    // The bounds are widened to double to share cachedNumber, and the result is cast back,
    // dropping any fraction.
    auto number = cachedNumber(key, static_cast<double>(minValue), static_cast<double>(maxValue), 1.0);
    return number ? static_cast<int64_t>(*number) : defaultValue;
}

std::unique_ptr<VZAPBEventConfig> VZAMeasurementSettings::eventConfigWithName(std::string_view name) {
    if (name.empty()) {
        VZAMonitor::shared()->logWithLevel(5, 29006, "Cannot find event config with empty event name");
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto it = cachedEventConfigByEventName_.find(std::string(name));
    if (it == cachedEventConfigByEventName_.end()) return nullptr;
    // The entry is copied out under the lock, so the caller reads it without holding the mutex,
    // and later cache refills do not affect it.
    return std::make_unique<VZAPBEventConfig>(it->second);
}

bool VZAMeasurementSettings::isEventBlacklisted(std::string_view name) {
    auto entry = eventConfigWithName(name);
    // Only an explicit true on the entry decides here. An entry marked false, or no entry, falls
    // back to the switch for its kind: custom names follow blacklistPublic, and others follow
    // blacklistInternal.
    if (entry && NanoHasField(entry.get(), VZAPBSlot::EventConfig::kBlacklisted) &&
        NanoGetBool(entry.get(), VZAPBSlot::EventConfig::kBlacklisted))
        return true;
    return VZAIsCustomName(name) ? blacklistPublic() : blacklistInternal();
}

bool VZAMeasurementSettings::isEventCustomConversion(std::string_view name) {
    auto entry = eventConfigWithName(name);
    // False when there is no entry or the field is absent; a present field answers its own value.
    return entry && NanoHasField(entry.get(), VZAPBSlot::EventConfig::kCustomConversion) &&
           NanoGetBool(entry.get(), VZAPBSlot::EventConfig::kCustomConversion);
}

bool VZAMeasurementSettings::eventHasSamplingRate(std::string_view name) {
    auto entry = eventConfigWithName(name);
    return entry && NanoHasField(entry.get(), VZAPBSlot::EventConfig::kSamplingRate);
}

int32_t VZAMeasurementSettings::samplingRateForEvent(std::string_view name) {
    auto entry = eventConfigWithName(name);
    // Rates outside [2, 65535] answer 1: a stored 1 or 70000 both read as 1, as does an entry
    // without the field.
    if (!entry || !NanoHasField(entry.get(), VZAPBSlot::EventConfig::kSamplingRate)) return 1;
    const int32_t rate = NanoGetInt32(entry.get(), VZAPBSlot::EventConfig::kSamplingRate);
    return rate >= 2 && rate <= 65535 ? rate : 1;
}

int32_t VZAMeasurementSettings::maxEventsStored() {
    return intValue(VZARemoteConfigSettings::kMaxEventsStored);
}

double VZAMeasurementSettings::maxQueueTime() {
    return interval(VZARemoteConfigSettings::kMaxQueueTime);
}

double VZAMeasurementSettings::databaseDeleteStaleBundlesInterval() {
    return interval(VZARemoteConfigSettings::kDatabaseDeleteStaleBundlesInterval);
}

int64_t VZAMeasurementSettings::uploadMaxBundlesLimit() {
    return int64Value(VZARemoteConfigSettings::kUploadMaxBundlesLimit);
}

int64_t VZAMeasurementSettings::uploadMaxSizeLimitBytes() {
    return int64Value(VZARemoteConfigSettings::kUploadMaxSizeLimitBytes);
}

int64_t VZAMeasurementSettings::uploadMaxEventsPerBundle() {
    return int64Value(VZARemoteConfigSettings::kUploadMaxEventsPerBundle);
}

bool VZAMeasurementSettings::configurableLimitsEnabled() {
    // Like every flag here, on only when the parsed value is exactly 1; 0, 2 or an unparsable text
    // all read as off unless the default is 1.
    return flag(VZARemoteConfigSettings::kConfigurableLimitsEnabled);
}

int32_t VZAMeasurementSettings::maxPublicEventParams() {
    // With configurable limits off, fixed limits apply whatever the configuration holds: 25
    // parameters here, 25 user properties and 500 event names below.
    if (!configurableLimitsEnabled()) return 25;
    return intValue(VZARemoteConfigSettings::kMaxPublicEventParams);
}

int32_t VZAMeasurementSettings::maxPublicUserProperties() {
    if (!configurableLimitsEnabled()) return 25;
    return intValue(VZARemoteConfigSettings::kMaxPublicUserProperties);
}

int32_t VZAMeasurementSettings::maxEventNameCardinality() {
    if (!configurableLimitsEnabled()) return 500;
    return intValue(VZARemoteConfigSettings::kMaxEventNameCardinality);
}

double VZAMeasurementSettings::adIDCacheTime() {
    return interval(VZARemoteConfigSettings::kAdIDCacheTime);
}

bool VZAMeasurementSettings::gateIDFAOnATTMASEnabled() {
    return flag(VZARemoteConfigSettings::kGateIDFAOnATTMASEnabled);
}

bool VZAMeasurementSettings::lastAdvertisingIDResetFeatureEnabled() {
    return flag(VZARemoteConfigSettings::kLastAdvertisingIDResetFeatureEnabled);
}

bool VZAMeasurementSettings::isConsentSettingsEnabled() {
    return flag(VZARemoteConfigSettings::kIsConsentSettingsEnabled);
}

bool VZAMeasurementSettings::isConsentSettings3PEnabled() {
    return flag(VZARemoteConfigSettings::kIsConsentSettings3PEnabled);
}

double VZAMeasurementSettings::uploadingBackoffInterval() {
    return interval(VZARemoteConfigSettings::kUploadingBackoffInterval);
}
int32_t VZAMeasurementSettings::maxAudienceCount() {
    return intValue(VZARemoteConfigSettings::kMaxAudienceCount);
}
int32_t VZAMeasurementSettings::maxFiltersPerAudience() {
    return intValue(VZARemoteConfigSettings::kMaxFiltersPerAudience);
}
int32_t VZAMeasurementSettings::maxFilterResultCount() {
    return intValue(VZARemoteConfigSettings::kMaxFilterResultCount);
}
int32_t VZAMeasurementSettings::maxParametersPerFilter() {
    return intValue(VZARemoteConfigSettings::kMaxParametersPerFilter);
}
double VZAMeasurementSettings::monitoringSamplePeriod() {
    return interval(VZARemoteConfigSettings::kMonitoringSamplePeriod);
}
bool VZAMeasurementSettings::isNetworkBackgroundSessionEnabled() {
    // An experiments flag, when present, overrides the configured value of this switch.
    return overridableFlag(VZARemoteConfigSettings::kIsNetworkBackgroundSessionEnabled);
}
double VZAMeasurementSettings::networkTimeout() {
    return interval(VZARemoteConfigSettings::kNetworkTimeout);
}
double VZAMeasurementSettings::sessionDefaultMinimumInterval() {
    return interval(VZARemoteConfigSettings::kSessionDefaultMinimumInterval);
}
double VZAMeasurementSettings::sessionDefaultTimeoutInterval() {
    return interval(VZARemoteConfigSettings::kSessionDefaultTimeoutInterval);
}
double VZAMeasurementSettings::sessionEventUserEngagementInterval() {
    return interval(VZARemoteConfigSettings::kSessionEventUserEngagementInterval);
}
bool VZAMeasurementSettings::efficientEngagementReportingEnabled() {
    return overridableFlag(VZARemoteConfigSettings::kEfficientEngagementReportingEnabled);
}
bool VZAMeasurementSettings::redundantEngagementRemovalEnabled() {
    return overridableFlag(VZARemoteConfigSettings::kRedundantEngagementRemovalEnabled);
}
int32_t VZAMeasurementSettings::maxConversionsPerDay() {
    return intValue(VZARemoteConfigSettings::kMaxConversionsPerDay);
}
int32_t VZAMeasurementSettings::maxEventsPerDay() {
    return intValue(VZARemoteConfigSettings::kMaxEventsPerDay);
}
int32_t VZAMeasurementSettings::maxPublicEventsPerDay() {
    return intValue(VZARemoteConfigSettings::kMaxPublicEventsPerDay);
}
int32_t VZAMeasurementSettings::maxErrorEventsPerDay() {
    return intValue(VZARemoteConfigSettings::kMaxErrorEventsPerDay);
}
int32_t VZAMeasurementSettings::maxTrackedCurrencies() {
    return intValue(VZARemoteConfigSettings::kMaxTrackedCurrencies);
}
double VZAMeasurementSettings::uploadingInterval() {
    return interval(VZARemoteConfigSettings::kUploadingInterval);
}
double VZAMeasurementSettings::uploadingInitialDelayInterval() {
    return interval(VZARemoteConfigSettings::kUploadingInitialDelayInterval);
}
int32_t VZAMeasurementSettings::uploadingRetryCount() {
    return intValue(VZARemoteConfigSettings::kUploadingRetryCount);
}
double VZAMeasurementSettings::uploadingRetryInterval() {
    return interval(VZARemoteConfigSettings::kUploadingRetryInterval);
}
int32_t VZAMeasurementSettings::maxBundlesCreatedPerIteration() {
    return intValue(VZARemoteConfigSettings::kMaxBundlesCreatedPerIteration);
}
int32_t VZAMeasurementSettings::maxRealtimeEventCountPerDay() {
    return intValue(VZARemoteConfigSettings::kMaxRealtimeEventCountPerDay);
}
double VZAMeasurementSettings::uploadingDebugModeInterval() {
    return interval(VZARemoteConfigSettings::kUploadingDebugModeInterval);
}
double VZAMeasurementSettings::uploadingRealTimeInterval() {
    return interval(VZARemoteConfigSettings::kUploadingRealTimeInterval);
}
bool VZAMeasurementSettings::blacklistInternal() {
    return flag(VZARemoteConfigSettings::kBlacklistInternal);
}
bool VZAMeasurementSettings::blacklistPublic() {
    return flag(VZARemoteConfigSettings::kBlacklistPublic);
}
bool VZAMeasurementSettings::isEventSamplingEnabled() {
    return flag(VZARemoteConfigSettings::kIsEventSamplingEnabled);
}
int32_t VZAMeasurementSettings::analyticsAccountTimeZoneOffsetMinutes() {
    return intValue(VZARemoteConfigSettings::kAnalyticsAccountTimeZoneOffsetMinutes);
}
bool VZAMeasurementSettings::checksumEnabled() {
    return flag(VZARemoteConfigSettings::kChecksumEnabled);
}
bool VZAMeasurementSettings::appBackgroundedEventEnabled() {
    return flag(VZARemoteConfigSettings::kAppBackgroundedEventEnabled);
}
bool VZAMeasurementSettings::appInBackgroundParameterEnabled() {
    return flag(VZARemoteConfigSettings::kAppInBackgroundParameterEnabled);
}
bool VZAMeasurementSettings::isDeferredDeepLinkEnabled() {
    return flag(VZARemoteConfigSettings::kIsDeferredDeepLinkEnabled);
}
int32_t VZAMeasurementSettings::maxDeferredDeepLinkRetryCount() {
    return intValue(VZARemoteConfigSettings::kMaxDeferredDeepLinkRetryCount);
}
double VZAMeasurementSettings::attributionCacheTTLInterval() {
    return interval(VZARemoteConfigSettings::kAttributionCacheTTLInterval);
}
double VZAMeasurementSettings::remoteConfigCacheTimeInterval() {
    // Like the other interval getters, this is read as milliseconds from the configuration and
    // answered in seconds, falling back to the table default.
    return interval(VZARemoteConfigSettings::kRemoteConfigCacheTimeInterval);
}
