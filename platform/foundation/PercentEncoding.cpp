/*
 * Percent-encodes text one UTF-8 character at a time, and decodes percent escapes back to bytes,
 * with or without a UTF-8 check. Encoding keeps a character's bytes when the allowed set contains
 * its code point and escapes each byte otherwise. Decoding copies every byte other than '%' and
 * turns each '%' with two hex digits into one byte.
 */
#include "platform/foundation/PercentEncoding.h"

#include "platform/foundation/Utf8.h"

namespace fnd {

namespace {

// Accepts hex digits in either case and answers -1 for anything else.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendEscaped(std::string& out, unsigned char byte) {
    static const char* hex = "0123456789ABCDEF";
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 15];
}

}  // namespace

std::string percentEncode(std::string_view s, const CharacterSet& allowed) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        size_t start = pos;
        auto cp = utf8::decode(s, pos);
        if (!cp) {
            // When decoding fails, the byte at pos is escaped on its own and pos moves on by one
            // byte.
            appendEscaped(out, static_cast<unsigned char>(s[pos++]));
            continue;
        }
        if (allowed.contains(*cp)) {
            out.append(s.substr(start, pos - start));
        } else {
            // For example, 'é' (U+00E9, bytes C3 A9) outside the allowed set becomes "%C3%A9".
            for (size_t i = start; i < pos; ++i) appendEscaped(out, static_cast<unsigned char>(s[i]));
        }
    }
    return out;
}

std::optional<std::string> percentDecodeBytes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A '%' needs two characters after it. In "a%4", i + 2 equals the size, so the text is
        // refused.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%2F" gives 2 × 16 + 15 = 47.
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
    auto bytes = percentDecodeBytes(s);
    if (!bytes || !utf8::isValid(*bytes)) return std::nullopt;
    return bytes;
}

}  // namespace fnd
