#pragma once
// The release hub's RSA public key (768-bit modulus, exponent 65537) in its 106-byte PKCS#1
// DER form. Its private half is held by the hub's makers only: nothing in this project can
// sign with it. A hub run here (tools/bus-hub, the tests) makes a key pair of its own, and
// the user adds its public key to the trust store (PVHubTrustStore.h).
#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t kPVHubPublicKeyLength = 106;
extern const std::array<uint8_t, kPVHubPublicKeyLength> kPVHubPublicKey;
