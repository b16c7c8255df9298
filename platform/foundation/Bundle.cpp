/*
 * Finds resources under a directory, reads its Info.plist, and answers localized-string lookups
 * from ".strings" tables in its ".lproj" directories. A lookup goes from localizedString to
 * preferredLocalizations, which orders the wanted languages against the ".lproj" directories
 * present. It then goes to table, which loads, decodes (decodeText) and parses (StringsParser) one
 * file and caches the result, even an empty one. The main-path and language overrides are
 * process-wide under globalsMutex. Each bundle's info, localization list and tables are cached
 * under its own mutex_, and the last failed resource lookup is kept per thread.
 */
#include "platform/foundation/Bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Utf8.h"

namespace fnd {

namespace {

constexpr int64_t kNoSuchFileError = 4;
// 16 << 20 is 16 MiB, the largest Info.plist or strings file contentsOfFile is asked to read.
constexpr uint64_t kMaxResourceFileBytes = 16 << 20;  // Info.plist and strings tables

// A function-local static is built on first use, so it does not depend on the order in which
// static objects are initialised.
std::mutex& globalsMutex() {
    static std::mutex m;
    return m;
}
// Heap-allocated and never freed, so it is not destroyed at exit and stays usable by code running
// during shutdown.
std::string& mainOverride() {
    static std::string& s = *new std::string;
    return s;
}
std::vector<std::string>& languageOverride() {
    static std::vector<std::string>& v = *new std::vector<std::string>;
    return v;
}
// Each thread sees only the error of its own last failed pathForResource call.
thread_local Error lastLookupError;

// A non-empty LARKSPAN_RESOURCES wins; otherwise the path is the compiled-in source directory plus
// "/resources".
std::string defaultMainPath() {
    if (const char* env = std::getenv("LARKSPAN_RESOURCES"); env && *env) return env;
    return std::string(LK_SOURCE_DIR) + "/resources";
}

// joinPath("a", "b") and joinPath("a/", "b") both give "a/b". An empty b returns a unchanged, so
// an empty subdirectory adds no slash.
std::string joinPath(std::string a, std::string_view b) {
    if (b.empty()) return a;
    if (!a.empty() && a.back() != '/') a += '/';
    a += b;
    return a;
}

// Any successful stat counts, so a directory of that name also counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// ---- Strings tables

class StringsParser {
public:
    explicit StringsParser(std::string_view text) : s_(text) {}

    // Parses a sequence of key = value; pairs, optionally wrapped in braces, with keys and values
    // quoted or unquoted. The first error stops parsing, and the whole table is then an error
    // rather than a partial dictionary.
    Result<Dictionary> parse() {
        Dictionary out;
        skipSpace();
        if (failed_) return error();
        bool braced = peek() == '{';
        if (braced) {
            ++pos_;
            skipSpace();
        }
        // Stops at the first failure, at the end of the text, or at "}" when the table opened with
        // "{".
        while (!failed_ && pos_ < s_.size() && !(braced && peek() == '}')) {
            std::string key;
            if (!readString(key)) break;
            skipSpace();
            // A bare "key;" maps the key to itself.
            std::string value = key;
            if (peek() == '=') {
                ++pos_;
                skipSpace();
                if (!readString(value)) break;
                skipSpace();
            }
            if (peek() != ';') {
                fail(pos_ < s_.size() ? "expected ';'" : "expected ';' before the end");
                break;
            }
            ++pos_;
            out.set(std::move(key), std::move(value));
            skipSpace();
        }
        if (!failed_ && braced) {
            if (peek() != '}') fail("expected '}'");
            else {
                ++pos_;
                skipSpace();
                // After the closing brace only white space and comments may follow.
                if (!failed_ && pos_ < s_.size()) fail("unexpected text after '}'");
            }
        }
        if (failed_) return error();
        return out;
    }

private:
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    void fail(const std::string& what) {
        if (failed_) return;
        failed_ = true;
        size_t line = 1 + static_cast<size_t>(std::count(s_.begin(), s_.begin() + static_cast<ptrdiff_t>(std::min(pos_, s_.size())), '\n'));
        message_ = "Strings table error on line " + std::to_string(line) + ": " + what;
    }
    Error error() const { return Error(kCocoaErrorDomain, plist::kReadCorruptError, message_); }

    // Skips white space, both comment kinds and stray byte-order marks. An unterminated block
    // comment fails and moves pos_ to the end so every caller's loop stops.
    void skipSpace() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
                size_t end = s_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) {
                    fail("unterminated comment");
                    pos_ = s_.size();
                    return;
                }
                pos_ = end + 2;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
                size_t end = s_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? s_.size() : end + 1;
            } else if (static_cast<unsigned char>(c) == 0xEF && s_.substr(pos_, 3) == "\xEF\xBB\xBF") {
                pos_ += 3;  // a byte-order mark inside the text counts as white space
            } else {
                return;
            }
        }
    }

    // The characters allowed in an unquoted string, which ends at the first character outside this
    // set.
    static bool isUnquoted(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // An unquoted string is a run of isUnquoted characters. A quoted one runs to the next
    // unescaped quote and handles C escapes, \U with up to four hex digits and octal with up to
    // three digits. UTF-16 surrogate pairs written as two \U escapes are joined into one code
    // point.
    bool readString(std::string& out) {
        out.clear();
        if (pos_ >= s_.size()) {
            fail("expected a string before the end");
            return false;
        }
        char c = s_[pos_];
        if (c != '"') {
            if (!isUnquoted(c)) {
                fail(std::string("unexpected character '") + c + "'");
                return false;
            }
            while (pos_ < s_.size() && isUnquoted(s_[pos_])) out += s_[pos_++];
            return true;
        }
        ++pos_;
        char32_t pendingHigh = 0;  // a high surrogate waiting for its low half
        // A high surrogate not followed directly by a low one becomes U+FFFD.
        auto flushHigh = [&] {
            if (pendingHigh) {
                utf8::append(out, 0xFFFD);
                pendingHigh = 0;
            }
        };
        while (true) {
            if (pos_ >= s_.size()) {
                fail("unterminated string");
                return false;
            }
            c = s_[pos_++];
            if (c == '"') break;
            if (c != '\\') {
                flushHigh();
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) {
                fail("unterminated string");
                return false;
            }
            char e = s_[pos_++];
            char32_t cp = 0;
            bool isCodePoint = false;
            switch (e) {
                case 'n': cp = '\n'; break;
                case 't': cp = '\t'; break;
                case 'r': cp = '\r'; break;
                case 'a': cp = '\a'; break;
                case 'b': cp = '\b'; break;
                case 'f': cp = '\f'; break;
                case 'v': cp = '\v'; break;
                case 'u':
                case 'U': {
                    int digits = 0;
                    // Reads at most four hex digits: "\U00e9" gives U+00E9, while "\U12345" gives
                    // U+1234 and leaves "5" as an ordinary character.
                    while (digits < 4 && pos_ < s_.size() && hexValue(s_[pos_]) >= 0) {
                        cp = cp * 16 + static_cast<char32_t>(hexValue(s_[pos_++]));
                        ++digits;
                    }
                    if (digits == 0) {
                        fail("\\U without hexadecimal digits");
                        return false;
                    }
                    isCodePoint = true;
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        cp = static_cast<char32_t>(e - '0');
                        // Up to three octal digits: "\101" gives 65 ("A"), and the largest,
                        // "\777", gives 511.
                        for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i)
                            cp = cp * 8 + static_cast<char32_t>(s_[pos_++] - '0');
                        isCodePoint = true;
                    } else {
                        // \" \\ \' and any other escaped character stand for themselves.
                        flushHigh();
                        out += e;
                        continue;
                    }
            }
            if (isCodePoint && cp >= 0xD800 && cp <= 0xDBFF) {
                flushHigh();
                pendingHigh = cp;
                continue;
            }
            if (isCodePoint && cp >= 0xDC00 && cp <= 0xDFFF) {
                if (pendingHigh) {
                    // "\UD83D\UDE00" gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                    utf8::append(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (cp - 0xDC00));
                    pendingHigh = 0;
                } else {
                    // A low surrogate with no high one before it becomes U+FFFD.
                    utf8::append(out, 0xFFFD);
                }
                continue;
            }
            flushHigh();
            utf8::append(out, cp);
        }
        flushHigh();
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
    bool failed_ = false;
    std::string message_;
};

// The table's text as UTF-8, from UTF-8 (with or without a byte-order mark) or UTF-16
// with a byte-order mark.
Result<std::string> decodeText(const Data& bytes) {
    auto corrupt = [](const std::string& what) {
        return Error(kCocoaErrorDomain, plist::kReadCorruptError, "Strings table error: " + what);
    };
    // Only a UTF-16 byte-order mark marks text as UTF-16. FF FE means little-endian and FE FF
    // big-endian; without a mark the text must be UTF-8.
    if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        bool little = bytes[0] == 0xFF;
        if (bytes.size() % 2 != 0) return corrupt("UTF-16 text with an odd number of bytes");
        std::string out;
        out.reserve(bytes.size());
        for (size_t i = 2; i < bytes.size(); i += 2) {
            char32_t u = little ? (bytes[i] | (bytes[i + 1] << 8)) : ((bytes[i] << 8) | bytes[i + 1]);
            if (u >= 0xD800 && u <= 0xDBFF) {
                // The byte count is even and i is even, so this means no second unit remains for
                // the low half.
                if (i + 3 >= bytes.size()) return corrupt("UTF-16 text ends inside a surrogate pair");
                char32_t lo = little ? (bytes[i + 2] | (bytes[i + 3] << 8)) : ((bytes[i + 2] << 8) | bytes[i + 3]);
                if (lo < 0xDC00 || lo > 0xDFFF) return corrupt("unpaired UTF-16 surrogate");
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return corrupt("unpaired UTF-16 surrogate");
            }
            utf8::append(out, u);
        }
        return out;
    }
    // A leading UTF-8 byte-order mark is dropped. Later ones are skipped by StringsParser as white
    // space.
    size_t start = (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) ? 3 : 0;
    std::string text(bytes.begin() + static_cast<ptrdiff_t>(start), bytes.end());
    if (auto bad = utf8::firstInvalidOffset(text)) {
        size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(*bad), '\n'));
        return corrupt("text is neither UTF-8 nor UTF-16 with a byte-order mark (line " + std::to_string(line) + ")");
    }
    return text;
}

}  // namespace

Bundle::Bundle(std::string resourcePath) : resourcePath_(std::move(resourcePath)) {}

// A changed override or environment path makes a new main bundle. The vector is never freed, so
// references returned earlier stay valid.
Bundle& Bundle::main() {
    static std::vector<std::unique_ptr<Bundle>>* bundles = new std::vector<std::unique_ptr<Bundle>>;
    std::lock_guard lock(globalsMutex());
    std::string path = mainOverride().empty() ? defaultMainPath() : mainOverride();
    // Earlier main bundles stay alive: callers may still hold references to them.
    if (bundles->empty() || bundles->back()->resourcePath() != path)
        bundles->push_back(std::make_unique<Bundle>(path));
    return *bundles->back();
}

void Bundle::setMainResourcePath(std::string path) {
    std::lock_guard lock(globalsMutex());
    mainOverride() = std::move(path);
}

// info_ is filled before the read, so a missing, unreadable or non-dictionary Info.plist is cached
// as an empty dictionary and not read again. A missing file is not logged.
const Dictionary& Bundle::infoDictionary() const {
    std::lock_guard lock(mutex_);
    if (!info_) {
        info_.emplace();
        const std::string path = joinPath(resourcePath_, "Info.plist");
        auto bytes = FileManager::defaultManager().contentsOfFile(path, kMaxResourceFileBytes);
        if (!bytes) {
            if (bytes.error().code() != ENOENT)
                log(LogLevel::Error, "Cannot read " + path + ": " + bytes.error().localizedDescription());
        } else if (auto value = plist::parse(*bytes); !value) {
            log(LogLevel::Error, "Cannot read " + path + ": " + value.error().localizedDescription());
        } else if (!value->isDictionary()) {
            log(LogLevel::Error, "Cannot read " + path + ": the property list is not a dictionary");
        } else {
            *info_ = value->dictionary();
        }
    }
    return *info_;
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const { return infoDictionary()[key]; }

// A missing or non-string CFBundleIdentifier gives an empty string.
std::string Bundle::bundleIdentifier() const {
    const Value& v = infoDictionary()["CFBundleIdentifier"];
    return v.isString() ? v.string() : std::string();
}

// "png" and ".png" both give "name.png". The plain subdirectory is searched first, then each
// preferred localization's ".lproj", and the first existing path wins. An empty name skips the
// search and goes straight to the not-found error.
Result<std::string> Bundle::resource(std::string_view name, std::string_view ext,
                                     std::string_view subdirectory) const {
    std::string file(name);
    if (!ext.empty()) {
        if (ext.front() != '.') file += '.';
        file += ext;
    }
    if (!name.empty()) {
        std::vector<std::string> dirs{joinPath(resourcePath_, subdirectory)};
        for (const auto& loc : preferredLocalizations())
            dirs.push_back(joinPath(joinPath(resourcePath_, loc + ".lproj"), subdirectory));
        for (const auto& dir : dirs) {
            std::string candidate = joinPath(dir, file);
            if (exists(candidate)) return candidate;
        }
    }
    std::string where = subdirectory.empty() ? std::string() : " in " + std::string(subdirectory);
    Dictionary info;
    info.set(kErrorDescriptionKey, "The resource \u201c" + file + "\u201d" + where +
                                       " does not exist in the bundle at " + resourcePath_ + ".");
    // The error's file path is the unlocalized candidate, not any ".lproj" one.
    info.set(kErrorFilePathKey, joinPath(joinPath(resourcePath_, subdirectory), file));
    return Error(kCocoaErrorDomain, kNoSuchFileError, std::move(info));
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view ext,
                                                   std::string_view subdirectory) const {
    // A successful lookup leaves lastLookupError as it was, so lastError() describes this thread's
    // latest failure only.
    auto r = resource(name, ext, subdirectory);
    if (r) return std::move(r.value());
    lastLookupError = r.error();
    return std::nullopt;
}

std::optional<URL> Bundle::urlForResource(std::string_view name, std::string_view ext,
                                          std::string_view subdirectory) const {
    auto path = pathForResource(name, ext, subdirectory);
    if (!path) return std::nullopt;
    return URL::fileURL(*path);
}

Error Bundle::lastError() { return lastLookupError; }

// The directory is scanned outside the lock, so two threads may both scan. Each stores the same
// list. A failed directory read returns an empty list and is not cached.
std::vector<std::string> Bundle::localizations() const {
    {
        std::lock_guard lock(mutex_);
        if (localizations_) return *localizations_;
    }
    std::vector<std::string> out;
    auto names = FileManager::defaultManager().contentsOfDirectory(resourcePath_);
    if (!names) return out;
    for (const auto& n : *names) {
        constexpr std::string_view suffix = ".lproj";
        // The name must be longer than ".lproj", so a directory named just ".lproj" is skipped.
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(n.substr(0, n.size() - suffix.size()));
    }
    std::lock_guard lock(mutex_);
    localizations_ = out;
    return out;
}

void Bundle::setPreferredLanguages(std::vector<std::string> languages) {
    std::lock_guard lock(globalsMutex());
    languageOverride() = std::move(languages);
}

// The wanted order is the language override, or else the environment's locales, then the
// development region ("en" if unset), then "Base". Each language tries the exact name, its dash
// and underscore forms, then the part before the first separator; only names with an ".lproj"
// present are kept, each once. For example, "pt_BR" with pt-BR, pt, en and Base present gives
// pt-BR, pt, en, Base.
std::vector<std::string> Bundle::preferredLocalizations() const {
    std::vector<std::string> wanted;
    {
        // The override is copied under the lock so a concurrent setPreferredLanguages cannot
        // change it while it is read.
        std::lock_guard lock(globalsMutex());
        wanted = languageOverride();
    }
    if (wanted.empty()) wanted = Locale::environmentLocaleNames();
    const Value& dev = infoDictionary()["CFBundleDevelopmentRegion"];
    wanted.push_back(dev.isString() && !dev.string().empty() ? dev.string() : "en");
    wanted.push_back("Base");

    const auto present = localizations();
    auto has = [&](const std::string& l) { return std::find(present.begin(), present.end(), l) != present.end(); };
    std::vector<std::string> out;
    auto add = [&](const std::string& l) {
        if (has(l) && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    };
    for (const auto& lang : wanted) {
        add(lang);
        std::string dashed = lang, underscored = lang;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        std::replace(underscored.begin(), underscored.end(), '-', '_');
        add(dashed);
        add(underscored);
        size_t cut = lang.find_first_of("-_");
        if (cut != std::string::npos) add(lang.substr(0, cut));
    }
    return out;
}

// Tables are cached per "localization/name". A missing or unreadable file is cached as an empty
// dictionary, so it is not read again. The file is read and parsed outside the lock. If two
// threads race, emplace keeps the first entry and the returned pointer is to that one. The
// Dictionary is owned by a unique_ptr in tables_, so its address stays put.
const Dictionary* Bundle::table(const std::string& name, const std::string& localization) const {
    const std::string cacheKey = localization + "/" + name;
    {
        std::lock_guard lock(mutex_);
        if (auto it = tables_.find(cacheKey); it != tables_.end()) return it->second.get();
    }
    auto parsed = std::make_unique<Dictionary>();
    const std::string path = joinPath(joinPath(resourcePath_, localization + ".lproj"), name + ".strings");
    auto bytes = FileManager::defaultManager().contentsOfFile(path, kMaxResourceFileBytes);
    if (!bytes) {
        if (bytes.error().code() != ENOENT)
            log(LogLevel::Error, "Cannot read strings table " + path + ": " + bytes.error().localizedDescription());
    } else {
        auto text = decodeText(*bytes);
        // A decoding error is passed on as the parse error, so both are logged the same way.
        Result<Dictionary> dict = text ? StringsParser(*text).parse() : Result<Dictionary>(text.error());
        if (dict)
            *parsed = std::move(dict.value());
        else
            log(LogLevel::Error, "Cannot read strings table " + path + ": " + dict.error().localizedDescription());
    }
    std::lock_guard lock(mutex_);
    auto [it, inserted] = tables_.emplace(cacheKey, std::move(parsed));
    return it->second.get();
}

// The first preferred localization whose table has the key wins. With no match the result is
// value, or the key itself when value is empty.
std::string Bundle::localizedString(std::string_view key, std::string_view value, std::string_view tableName) const {
    const std::string name = tableName.empty() ? "Localizable" : std::string(tableName);
    for (const auto& loc : preferredLocalizations()) {
        const Dictionary* t = table(name, loc);
        if (const Value* v = t->find(key)) return v->stringValue();
    }
    return value.empty() ? std::string(key) : std::string(value);
}

bool Bundle::hasLocalizedString(std::string_view key, std::string_view tableName) const {
    const std::string name = tableName.empty() ? "Localizable" : std::string(tableName);
    for (const auto& loc : preferredLocalizations())
        if (table(name, loc)->contains(key)) return true;
    return false;
}

// Parses the given bytes directly, with no file and no caching.
Result<Dictionary> Bundle::parseStringsTable(const Data& bytes) {
    auto text = decodeText(bytes);
    if (!text) return text.error();
    return StringsParser(*text).parse();
}

}  // namespace fnd
