/*
 * MD5 digest helpers over the security library, and UTF-8 walks that count, cut and re-encode text
 * one scalar value at a time through a shared visitor that stops as soon as its callback returns
 * false.
 */
#include "analytics/model/VZAStringAdditions.h"

#include "platform/foundation/Utf8.h"
#include "platform/security/Digest.h"

namespace {

// Calls visit(offset, length, scalar) for each character; an ill-formed byte is one character.
template <typename Visit>
void VZAStringAdditionsForEachCharacter(std::string_view text, Visit&& visit) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        auto scalar = fnd::utf8::decode(text, pos);
        if (!scalar) {
            // Skips only the first byte of an ill-formed sequence and reports it as U+FFFD.
            pos = start + 1;
            scalar = 0xFFFD;
        }
        if (!visit(start, pos - start, *scalar)) return;
    }
}

}  // namespace

std::array<uint8_t, 16> VZAMD5Data(std::span<const uint8_t> data) {
    return security::md5(data);
}

int64_t VZA64LeastSignificantBits(std::span<const uint8_t> data) {
    // A 16-byte MD5 digest starts at byte 8; three bytes give just those three.
    size_t start = data.size() > 8 ? data.size() - 8 : 0;
    uint64_t value = 0;
    // Shifts each byte in big-endian order; the cast makes a value with its top bit set negative.
    for (size_t i = start; i < data.size(); ++i) value = (value << 8) | data[i];
    return static_cast<int64_t>(value);
}

int64_t VZA64LSBMD5(std::span<const uint8_t> data) {
    auto digest = VZAMD5Data(data);
    return VZA64LeastSignificantBits(digest);
}

std::optional<std::string> VZAMD5String(std::string_view text) {
    if (!fnd::utf8::isValid(text)) return std::nullopt;
    auto digest = security::md5({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    return security::hexString(digest);
}

size_t VZAUTF32Length(std::string_view text) {
    size_t count = 0;
    VZAStringAdditionsForEachCharacter(text, [&](size_t, size_t, char32_t) {
        ++count;
        return true;
    });
    return count;
}

std::string VZAUTF32Prefix(std::string_view text, size_t maxCharacters) {
    size_t count = 0, end = 0;
    VZAStringAdditionsForEachCharacter(text, [&](size_t offset, size_t length, char32_t) {
        // Stops before the character past the limit; end is the offset after the last kept
        // character, so a multi-byte character is never split, and 0 yields "".
        if (count == maxCharacters) return false;
        ++count;
        end = offset + length;
        return true;
    });
    return std::string(text.substr(0, end));
}

std::vector<uint8_t> VZAUTF32Bytes(std::string_view text, size_t maxBytes) {
    std::vector<uint8_t> bytes;
    VZAStringAdditionsForEachCharacter(text, [&](size_t, size_t, char32_t scalar) {
        // Every character takes four bytes: maxBytes 10 keeps two characters, 8 bytes.
        if (bytes.size() + 4 > maxBytes) return false;
        // Low byte first, so the output is little-endian; an ill-formed byte is written as U+FFFD.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(scalar >> shift));
        return true;
    });
    return bytes;
}
