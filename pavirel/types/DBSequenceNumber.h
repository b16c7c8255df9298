#pragma once
// The "sequence" a peer publishes in its TXT record grows by one with every change;
// receivers take an update only when its number is newer than the one they hold, in
// 32-bit serial arithmetic, so the count may wrap.

#include <cstdint>
#include <string_view>

// Whether `candidate` is newer than `stored`: greater by at most 2,147,483,647, or smaller
// by at least 2,147,483,647 (wrapped). Equal numbers are not newer.
constexpr bool DBSequenceIsNewer(uint32_t candidate, uint32_t stored) {
    constexpr uint32_t kHalf = 2'147'483'647u;
    if (candidate > stored) return candidate - stored <= kHalf;
    if (candidate < stored) return stored - candidate >= kHalf;
    return false;
}

// The low 32 bits of the integer value of a "sequence" text: leading blanks and one sign
// are skipped, the leading digits are read (saturating at the 64-bit limits), no digits
// give 0.
uint32_t DBSequenceFromText(std::string_view text);
