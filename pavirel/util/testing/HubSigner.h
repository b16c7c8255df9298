#pragma once
// Test helper: signs as the hub does, with the fixture private key that matches the key
// compiled into the SDK (tests/fixtures/hub_key).
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/security/Digest.h"
#include "platform/security/testing/RsaPrivateKey.h"

namespace pvtest {

inline const security::testing::RsaPrivateKey& hubPrivateKey() {
    static const security::testing::RsaPrivateKey key = [] {
        std::ifstream in(std::string(LK_SOURCE_DIR) + "/tests/fixtures/hub_key/hub_private_key.pem");
        std::stringstream s;
        s << in.rdbuf();
        return *security::testing::RsaPrivateKey::fromPem(s.str());
    }();
    return key;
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
