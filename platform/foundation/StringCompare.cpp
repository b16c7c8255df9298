#include "platform/foundation/StringCompare.h"

#include <cstdint>
#include <string>

namespace fnd {
namespace {

// Base letters of U+00C0..U+00FF; '*' keeps the character itself.
constexpr std::string_view kLatin1 =
    "aaaaaa*ceeeeiiii"   // C0-CF
    "dnooooo*ouuuuy**"   // D0-DF
    "aaaaaa*ceeeeiiii"   // E0-EF
    "dnooooo*ouuuuy*y";  // F0-FF
// Base letters of U+0100..U+017F.
constexpr std::string_view kLatinExtendedA =
    "aaaaaaccccccccdd"   // 100-10F
    "ddeeeeeeeeeegggg"   // 110-11F
    "gggghhhhiiiiiiii"   // 120-12F
    "ii**jjkk*lllllll"   // 130-13F
    "lllnnnnnn***oooo"   // 140-14F
    "oo**rrrrrrssssss"   // 150-15F
    "ssttttttuuuuuuuu"   // 160-16F
    "uuuuwwyyyzzzzzzs";  // 170-17F

// The next code point of s at i (advancing i); an invalid byte stands for itself, above
// the Unicode range so it never equals a real character.
uint32_t next(std::string_view s, size_t& i) {
    uint8_t c = uint8_t(s[i]);
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + size_t(extra) >= s.size()) {
        ++i;
        return 0x110000u + c;
    }
    uint32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
    for (int k = 1; k <= extra; ++k) {
        uint8_t b = uint8_t(s[i + size_t(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0x110000u + c;
        }
        cp = cp << 6 | (b & 0x3F);
    }
    i += size_t(extra) + 1;
    return cp;
}

bool isCombiningMark(uint32_t cp) {
    return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

uint32_t fold(uint32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    if (cp >= 0xC0 && cp <= 0xFF && kLatin1[cp - 0xC0] != '*') return uint32_t(kLatin1[cp - 0xC0]);
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;  // Æ, Þ: their lower-case forms
    if (cp >= 0x100 && cp <= 0x17F) {
        char base = kLatinExtendedA[cp - 0x100];
        if (base != '*') return uint32_t(base);
        return (cp == 0x132 || cp == 0x14A || cp == 0x152) ? cp + 1 : cp;  // Ĳ, Ŋ, Œ
    }
    return cp;
}

std::u32string folded(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = next(s, i);
        if (!isCombiningMark(cp)) out.push_back(fold(cp));
    }
    return out;
}

}  // namespace

bool equalIgnoringCaseAndDiacritics(std::string_view a, std::string_view b) {
    return folded(a) == folded(b);
}

}  // namespace fnd
