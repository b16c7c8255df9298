#pragma once
// fnd::CharacterSet — a set of Unicode scalar values, used to say which characters
// percent-encoding leaves alone. The URL sets hold ASCII only and follow RFC 3986:
//   urlUserAllowed / urlPasswordAllowed: unreserved and sub-delims
//   urlHostAllowed: unreserved, sub-delims, ":", "[", "]"
//   urlPathAllowed: unreserved, sub-delims, ":", "@", "/"
//   urlQueryAllowed / urlFragmentAllowed: unreserved, sub-delims, ":", "@", "/", "?"
//   urlQueryItemAllowed: urlQueryAllowed without "&", "=", "+" (a name or value of a pair)
// alphanumerics() holds the ASCII letters and digits and every character of the Unicode
// general categories L (letters), M (marks, combining ones included: an NFD "é", a Tamil
// virama) and N (numbers), from ICU's character database.

#include <bitset>
#include <string_view>

namespace fnd {

class CharacterSet {
  public:
    CharacterSet() = default;
    // The set of the given ASCII characters.
    static CharacterSet ascii(std::string_view characters);

    static const CharacterSet& urlUserAllowed();
    static const CharacterSet& urlPasswordAllowed();
    static const CharacterSet& urlHostAllowed();
    static const CharacterSet& urlPathAllowed();
    static const CharacterSet& urlQueryAllowed();
    static const CharacterSet& urlQueryItemAllowed();
    static const CharacterSet& urlFragmentAllowed();
    static const CharacterSet& alphanumerics();

    CharacterSet adding(std::string_view asciiCharacters) const;
    CharacterSet removing(std::string_view asciiCharacters) const;

    bool contains(char32_t c) const;

  private:
    std::bitset<128> ascii_;
    bool unicodeAlphanumerics_ = false;
};

}  // namespace fnd
