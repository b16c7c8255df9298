#include "platform/media/TagText.h"

namespace media {

namespace {

constexpr int64_t kMaxNumber = 1'000'000;
constexpr int64_t kMaxTempo = 10'000;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

void skipBlanks(std::string_view text, size_t& i) {
    while (i < text.size() && isBlank(text[i])) ++i;
}

// Reads the digits at i (a leading "+" allowed); nullopt when there are none. Saturates
// rather than overflowing, so a long run of digits is simply out of range.
std::optional<int64_t> readDigits(std::string_view text, size_t& i) {
    if (i < text.size() && text[i] == '+') ++i;
    size_t start = i;
    int64_t value = 0;
    while (i < text.size() && isDigit(text[i])) {
        if (value <= kMaxNumber * 10) value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (i == start) return std::nullopt;
    return value;
}

int64_t inRange(std::optional<int64_t> v, int64_t max) {
    return v && *v >= 1 && *v <= max ? *v : 0;
}

}  // namespace

TagNumberPair parseTagNumberPair(std::string_view text) {
    TagNumberPair pair;
    size_t i = 0;
    skipBlanks(text, i);
    std::optional<int64_t> number = readDigits(text, i);
    pair.number = inRange(number, kMaxNumber);
    skipBlanks(text, i);
    if (i < text.size() && text[i] == '/') {
        ++i;
        skipBlanks(text, i);
        pair.count = inRange(readDigits(text, i), kMaxNumber);
    }
    return pair;
}

int64_t parseTagCount(std::string_view text) {
    size_t i = 0;
    skipBlanks(text, i);
    return inRange(readDigits(text, i), kMaxNumber);
}

int64_t parseTagTempo(std::string_view text) {
    size_t i = 0;
    skipBlanks(text, i);
    std::optional<int64_t> whole = readDigits(text, i);
    int64_t value = whole.value_or(0);
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        // Round on the first decimal; the rest only has to be digits.
        if (i < text.size() && isDigit(text[i])) {
            if (text[i] >= '5') ++value;
            while (i < text.size() && isDigit(text[i])) ++i;
        } else if (!whole) {
            return 0;
        }
    } else if (!whole) {
        return 0;
    }
    // Whatever follows ("120 BPM") does not change the number the tagger meant.
    return value >= 1 && value <= kMaxTempo ? value : 0;
}

}  // namespace media
