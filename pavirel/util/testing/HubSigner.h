#pragma once
// Test helper: signs as a hub does, with a key pair made for this test process. Nothing
// trusts it until a test adds its public half to a trust store (trustTestHub) or hands it
// to a validator (hubPublicKeyDer).
#include <string>
#include <vector>

#include "pavirel/util/PVHubTrustStore.h"
#include "platform/security/Digest.h"
#include "platform/security/testing/RsaPrivateKey.h"

namespace pvtest {

inline const security::testing::RsaPrivateKey& hubPrivateKey() {
    static const auto* key =
        new security::testing::RsaPrivateKey(*security::testing::RsaPrivateKey::generate(768));
    return *key;
}

inline std::vector<uint8_t> hubPublicKeyDer() {
    return hubPrivateKey().publicKey().pkcs1Der();
}

// Adds the test hub's public key to the trust store folder `directory` (default: the one
// of the current sandbox, which the test must have pointed at a folder of its own).
inline bool trustTestHub(const std::string& directory = {}) {
    const auto der = hubPublicKeyDer();
    return PVHubTrustStore::addKey(der, "test-hub", directory).ok();
}

// PKCS#1 v1.5 over SHA-1.
inline std::vector<uint8_t> hubSign(std::span<const uint8_t> content) {
    return hubPrivateKey().signSha1(content);
}

// The raw form: one modulus-sized block whose public operation ends with SHA-1 of the
// content followed by the trailer byte; the first byte stays 0 so the block is below n.
inline std::vector<uint8_t> hubSignRaw(std::span<const uint8_t> content, uint8_t filler = 0x5A,
                                       uint8_t trailer = 0xBC) {
    const size_t n = hubPrivateKey().modulusLength();
    std::vector<uint8_t> block(n, filler);
    block[0] = 0;
    const auto digest = security::sha1(content);
    std::copy(digest.begin(), digest.end(), block.begin() + (n - 21));
    block[n - 1] = trailer;
    return *hubPrivateKey().rawPrivate(block);
}

}  // namespace pvtest
