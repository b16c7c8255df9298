/*
 * Encodes bytes as padded base64 text and decodes it back in either the standard or the URL
 * alphabet. Encoding packs each three bytes into 24 bits and emits four 6-bit indices, padding a
 * final one or two bytes with "=". Decoding reverses this one group of four at a time. It rejects
 * any length not a multiple of four, any character outside the alphabet, and "=" anywhere but the
 * end of the last group.
 */
#include "platform/foundation/Base64.h"

#include <cstdint>

namespace fnd {

namespace {

// The two alphabets share their first 62 characters and differ only at indices 62 and 63.
const char* Base64Characters(Base64::Alphabet alphabet) {
    return alphabet == Base64::Alphabet::URL ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Letters and digits map the same in both alphabets. Anything else, "=" included, gives -1, so
// padding must be handled before this is called.
int Base64Value(char c, Base64::Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    const char* characters = Base64Characters(alphabet);
    if (c == characters[62]) return 62;
    if (c == characters[63]) return 63;
    return -1;
}

}  // namespace

std::string Base64::encode(const Data& bytes, Alphabet alphabet) {
    const char* characters = Base64Characters(alphabet);
    std::string out;
    // Exact output size: n bytes give 4 × ceil(n / 3) characters, for example 4 bytes give 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "foo" is 0x666F6F. Its 6-bit groups 25, 38, 61, 47 give "Zm9v".
        const uint32_t n = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += characters[n >> 18 & 63];
        out += characters[n >> 12 & 63];
        out += characters[n >> 6 & 63];
        out += characters[n & 63];
    }
    // rest is 1 or 2. For "f" (0x66) the groups are 25 and 32, giving "Zg" and then "==". Two
    // bytes emit a third character and one "=".
    if (const size_t rest = bytes.size() - i; rest > 0) {
        uint32_t n = uint32_t(bytes[i]) << 16;
        if (rest == 2) n |= uint32_t(bytes[i + 1]) << 8;
        out += characters[n >> 18 & 63];
        out += characters[n >> 12 & 63];
        out += rest == 2 ? characters[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Data> Base64::decode(std::string_view text, Alphabet alphabet) {
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    Data out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + size_t(k)];
            // "=" only at the end of the last group, and at most two of them.
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;
            values[k] = Base64Value(c, alphabet);
            if (values[k] < 0) return std::nullopt;
        }
        const uint32_t n = uint32_t(values[0]) << 18 | uint32_t(values[1]) << 12 | uint32_t(values[2]) << 6 |
                           uint32_t(values[3]);
        out.push_back(uint8_t(n >> 16));
        // Each "=" drops one trailing byte: two give one byte, one gives two.
        if (padding < 2) out.push_back(uint8_t(n >> 8 & 0xff));
        if (padding < 1) out.push_back(uint8_t(n & 0xff));
    }
    return out;
}

}  // namespace fnd
