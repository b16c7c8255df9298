#pragma once
// fnd::Locale — the user's locale as the environment sets it (the one place that reads
// the locale variables): the preferred languages as language tags, best first ("en-US",
// "de"), from LANGUAGE (a colon-separated list), else the first of LC_ALL, LC_MESSAGES,
// LANG that is set; the current locale's identifier and region from that same first
// variable. "en_US.UTF-8@euro" names "en_US"; "C" and "POSIX" name no language. Tests may
// set the language list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fnd {

class Locale {
  public:
    static std::vector<std::string> preferredLanguages();
    // Replaces the list (nullopt: back to the environment).
    static void setPreferredLanguages(std::optional<std::vector<std::string>> languages);
    // "en_US.UTF-8@euro" -> "en-US"; "" for "C", "POSIX" or an empty text.
    static std::string languageTagFromPosixLocale(std::string_view name);
    // The locale names the environment asks for, in the order above, without codeset and
    // modifier ("en_US"), "C" and "POSIX" left out (the language list ignores the override).
    static std::vector<std::string> environmentLocaleNames();
    // The current locale's identifier ("de_AT"): the first of LC_ALL, LC_MESSAGES, LANG that
    // is set, without codeset and modifier; "en_US_POSIX" when none is, or for "C"/"POSIX".
    static std::string currentIdentifier();
    // The current locale's region ("AT" of "de_AT"): two or three letters or digits after
    // the first "_"; nullopt without one.
    static std::optional<std::string> currentRegionCode();
};

}  // namespace fnd
