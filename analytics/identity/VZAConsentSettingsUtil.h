#pragma once
// VZAConsentSettingsUtil — the live consent state of the process: whether ad storage and
// analytics storage are granted or denied ("ad_storage", "analytics_storage" with the
// values "granted" / "denied", any case) and the priority of the source that set them.
//
// What a caller may rely on:
// - Every read is synchronous and every write asynchronous on the one serial queue
//   "VZAConsentSettingsUtilQueue", so a read after a write from the same thread sees it.
//   Never call these from that queue.
// - Settings are nil and the source 100 at launch. A value that is not a string, or any
//   other word, is neither granted nor denied.
// - With the remote switch "measurement.api.consent_settings" off nothing is denied and
//   there are no signals; with "measurement.api.consent_settings_3p" off only the signals
//   are withheld.
// - Nothing fails, logs or is persisted here.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"

// The priority of the source of the live consent; lower is stronger.
using VZAConsentSource = int64_t;
inline constexpr VZAConsentSource kVZAConsentSourcePublicAPI = 10;
inline constexpr VZAConsentSource kVZAConsentSourceInfoPlist = 20;
inline constexpr VZAConsentSource kVZAConsentSourceFacadeAPI = 30;
inline constexpr VZAConsentSource kVZAConsentSourceStartOption = 40;
inline constexpr VZAConsentSource kVZAConsentSourceNone = 100;

inline constexpr const char* kVZAConsentAdStorage = "ad_storage";
inline constexpr const char* kVZAConsentAnalyticsStorage = "analytics_storage";

class VZAConsentSettingsUtil {
  public:
    static dispatch::Queue serialQueue();

    static std::optional<fnd::Dictionary> consentSettings();
    // nullopt also returns the source to 100; an empty dictionary does not.
    static void setConsentSettings(std::optional<fnd::Dictionary> settings);
    // The live entries with the given ones over them; the source is unchanged.
    static void updateSettings(const fnd::Dictionary& settings);

    static VZAConsentSource consentSource();
    static void setConsentSource(VZAConsentSource source);
    // Whether a setting from `candidate` may replace the live one (live source >= candidate).
    static bool isConsentSourceHigherPriority(VZAConsentSource candidate);

    static bool isAdStorageDenied();
    static bool isAnalyticsStorageDenied();

    // Only the "ad_storage" and "analytics_storage" entries that are present.
    static fnd::Dictionary consentSettingsFromDictionary(const fnd::Dictionary& dictionary);
    // The Info.plist defaults ("VODADE_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE",
    // "VODADE_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE"); values that are no number are ignored.
    static fnd::Dictionary consentSettingsFromPlist();
    // Whether storage that `previous` did not deny is denied now (nil previous: nothing denied).
    static bool didWithdrawPreviousConsent(const std::optional<fnd::Dictionary>& previous);

    // "V1" and one character each for ad and analytics storage: "0" denied, "1" granted,
    // "-" otherwise; nullopt while either consent switch is off.
    static std::optional<std::string> consentSignals();
    // "ad_storage is <v>. analytics_storage is <v>." with a missing value as "granted".
    static std::string description();

    // Whether a value counts as denied / granted.
    static bool isDeniedValue(const fnd::Value& value);
    static bool isGrantedValue(const fnd::Value& value);
};
