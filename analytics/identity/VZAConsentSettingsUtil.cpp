/*
 * Keeps the process's live consent settings and their source in one state object that is touched
 * only on a low-priority serial queue: reads block with sync, writes are queued with async. The
 * denial checks, the withdrawal check, the signal string and the description each take a snapshot
 * through consentSettings() and classify the two storage keys with the case-insensitive words
 * "granted" and "denied"; the remote consent switch turns denial checks off.
 */
#include "analytics/identity/VZAConsentSettingsUtil.h"

#include <algorithm>
#include <cctype>

#include "analytics/config/VZAMeasurementSettings.h"
#include "platform/foundation/Bundle.h"

namespace {

struct VZAConsentSettingsUtilState {
    std::optional<fnd::Dictionary> settings;
    VZAConsentSource source = kVZAConsentSourceNone;
};

// Touched only on the serial queue.
VZAConsentSettingsUtilState& VZAConsentSettingsUtilLiveState() {
    // Allocated once and never freed, so blocks still queued at exit find it alive, as the queue
    // does.
    static auto* state = new VZAConsentSettingsUtilState;
    return *state;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string VZAConsentSettingsUtilLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Non-string values match neither word; "Denied" and "DENIED" both count as "denied".
bool VZAConsentSettingsUtilIsWord(const fnd::Value& value, const char* word) {
    return value.isString() && VZAConsentSettingsUtilLower(value.string()) == word;
}

const fnd::Value& VZAConsentSettingsUtilEntry(const std::optional<fnd::Dictionary>& settings,
                                              const char* key) {
    // A never-freed empty value, so the returned reference stays valid when there are no settings.
    static const fnd::Value& none = *new fnd::Value;
    return settings ? (*settings)[key] : none;
}

}  // namespace

dispatch::Queue VZAConsentSettingsUtil::serialQueue() {
    // Lives for the process: queued work may still run while the process exits.
    static const auto* queue = new dispatch::Queue(dispatch::Queue::serial(
        "VZAConsentSettingsUtilQueue", dispatch::Queue::global(dispatch::Priority::Low)));
    return *queue;
}

std::optional<fnd::Dictionary> VZAConsentSettingsUtil::consentSettings() {
    // Blocks until earlier queued writes have run, then returns a copy of the settings.
    return serialQueue().sync([] { return VZAConsentSettingsUtilLiveState().settings; });
}

void VZAConsentSettingsUtil::setConsentSettings(std::optional<fnd::Dictionary> settings) {
    serialQueue().async([settings = std::move(settings)] {
        auto& state = VZAConsentSettingsUtilLiveState();
        // Clearing the settings also returns the source to none; an empty dictionary keeps the
        // source.
        if (!settings) state.source = kVZAConsentSourceNone;
        state.settings = settings;
    });
}

void VZAConsentSettingsUtil::updateSettings(const fnd::Dictionary& settings) {
    serialQueue().async([settings] {
        auto& state = VZAConsentSettingsUtilLiveState();
        // Missing settings merge as empty; given keys overwrite. Example: live {ad_storage:
        // denied} updated with {analytics_storage: granted} holds both entries.
        fnd::Dictionary merged = state.settings.value_or(fnd::Dictionary{});
        for (const auto& [key, value] : settings) merged.set(key, value);
        state.settings = std::move(merged);
    });
}

VZAConsentSource VZAConsentSettingsUtil::consentSource() {
    return serialQueue().sync([] { return VZAConsentSettingsUtilLiveState().source; });
}

void VZAConsentSettingsUtil::setConsentSource(VZAConsentSource source) {
    serialQueue().async([source] { VZAConsentSettingsUtilLiveState().source = source; });
}

bool VZAConsentSettingsUtil::isConsentSourceHigherPriority(VZAConsentSource candidate) {
    // A lower number is stronger, and a tie is allowed. Example: live 20 (Info.plist) and
    // candidate 10 (public API) gives true; candidate 30 gives false.
    return consentSource() >= candidate;
}

bool VZAConsentSettingsUtil::isDeniedValue(const fnd::Value& value) {
    return VZAConsentSettingsUtilIsWord(value, "denied");
}

bool VZAConsentSettingsUtil::isGrantedValue(const fnd::Value& value) {
    return VZAConsentSettingsUtilIsWord(value, "granted");
}

bool VZAConsentSettingsUtil::isAdStorageDenied() {
    if (!VZAMeasurementSettings::running()->isConsentSettingsEnabled()) return false;
    return isDeniedValue(VZAConsentSettingsUtilEntry(consentSettings(), kVZAConsentAdStorage));
}

bool VZAConsentSettingsUtil::isAnalyticsStorageDenied() {
    if (!VZAMeasurementSettings::running()->isConsentSettingsEnabled()) return false;
    return isDeniedValue(VZAConsentSettingsUtilEntry(consentSettings(), kVZAConsentAnalyticsStorage));
}

fnd::Dictionary VZAConsentSettingsUtil::consentSettingsFromDictionary(const fnd::Dictionary& dictionary) {
    fnd::Dictionary out;
    for (const char* key : {kVZAConsentAdStorage, kVZAConsentAnalyticsStorage}) {
        // Absent keys are skipped, so the result may be empty.
        if (const fnd::Value* value = dictionary.find(key)) out.set(key, *value);
    }
    return out;
}

fnd::Dictionary VZAConsentSettingsUtil::consentSettingsFromPlist() {
    static const std::pair<const char*, const char*> kVZAConsentSettingsUtilPlistKeys[] = {
        {"VODADE_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", kVZAConsentAdStorage},
        {"VODADE_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", kVZAConsentAnalyticsStorage},
    };
    fnd::Dictionary out;
    for (const auto& [plistKey, consentKey] : kVZAConsentSettingsUtilPlistKeys) {
        fnd::Value value = fnd::Bundle::main().objectForInfoDictionaryKey(plistKey);
        // Only numbers count: true becomes "granted", false "denied"; a string value in the plist
        // is ignored.
        if (!value.isNumber()) continue;
        out.set(consentKey, fnd::Value(value.boolValue() ? "granted" : "denied"));
    }
    return out;
}

bool VZAConsentSettingsUtil::didWithdrawPreviousConsent(const std::optional<fnd::Dictionary>& previous) {
    if (!VZAMeasurementSettings::running()->isConsentSettingsEnabled()) return false;
    std::optional<fnd::Dictionary> live = consentSettings();
    if (!live) return false;
    // Identical settings cannot withdraw anything; a missing previous value counts as not denied.
    if (previous && *previous == *live) return false;
    for (const char* key : {kVZAConsentAdStorage, kVZAConsentAnalyticsStorage}) {
        bool wasDenied = isDeniedValue(VZAConsentSettingsUtilEntry(previous, key));
        // Example: previous {ad_storage: denied} and live {ad_storage: denied, analytics_storage:
        // DENIED} gives true through analytics storage.
        if (!wasDenied && isDeniedValue((*live)[key])) return true;
    }
    return false;
}

std::optional<std::string> VZAConsentSettingsUtil::consentSignals() {
    auto config = VZAMeasurementSettings::running();
    // Both switches must be on; the snapshot is read only after that check.
    if (!config->isConsentSettings3PEnabled() || !config->isConsentSettingsEnabled()) return std::nullopt;
    std::optional<fnd::Dictionary> live = consentSettings();
    std::string signals = "V1";
    for (const char* key : {kVZAConsentAdStorage, kVZAConsentAnalyticsStorage}) {
        const fnd::Value& value = VZAConsentSettingsUtilEntry(live, key);
        // Example: live {ad_storage: "Denied"} gives "V10-": ad storage denied, analytics storage
        // missing.
        signals += isDeniedValue(value) ? '0' : isGrantedValue(value) ? '1' : '-';
    }
    return signals;
}

std::string VZAConsentSettingsUtil::description() {
    std::optional<fnd::Dictionary> live = consentSettings();
    std::string text;
    for (const char* key : {kVZAConsentAdStorage, kVZAConsentAnalyticsStorage}) {
        const fnd::Value& value = VZAConsentSettingsUtilEntry(live, key);
        if (!text.empty()) text += " ";
        // A missing value reads as granted; any other value is shown as its string.
        text +=
            std::string(key) + " is " + (value.isNull() ? std::string("granted") : value.stringValue()) + ".";
    }
    return text;
}
