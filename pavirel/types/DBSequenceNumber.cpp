/*
 * Parses a decimal sequence number by hand and keeps only its low 32 bits, so text that is out of
 * range wraps instead of failing.
 */
#include "pavirel/types/DBSequenceNumber.h"

#include <limits>

uint32_t DBSequenceFromText(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + uint64_t(text[i] - '0');
        // The loop stops as soon as the value passes the int64 maximum. One more digit can reach
        // at most about ten times that, which still fits in 64 bits, so value cannot overflow
        // first.
        if (value > uint64_t(std::numeric_limits<int64_t>::max())) {
            saturated = true;
            break;
        }
    }
    int64_t v = saturated
                    ? (negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max())
                    : (negative ? -int64_t(value) : int64_t(value));
    // "-1" becomes 0xFFFFFFFF and "4294967297" becomes 1. A saturated positive value gives
    // 0xFFFFFFFF, and a saturated negative value gives 0.
    return uint32_t(uint64_t(v));
}
