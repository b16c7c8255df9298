#pragma once
// UTF-8 helpers shared by the parsers: strict validation (no overlong forms, no
// surrogates, nothing above U+10FFFF), decoding one code point at a time and encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fnd::utf8 {

// Whether the bytes are well-formed UTF-8.
bool isValid(std::string_view bytes);

// Byte offset of the first ill-formed sequence, or nullopt when the text is well formed.
std::optional<size_t> firstInvalidOffset(std::string_view bytes);

// Decodes the code point starting at bytes[pos] and advances pos past it. Answers
// nullopt (pos unchanged) for an ill-formed or truncated sequence.
std::optional<char32_t> decode(std::string_view bytes, size_t& pos);

// Appends the UTF-8 form of a scalar value; surrogates and values above U+10FFFF are
// replaced by U+FFFD.
void append(std::string& out, char32_t codePoint);

// The longest start of `text` of at most `maxBytes` bytes that does not split a code
// point (length fields written before text stay true to the bytes that follow).
std::string_view prefix(std::string_view text, size_t maxBytes);

}  // namespace fnd::utf8
