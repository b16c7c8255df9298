/*
 * Applies consent handed to the facade: it keeps the entries whose value is exactly "granted" or
 * "denied", refuses a source weaker than the one in force, merges what is left into the live
 * settings held by VZAConsentSettingsUtil, and writes the merged result to the suite. It then
 * compares the new settings with the copy stored before the call. When they show a withdrawal, it
 * resets analytics data, or it leaves a marker for a later reset. The live state and the suite
 * copy are only changed together under one process-wide recursive lock. When no consent is in
 * force yet, the first setConsent reloads the stored consent, so it is weighed against what an
 * earlier run kept.
 */
#include "analytics/api/VZAAnalyticsConsent.h"

#include <algorithm>
#include <mutex>

#include "analytics/api/VZAAnalytics.h"
#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitor.h"

namespace {

// One consent step at a time: the priority test, the merge, the persisted copy and the
// withdrawal test read and write state that another call could change in between.
std::recursive_mutex& VZAAnalyticsConsentLock() {
    // The mutex is allocated and never freed, so it is never destroyed during exit. It is
    // recursive because setConsent holds it while calling loadPersistedConsentSettings, which
    // locks it again.
    static auto* mutex = new std::recursive_mutex();
    return *mutex;
}

// A missing key or a value of any other type gives nullopt, which callers treat as no stored
// consent.
std::optional<fnd::Dictionary> VZAAnalyticsConsentStored(const char* key) {
    const fnd::Value value = VZAAnalytics::suite().dictionaryForKey(key);
    if (!value.isDictionary()) return std::nullopt;
    return value.dictionary();
}

bool VZAAnalyticsConsentIsValidValue(const fnd::Value& value) {
    // The comparison is exact and case-sensitive, so "Granted" or a boolean true is rejected.
    return value.isString() && (value.string() == "granted" || value.string() == "denied");
}

}  // namespace

void VZAAnalyticsConsent::setConsent(const fnd::Dictionary& consent, const std::string& key) {
    auto config = VZAMeasurementSettings::running();
    // Both switch checks return before any lock or log, so remotely disabled consent leaves no
    // trace.
    if (key == kVZAConsentKey3P && !config->isConsentSettings3PEnabled()) return;
    if (!config->isConsentSettingsEnabled()) return;

    std::lock_guard lock(VZAAnalyticsConsentLock());
    // Source None means nothing is in force in this process yet. Reloading first makes the
    // priority test use the stored source: stored 10 makes a later facade call at 30 fail with
    // 25043.
    if (VZAConsentSettingsUtil::consentSource() == kVZAConsentSourceNone) loadPersistedConsentSettings();

    auto& monitor = *VZAMonitor::shared();
    fnd::Dictionary entries;
    for (const auto& [type, value] : VZAConsentSettingsUtil::consentSettingsFromDictionary(consent)) {
        if (!VZAAnalyticsConsentIsValidValue(value)) {
            monitor.logWithLevel(
                3, 25042, "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting",
                value);
            continue;
        }
        entries.set(type, value);
    }
    // This is reached when every entry was invalid or none was left. The live settings, the source
    // and the suite stay unchanged.
    if (entries.empty()) {
        monitor.logWithLevel(3, 25041, "Discarding empty consent settings");
        return;
    }
    const VZAConsentSource source =
        key == kVZAConsentKey3P ? kVZAConsentSourcePublicAPI : kVZAConsentSourceFacadeAPI;
    if (!VZAConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
        monitor.logWithLevel(3, 25043, "Ignoring lower priority consent settings");
        return;
    }
    // This read must come before the persist below overwrites the key, because the withdrawal test
    // compares against this earlier copy.
    const std::optional<fnd::Dictionary> previous = VZAAnalyticsConsentStored(key.c_str());
    // Types absent from entries keep their earlier values: granted/granted followed by {analytics:
    // denied} gives ad granted and analytics denied.
    VZAConsentSettingsUtil::updateSettings(entries);
    VZAConsentSettingsUtil::setConsentSource(source);
    // The whole merged dictionary is written, not just this call's entries, so the suite copy
    // always equals the live consent.
    persistConsentSettings(VZAConsentSettingsUtil::consentSettings().value_or(fnd::Dictionary{}), source);

    if (!VZAConsentSettingsUtil::didWithdrawPreviousConsent(previous)) return;
    VZAAnalytics::setAppInstanceIDAfterReset(std::nullopt);
    // hasSharedInstance is checked first, so this path only uses a controller that already exists.
    auto measurement = VZAMeasurement::hasSharedInstance() ? VZAMeasurement::sharedInstance() : nullptr;
    // The reset runs now only when the controller has its components. Otherwise the marker is left
    // for the controller to consume.
    if (measurement && measurement->didInitializeComponents())
        VZAAnalytics::resetAnalyticsData();
    else
        VZAAnalytics::suite().setBool(true, "deferred_consent_reset");
}

// It is safe to call this while setConsent holds the lock, because the lock is recursive.
void VZAAnalyticsConsent::loadPersistedConsentSettings() {
    std::lock_guard lock(VZAAnalyticsConsentLock());
    VZAConsentSource source = persistedConsentSource();
    if (source == kVZAConsentSourceNone) return;
    if (auto stored = VZAAnalyticsConsentStored(kVZAConsentKey3P)) {
        VZAConsentSettingsUtil::setConsentSettings(*stored);
        // std::min keeps the smaller, and so stronger, number: stored 10 stays 10, while stored 40
        // becomes 20.
        source = std::min(source, kVZAConsentSourceInfoPlist);
    } else if (auto stored1P = VZAAnalyticsConsentStored(kVZAConsentKey1P)) {
        VZAConsentSettingsUtil::setConsentSettings(*stored1P);
        // For example, a facade copy stored at 90 reloads at 40, and one stored at 30 stays 30.
        source = std::min(source, kVZAConsentSourceStartOption);
    }
    // The source is set even when neither key holds a dictionary, so a stored 30 with no consent
    // still puts 30 in force.
    VZAConsentSettingsUtil::setConsentSource(source);
}

void VZAAnalyticsConsent::persistConsentSettings(const fnd::Dictionary& settings, VZAConsentSource source) {
    auto& suite = VZAAnalytics::suite();
    suite.setObject(fnd::Value(settings),
                    source <= kVZAConsentSourceInfoPlist ? kVZAConsentKey3P : kVZAConsentKey1P);
    suite.setInteger(source, "consent_source");
}

VZAConsentSource VZAAnalyticsConsent::persistedConsentSource() {
    const fnd::Value stored = VZAAnalytics::suite().objectForKey("consent_source");
    // Any stored value that is not a number reads as 100, the same as no source at all.
    return stored.isNumber() ? stored.integerValue() : kVZAConsentSourceNone;
}

void VZAAnalyticsConsent::clearConsent() {
    std::lock_guard lock(VZAAnalyticsConsentLock());
    auto& suite = VZAAnalytics::suite();
    for (const char* key : {"consent_source", kVZAConsentKey3P, kVZAConsentKey1P, "consent_settings_on_start",
                            "deferred_consent_reset"})
        suite.removeObjectForKey(key);
    VZAConsentSettingsUtil::setConsentSettings(std::nullopt);
}
