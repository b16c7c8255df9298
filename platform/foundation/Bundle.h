#pragma once
// fnd::Bundle — a directory of resources with an Info.plist and localized string tables.
//
// The main bundle is $LARKSPAN_RESOURCES, else the source tree's resources/ directory.
// A test makes its own Bundle over a temporary directory.
//
// What a caller may rely on:
// - Nothing here throws or aborts. A missing or unreadable Info.plist gives an empty info
//   dictionary; a missing resource gives nullopt (lastError() then says which and why); a
//   missing or malformed strings table gives the key (or the given default) and logs once.
// - Localizations are "<lang>.lproj" directories. Lookups try the user's preferred
//   languages (setPreferredLanguages(), else $LANGUAGE / $LC_ALL / $LC_MESSAGES / $LANG),
//   then the Info.plist's "CFBundleDevelopmentRegion" (else "en"), then "Base"; a language
//   with a region ("pt-BR" / "pt_BR") also tries the bare language.
// - Strings tables are parsed once per table and language and cached. They are the old
//   "key" = "value"; text format in UTF-8 or UTF-16 (with a byte-order mark), with
//   comments and the escapes \n \t \r \" \\ \' \a \b \f \v \0-\377 (octal), \uXXXX and \UXXXX.
// - Thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

namespace fnd {

class Bundle {
public:
    explicit Bundle(std::string resourcePath);

    static Bundle& main();
    // Points the main bundle at another directory ("" returns to the default), for tests.
    static void setMainResourcePath(std::string path);

    const std::string& resourcePath() const { return resourcePath_; }

    const Dictionary& infoDictionary() const;
    // The value under key (null when absent).
    Value objectForInfoDictionaryKey(std::string_view key) const;
    // "CFBundleIdentifier", "" when absent.
    std::string bundleIdentifier() const;

    // The path of "<name>.<ext>" (just name when ext is empty) in subdirectory, searched
    // in the resources directory and then in the localizations' directories.
    std::optional<std::string> pathForResource(std::string_view name, std::string_view ext = {},
                                               std::string_view subdirectory = {}) const;
    std::optional<URL> urlForResource(std::string_view name, std::string_view ext = {},
                                      std::string_view subdirectory = {}) const;
    // The same lookup, answering why it failed: domain kCocoaErrorDomain, code 4 (no such
    // file) with the resource's name.
    Result<std::string> resource(std::string_view name, std::string_view ext = {},
                                 std::string_view subdirectory = {}) const;
    // The error of the last failed lookup on this thread.
    static Error lastError();

    // The localized text for key in table ("Localizable" when empty). When no table has
    // the key: value when it is non-empty, else the key itself.
    std::string localizedString(std::string_view key, std::string_view value = {},
                                std::string_view table = {}) const;
    // Whether any table for table/key has the key.
    bool hasLocalizedString(std::string_view key, std::string_view table = {}) const;

    // Localizations present in the bundle ("en", "de", "Base", ...), sorted; read once.
    std::vector<std::string> localizations() const;
    // The lookup order for this bundle, best first.
    std::vector<std::string> preferredLocalizations() const;
    // Overrides the user's languages for every bundle (empty: back to the environment).
    static void setPreferredLanguages(std::vector<std::string> languages);

    // Parses a strings table's bytes. Errors are kCocoaErrorDomain kReadCorruptError with
    // the line number in the description.
    static Result<Dictionary> parseStringsTable(const Data& bytes);

private:
    const Dictionary* table(const std::string& name, const std::string& localization) const;

    std::string resourcePath_;
    mutable std::mutex mutex_;
    mutable std::optional<Dictionary> info_;
    mutable std::optional<std::vector<std::string>> localizations_;  // read once
    // Parsed tables by "<localization>/<table>"; a missing or broken table is cached empty.
    mutable std::unordered_map<std::string, std::unique_ptr<Dictionary>> tables_;
};

}  // namespace fnd
