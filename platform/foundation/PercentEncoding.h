#pragma once
// Percent-encoding of UTF-8 text (RFC 3986): every character outside the allowed set is
// written as "%XX" per UTF-8 byte, hexadecimal upper case. Decoding answers nullopt when a
// "%" is not followed by two hexadecimal digits or the decoded bytes are not UTF-8.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/CharacterSet.h"

namespace fnd {

// Bytes of ill-formed UTF-8 in the input are encoded one by one.
std::string percentEncode(std::string_view utf8, const CharacterSet& allowed);
std::optional<std::string> percentDecode(std::string_view text);
// Decoding without the UTF-8 check, for bytes that are not text.
std::optional<std::string> percentDecodeBytes(std::string_view text);

}  // namespace fnd
