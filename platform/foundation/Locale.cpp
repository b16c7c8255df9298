#include "platform/foundation/Locale.h"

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
    static std::optional<std::vector<std::string>>& languages = *new std::optional<std::vector<std::string>>;
    return languages;
}

}  // namespace

std::string Locale::languageTagFromPosixLocale(std::string_view name) {
    name = name.substr(0, name.find('.'));
    name = name.substr(0, name.find('@'));
    if (name.empty() || name == "C" || name == "POSIX") return {};
    std::string tag(name);
    for (char& c : tag) {
        if (c == '_') c = '-';
    }
    return tag;
}

std::vector<std::string> Locale::preferredLanguages() {
    {
        std::lock_guard lock(LocaleOverrideMutex());
        if (LocaleOverride()) return *LocaleOverride();
    }
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest = list;
        while (true) {
            size_t colon = rest.find(':');
            std::string tag = languageTagFromPosixLocale(rest.substr(0, colon));
            if (!tag.empty()) out.push_back(tag);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (!out.empty()) return out;
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        std::string tag = languageTagFromPosixLocale(value);
        if (!tag.empty()) out.push_back(tag);
        break;
    }
    return out;
}

void Locale::setPreferredLanguages(std::optional<std::vector<std::string>> languages) {
    std::lock_guard lock(LocaleOverrideMutex());
    LocaleOverride() = std::move(languages);
}

}  // namespace fnd
