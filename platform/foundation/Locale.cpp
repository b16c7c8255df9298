/*
 * Reads the locale variables from the environment and turns them into a preferred-language list, a
 * locale identifier and a region code. preferredLanguages returns the override stored by
 * setPreferredLanguages when there is one, else converts the names from environmentLocaleNames
 * into tags. currentIdentifier and currentRegionCode ignore both LANGUAGE and the override.
 */
#include "platform/foundation/Locale.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace fnd {

namespace {

std::mutex& LocaleOverrideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::vector<std::string>>& LocaleOverride() {
    // Allocated once and never destroyed, so the override stays usable during static teardown; an
    // empty optional means the environment decides.
    static std::optional<std::vector<std::string>>& languages = *new std::optional<std::vector<std::string>>;
    return languages;
}

}  // namespace

std::string Locale::languageTagFromPosixLocale(std::string_view name) {
    // The codeset is cut before the modifier: "de_AT.UTF-8@euro" loses ".UTF-8@euro" at the first
    // step and "sr_RS@latin" loses "@latin" at the second, giving "de-AT" and "sr-RS".
    name = name.substr(0, name.find('.'));
    name = name.substr(0, name.find('@'));
    if (name.empty() || name == "C" || name == "POSIX") return {};
    std::string tag(name);
    for (char& c : tag) {
        if (c == '_') c = '-';
    }
    return tag;
}

namespace {

// The first of LC_ALL, LC_MESSAGES, LANG that is set (nullptr when none is).
const char* LocaleEnvironmentValue() {
    // A variable set to the empty text counts as unset, so LC_ALL="" falls through to LC_MESSAGES.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(variable); value && *value) return value;
    return nullptr;
}

// "en_US.UTF-8@euro" -> "en_US".
std::string_view LocaleWithoutCodesetAndModifier(std::string_view name) {
    return name.substr(0, name.find_first_of(".@"));
}

bool LocaleNamesALanguage(std::string_view name) {
    return !name.empty() && name != "C" && name != "POSIX";
}

}  // namespace

std::vector<std::string> Locale::environmentLocaleNames() {
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest = list;
        while (true) {
            size_t colon = rest.find(':');
            std::string_view name = LocaleWithoutCodesetAndModifier(rest.substr(0, colon));
            // Empty entries such as the middle of "a::b", and "C" or "POSIX", are skipped without
            // ending the scan.
            if (LocaleNamesALanguage(name)) out.emplace_back(name);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (!out.empty()) return out;
    }
    if (const char* value = LocaleEnvironmentValue()) {
        std::string_view name = LocaleWithoutCodesetAndModifier(value);
        if (LocaleNamesALanguage(name)) out.emplace_back(name);
    }
    return out;
}

std::string Locale::currentIdentifier() {
    const char* value = LocaleEnvironmentValue();
    std::string_view name = value ? LocaleWithoutCodesetAndModifier(value) : std::string_view();
    return LocaleNamesALanguage(name) ? std::string(name) : std::string("en_US_POSIX");
}

std::optional<std::string> Locale::currentRegionCode() {
    const std::string identifier = currentIdentifier();
    const size_t underscore = identifier.find('_');
    if (underscore == std::string::npos) return std::nullopt;
    // Everything after the first underscore is taken, so "sr_RS_LATN" gives "RS_LATN" and fails
    // the length check, while "es_419" gives "419".
    std::string region = identifier.substr(underscore + 1);
    if (region.size() < 2 || region.size() > 3) return std::nullopt;
    for (char c : region)
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    return region;
}

std::vector<std::string> Locale::preferredLanguages() {
    {
        std::lock_guard lock(LocaleOverrideMutex());
        // The lock covers only reading the override, and the list is returned as a copy; the
        // environment is read without it.
        if (LocaleOverride()) return *LocaleOverride();
    }
    std::vector<std::string> out;
    for (const std::string& name : environmentLocaleNames()) out.push_back(languageTagFromPosixLocale(name));
    return out;
}

void Locale::setPreferredLanguages(std::optional<std::vector<std::string>> languages) {
    std::lock_guard lock(LocaleOverrideMutex());
    LocaleOverride() = std::move(languages);
}

}  // namespace fnd
