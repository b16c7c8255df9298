#pragma once
// fnd::UUID — a 128-bit universally unique identifier. Random ones are version 4 from the
// system's secure random source; name-based ones are version 5 (SHA-1 of a namespace and
// a name), so the same inputs always give the same identifier. The text form is the
// platform's: 36 characters, upper-case hexadecimal, hyphens after 8, 12, 16 and 20 digits
// ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"). Parsing also accepts lower case.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fnd {

class UUID {
  public:
    using Bytes = std::array<uint8_t, 16>;

    // The nil UUID (all zero).
    UUID() = default;
    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    static UUID random();
    static UUID nameBased(const UUID& nameSpace, std::string_view name);
    // nullopt unless the text is exactly the 36-character hyphenated form.
    static std::optional<UUID> parse(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    bool isNil() const { return *this == UUID(); }
    int version() const { return bytes_[6] >> 4; }

    std::string string() const;         // upper case, hyphenated
    std::string compactString() const;  // upper case, without hyphens (32 characters)

    auto operator<=>(const UUID&) const = default;
    size_t hash() const;

  private:
    Bytes bytes_{};
};

}  // namespace fnd

template <>
struct std::hash<fnd::UUID> {
    size_t operator()(const fnd::UUID& u) const { return u.hash(); }
};
