#pragma once
// The hub's RSA public key (768-bit modulus, exponent 65537) in its 106-byte PKCS#1 DER
// form. The hub signs connection graphs, state pulls and state pushes with the matching
// private key; tests/fixtures/hub_key holds that key and the script that made the pair.
#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t kPVHubPublicKeyLength = 106;
extern const std::array<uint8_t, kPVHubPublicKeyLength> kPVHubPublicKey;
