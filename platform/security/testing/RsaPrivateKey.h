#pragma once
// security::testing::RsaPrivateKey — the signing side of RsaPublicKey, for tests and the
// stand-in programs under tools/ only (the product never holds a private key).
//
// Both forms a signer of the bus uses: a PKCS#1 v1.5 signature over SHA-1 of some content,
// and the bare private operation (input^d mod n) on exactly one modulus-sized block.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/security/RsaPublicKey.h"

namespace security::testing {

class RsaPrivateKey {
  public:
    // A fresh key (e.g. 768 bits) with public exponent 65537.
    static std::optional<RsaPrivateKey> generate(int bits);
    // A key in PEM form (PKCS#1 "RSA PRIVATE KEY" or PKCS#8 "PRIVATE KEY").
    static std::optional<RsaPrivateKey> fromPem(const std::string& pem);

    std::string pem() const;
    RsaPublicKey publicKey() const;
    size_t modulusLength() const;

    std::vector<uint8_t> signSha1(std::span<const uint8_t> content) const;
    // nullopt when the input is not exactly one block below the modulus.
    std::optional<std::vector<uint8_t>> rawPrivate(std::span<const uint8_t> input) const;

  private:
    explicit RsaPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace security::testing
