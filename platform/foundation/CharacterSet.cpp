/*
 * Builds character sets as a 128-bit ASCII bitmap plus one flag that, above ASCII, admits every
 * ICU letter, mark and number. adding and removing return modified copies. Each shared URL set is
 * built once as a function-local static from the unreserved and sub-delims strings and is not
 * changed after that.
 */
#include "platform/foundation/CharacterSet.h"

#include <unicode/uchar.h>

namespace fnd {

namespace {

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::string_view kSubDelims = "!$&'()*+,;=";

}  // namespace

CharacterSet CharacterSet::ascii(std::string_view characters) {
    return CharacterSet().adding(characters);
}

// Bytes of 128 and above are skipped, so only ASCII can be added; removing skips them the same
// way.
CharacterSet CharacterSet::adding(std::string_view chars) const {
    CharacterSet s = *this;
    for (char c : chars)
        if (static_cast<unsigned char>(c) < 128) s.ascii_.set(static_cast<unsigned char>(c));
    return s;
}

CharacterSet CharacterSet::removing(std::string_view chars) const {
    CharacterSet s = *this;
    for (char c : chars)
        if (static_cast<unsigned char>(c) < 128) s.ascii_.reset(static_cast<unsigned char>(c));
    return s;
}

bool CharacterSet::contains(char32_t c) const {
    // ASCII is always decided by the bitmap, even with the Unicode flag on. Above ASCII the answer
    // is false unless the flag is set, and values past 0x10FFFF are rejected before ICU is asked.
    if (c < 128) return ascii_.test(c);
    if (!unicodeAlphanumerics_ || c > 0x10FFFF) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The shared sets are never destroyed: worker threads encode URLs until the process ends.
const CharacterSet& CharacterSet::urlUserAllowed() {
    static const CharacterSet& s = *new CharacterSet(ascii(kUnreserved).adding(kSubDelims));
    return s;
}

const CharacterSet& CharacterSet::urlPasswordAllowed() {
    return urlUserAllowed();
}

const CharacterSet& CharacterSet::urlHostAllowed() {
    static const CharacterSet& s = *new CharacterSet(ascii(kUnreserved).adding(kSubDelims).adding(":[]"));
    return s;
}

const CharacterSet& CharacterSet::urlPathAllowed() {
    static const CharacterSet& s = *new CharacterSet(ascii(kUnreserved).adding(kSubDelims).adding(":@/"));
    return s;
}

const CharacterSet& CharacterSet::urlQueryAllowed() {
    static const CharacterSet& s = *new CharacterSet(ascii(kUnreserved).adding(kSubDelims).adding(":@/?"));
    return s;
}

const CharacterSet& CharacterSet::urlQueryItemAllowed() {
    // Derived from urlQueryAllowed with only the pair separators "&", "=" and "+" taken out.
    static const CharacterSet& s = *new CharacterSet(urlQueryAllowed().removing("&=+"));
    return s;
}

const CharacterSet& CharacterSet::urlFragmentAllowed() {
    return urlQueryAllowed();
}

const CharacterSet& CharacterSet::alphanumerics() {
    static const CharacterSet& s = *new CharacterSet([] {
        CharacterSet c = ascii(kAlnum);
        c.unicodeAlphanumerics_ = true;
        return c;
    }());
    return s;
}

}  // namespace fnd
