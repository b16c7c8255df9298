#pragma once
// fnd::Base64 — base64 text of bytes (RFC 4648): the standard alphabet ("+/") or the URL
// and file-name safe one ("-_"), padded with "=" to whole groups of four either way.
//
// What a caller may rely on:
// - encode() of n bytes is 4 * ceil(n / 3) characters.
// - decode() takes only whole groups of four of the alphabet given, "=" only as the last
//   one or two characters; anything else (whitespace included) is nullopt.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace fnd {

class Base64 {
  public:
    enum class Alphabet { Standard, URL };
    static std::string encode(const Data& bytes, Alphabet alphabet = Alphabet::Standard);
    static std::optional<Data> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard);
};

}  // namespace fnd
