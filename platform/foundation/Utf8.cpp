/*
 * Validates, decodes and encodes UTF-8 under the strict rules the header states. decode reads one
 * code point and moves a caller-held position past it. firstInvalidOffset and isValid run it over
 * a whole string, append writes code points back as bytes, and prefix cuts text at a code-point
 * boundary.
 */
#include "platform/foundation/Utf8.h"

#include <cstdint>

namespace fnd::utf8 {

std::optional<char32_t> decode(std::string_view s, size_t& pos) {
    if (pos >= s.size()) return std::nullopt;
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t length;
    char32_t cp;
    char32_t minimum;
    // The lead byte fixes the sequence length, its payload bits and the smallest value that length
    // may encode; for example 0xE2 gives length 3 and payload 0x02.
    if ((b0 & 0xe0) == 0xc0) {
        length = 2, cp = b0 & 0x1f, minimum = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        length = 3, cp = b0 & 0x0f, minimum = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        length = 4, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Checked before any continuation byte is read, so a sequence cut off at the end of the input
    // fails without reading past it.
    if (s.size() - pos < length) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        uint8_t b = byte(pos + i);
        if ((b & 0xc0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3f);
    }
    // Rejects overlong forms (C0 AF builds 0x2F, below the two-byte minimum 0x80), surrogates and
    // values past U+10FFFF.
    if (cp < minimum || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    pos += length;
    return cp;
}

std::optional<size_t> firstInvalidOffset(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        // Fast path over ASCII.
        if (static_cast<uint8_t>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        // decode leaves pos on the failing lead byte, so that position is the offset reported.
        if (!decode(s, pos)) return pos;
    }
    return std::nullopt;
}

bool isValid(std::string_view s) {
    return !firstInvalidOffset(s).has_value();
}

void append(std::string& out, char32_t cp) {
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::string_view prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the code point that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace fnd::utf8
