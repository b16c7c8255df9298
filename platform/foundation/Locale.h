#pragma once
// fnd::Locale — the user's preferred languages as language tags, best first ("en-US",
// "de"), from the environment: LANGUAGE (a colon-separated list), else the first of
// LC_ALL, LC_MESSAGES, LANG that is set. "en_US.UTF-8" gives "en-US"; "C" and "POSIX"
// name no language. Tests may set the list.

#include <optional>
#include <string>
#include <vector>

namespace fnd {

class Locale {
  public:
    static std::vector<std::string> preferredLanguages();
    // Replaces the list (nullopt: back to the environment).
    static void setPreferredLanguages(std::optional<std::vector<std::string>> languages);
    // "en_US.UTF-8@euro" -> "en-US"; "" for "C", "POSIX" or an empty text.
    static std::string languageTagFromPosixLocale(std::string_view name);
};

}  // namespace fnd
