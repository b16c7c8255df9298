#pragma once
// Byte and text helpers of the analytics library: MD5 digests and the 64-bit fingerprint
// the store and the engine give serialized data, and lengths and prefixes counted in
// Unicode scalar values (UTF-32 characters), the unit every analytics length limit uses.
// Text is UTF-8; a byte that is not part of well-formed UTF-8 counts as one character.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

std::array<uint8_t, 16> VZAMD5Data(std::span<const uint8_t> data);
// The last eight bytes (all of them when fewer) read as a big-endian number; 0 for none.
int64_t VZA64LeastSignificantBits(std::span<const uint8_t> data);
// The fingerprint of serialized data: the low 64 bits of its MD5 digest.
int64_t VZA64LSBMD5(std::span<const uint8_t> data);
// MD5 of the UTF-8 bytes as 32 lower-case hexadecimal digits; nullopt for ill-formed text.
std::optional<std::string> VZAMD5String(std::string_view text);

size_t VZAUTF32Length(std::string_view text);
// The first maxCharacters characters of the text (the whole text when shorter).
std::string VZAUTF32Prefix(std::string_view text, size_t maxCharacters);
// The UTF-32 little-endian bytes of the text, at most maxBytes of them, whole characters only.
std::vector<uint8_t> VZAUTF32Bytes(std::string_view text, size_t maxBytes);
