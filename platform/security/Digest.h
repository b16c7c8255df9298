#pragma once
// Message digests. Each function hashes the whole input in one call and never fails: the
// digest algorithms are built into the crypto library.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace security {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

Sha1Digest sha1(std::span<const uint8_t> data);
Sha256Digest sha256(std::span<const uint8_t> data);
Md5Digest md5(std::span<const uint8_t> data);

// Lower-case hexadecimal text of any digest (for logs and tests).
std::string hexString(std::span<const uint8_t> bytes);

}  // namespace security
