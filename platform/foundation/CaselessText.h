#pragma once
// fnd::caseless — comparisons of UTF-8 strings that set letter case aside, with positions
// and lengths counted in UTF-16 code units (the unit every string length of the system is
// measured in; a character outside the basic plane counts two).
//
// What a caller may rely on:
// - Case is set aside by Unicode simple case folding, character by character, so "É"
//   equals "é", "Σ" equals "σ" and "ς", and the Deseret capital 𐐀 equals its small 𐐨;
//   a character never matches a different number of characters ("ß" is not "ss").
// - Invalid UTF-8 bytes count as U+FFFD each and match only each other.
// - An empty needle is found nowhere (as with the platform's string search).

#include <cstddef>
#include <optional>
#include <string_view>

namespace fnd::caseless {

struct Range {
    size_t location = 0;  // UTF-16 code units
    size_t length = 0;
    bool operator==(const Range&) const = default;
};

enum class Anchor {
    None,   // the first occurrence anywhere
    Start,  // only at the start of the text
    End,    // only at the end of the text
};

// The occurrence of needle in text, ignoring case, or nothing.
std::optional<Range> find(std::string_view text, std::string_view needle, Anchor anchor = Anchor::None);

bool equal(std::string_view a, std::string_view b);
// The order of a and b with case set aside: folded characters compared by code point, a
// text that is the start of another first. Negative, zero (equal()) or positive.
int compare(std::string_view a, std::string_view b);
// The order of a and b as the current locale (fnd::Locale::currentIdentifier()) sorts
// words, case set aside but accents not: ICU's collation for that locale at secondary
// strength, so "éa" comes before "swift" and "alpha" before "Zeta". The POSIX locale
// ("en_US_POSIX", no preference) takes the common Unicode order, not its code-point
// tailoring. Negative, zero or positive; zero also for texts equal but for case.
int localizedCompare(std::string_view a, std::string_view b);
bool hasPrefix(std::string_view text, std::string_view prefix);
bool hasSuffix(std::string_view text, std::string_view suffix);

// The length of a UTF-8 string in UTF-16 code units.
size_t utf16Length(std::string_view text);

}  // namespace fnd::caseless
