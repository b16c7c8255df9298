#pragma once
// Cryptographically secure random bytes from the system's generator.
#include <cstddef>
#include <cstdint>
#include <span>

namespace security {

// Fills `out`; false (and `out` unspecified) only when the system's generator fails.
[[nodiscard]] bool randomBytes(std::span<uint8_t> out);

}  // namespace security
