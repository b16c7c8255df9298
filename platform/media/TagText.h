#pragma once
// Reading the numbers that tags carry as text: "7", "7/12", " 07 / 12 ", "120", "119.6".
// Tags come from files anyone may have written, so every form is accepted or refused
// without reading past the text, and values outside a sane range count as absent.

#include <cstdint>
#include <optional>
#include <string_view>

namespace media {

struct TagNumberPair {
    int64_t number = 0;  // 0: not given
    int64_t count = 0;   // 0: not given
    bool operator==(const TagNumberPair&) const = default;
};

// A track or disc tag: one number, or a number and a count joined by "/" (blanks around
// either allowed; text after the digits, such as "7 of 12" or "3a", stops the number).
// A part that is missing, not a number or outside 1 ... 1,000,000 is 0.
TagNumberPair parseTagNumberPair(std::string_view text);

// A tempo tag: a whole or decimal number of beats per minute, rounded; 0 when it is not
// one or lies outside 1 ... 10,000.
int64_t parseTagTempo(std::string_view text);

// A plain count ("12"), as track-total tags carry it; 0 when absent or out of range.
int64_t parseTagCount(std::string_view text);

}  // namespace media
