#pragma once
// VZAAnalyticsConsent — what the facade does with consent handed to it: it keeps the
// "ad_storage" and "analytics_storage" entries whose value is "granted" or "denied",
// applies them only when their source is at least as strong as the source in force,
// persists them in the facade's suite so they survive a restart, reloads them at start-up,
// and resets analytics data when storage that was allowed becomes denied.
//
// What a caller may rely on:
// - setConsent runs on the caller's thread and does not wait for start-up. Each call is
//   one step under a process-wide lock (reload, priority test, merge, persist, withdrawal
//   test), so two calls from different threads never interleave: a "denied" from one
//   can never be overwritten by the other's stale merge, and each withdrawal is seen.
// - Sources (lower is stronger): the public interface's key "consent_settings_3p" is 10,
//   any other key 30. Consent switched off remotely is ignored without a message.
// - A withdrawal resets analytics data at once when the controller has its components;
//   otherwise it leaves the marker "deferred_consent_reset", which the controller consumes.
// - Reloaded consent keeps at most the strength it was stored with: the public
//   interface's is capped at 20 and the facade's at 40 (the smaller number wins).

#include <optional>
#include <string>

#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kVZAConsentKey1P = "consent_settings";
inline constexpr const char* kVZAConsentKey3P = "consent_settings_3p";

class VZAAnalyticsConsent {
  public:
    static void setConsent(const fnd::Dictionary& consent, const std::string& key);
    // Puts the stored consent and its (capped) source in force; nothing when no source was
    // stored.
    static void loadPersistedConsentSettings();
    // Under "consent_settings_3p" for a source of 20 or less, else under "consent_settings";
    // the source under "consent_source".
    static void persistConsentSettings(const fnd::Dictionary& settings, VZAConsentSource source);
    // 100 when none is stored.
    static VZAConsentSource persistedConsentSource();
    // Removes every consent key of the suite and the live consent (its source back to 100).
    static void clearConsent();
};
