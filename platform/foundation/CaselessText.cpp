/*
 * Decodes UTF-8 into one entry per character, holding its simple case fold and its UTF-16 width,
 * and compares these sequences so results count positions in UTF-16 units. find scans the allowed
 * start positions and adds up widths to give a location and length; prefix, suffix, equality and
 * ordering are built on the same folded sequences. localizedCompare instead keeps one ICU collator
 * for the current locale behind a mutex, and falls back to compare when ICU fails.
 */
#include "platform/foundation/CaselessText.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Locale.h"

namespace fnd::caseless {

namespace {

struct CaselessTextChar {
    char32_t folded;
    uint8_t units;  // UTF-16 code units of the original character
};

// U8_NEXT advances i past one character. For example, "É" (C3 89) gives folded U+00E9 with width
// 1, and an emoji of four bytes gives width 2. The reserve is an upper bound because every
// character takes at least one byte.
std::vector<CaselessTextChar> caselessTextFold(std::string_view text) {
    std::vector<CaselessTextChar> out;
    out.reserve(text.size());
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // An invalid sequence yields a negative value and is counted as U+FFFD, one unit wide.
        if (c < 0) c = 0xFFFD;
        auto folded = static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
        // The width comes from the unfolded character, because positions refer to the original
        // text.
        out.push_back({folded, static_cast<uint8_t>(c > 0xFFFF ? 2 : 1)});
    }
    return out;
}

// The caller keeps at + needle.size() within text.
bool caselessTextMatchesAt(const std::vector<CaselessTextChar>& text, size_t at,
                           const std::vector<CaselessTextChar>& needle) {
    for (size_t k = 0; k < needle.size(); ++k)
        if (text[at + k].folded != needle[k].folded) return false;
    return true;
}

}  // namespace

std::optional<Range> find(std::string_view text, std::string_view needle, Anchor anchor) {
    auto t = caselessTextFold(text);
    auto n = caselessTextFold(needle);
    if (n.empty() || n.size() > t.size()) return std::nullopt;
    // last is the final start position: a text of 5 characters and a needle of 2 give 0 to 3.
    // Start narrows this to 0, and End to 3 alone.
    size_t first = 0, last = t.size() - n.size();
    if (anchor == Anchor::Start) last = 0;
    if (anchor == Anchor::End) first = last;
    size_t location = 0;
    for (size_t k = 0; k < first; ++k) location += t[k].units;
    for (size_t at = first; at <= last; ++at) {
        if (caselessTextMatchesAt(t, at, n)) {
            size_t length = 0;
            // The length is measured on the matched characters of the text, not on the needle.
            for (size_t k = 0; k < n.size(); ++k) length += t[at + k].units;
            return Range{location, length};
        }
        location += t[at].units;
    }
    return std::nullopt;
}

bool equal(std::string_view a, std::string_view b) {
    auto x = caselessTextFold(a);
    auto y = caselessTextFold(b);
    // Folding maps one character to one, so texts with different character counts are never equal.
    if (x.size() != y.size()) return false;
    for (size_t k = 0; k < x.size(); ++k)
        if (x[k].folded != y[k].folded) return false;
    return true;
}

int compare(std::string_view a, std::string_view b) {
    auto x = caselessTextFold(a);
    auto y = caselessTextFold(b);
    const size_t n = std::min(x.size(), y.size());
    for (size_t k = 0; k < n; ++k)
        if (x[k].folded != y[k].folded) return x[k].folded < y[k].folded ? -1 : 1;
    // When one text is the start of the other, the shorter one sorts first.
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

int localizedCompare(std::string_view a, std::string_view b) {
    // One collator for the locale in force, made again when the locale changes; compare
    // runs under the lock (a collator is not shared between threads). Never destroyed:
    // any thread may sort until the process ends.
    struct Cache {
        std::mutex mutex;
        std::string localeID;
        icu::Collator* collator = nullptr;
    };
    static Cache& cache = *new Cache;
    // The identifier is read outside the lock, and the collator is rebuilt only when it differs
    // from the cached one.
    const std::string id = Locale::currentIdentifier();
    std::lock_guard lock(cache.mutex);
    if (!cache.collator || cache.localeID != id) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale locale = id == "en_US_POSIX" ? icu::Locale::getRoot() : icu::Locale(id.c_str());
        icu::Collator* made = icu::Collator::createInstance(locale, status);
        // On failure nothing is cached, so the next call tries ICU again; this call uses the plain
        // folded order.
        if (U_FAILURE(status) || !made) {
            delete made;
            return compare(a, b);
        }
        // Secondary strength ignores case differences but keeps accents apart.
        made->setStrength(icu::Collator::SECONDARY);
        // The old collator is released only after a replacement has been made.
        delete cache.collator;
        cache.collator = made;
        cache.localeID = id;
    }
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult order =
        cache.collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                    icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return compare(a, b);
    return order;
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
    auto r = find(text, prefix, Anchor::Start);
    return r && r->location == 0;
}

bool hasSuffix(std::string_view text, std::string_view suffix) {
    auto r = find(text, suffix, Anchor::End);
    // The match must end at the text's full UTF-16 length; for "abc😀" with suffix "😀", location 3
    // plus length 2 equals 5.
    return r && r->location + r->length == utf16Length(text);
}

size_t utf16Length(std::string_view text) {
    size_t units = 0;
    for (auto& c : caselessTextFold(text)) units += c.units;
    return units;
}

}  // namespace fnd::caseless
