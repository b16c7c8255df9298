#pragma once
// security::RsaPublicKey — an RSA public key read from its PKCS#1 DER form
// (RSAPublicKey ::= SEQUENCE { modulus, publicExponent }); a 768-bit key is 106 bytes.
//
// What a caller may rely on:
// - fromPkcs1Der() accepts exactly one well-formed key and nothing after it; anything else
//   (truncated, trailing bytes, a private key, an even or tiny modulus) gives nullopt.
// - rawPublic() applies the bare public operation (input^e mod n): the input must be
//   exactly modulusLength() bytes and, read as a big-endian number, below the modulus;
//   the output has the same length, left-padded with zeros.
// - verifySha1() checks a PKCS#1 v1.5 signature over SHA-1 of the content; any malformed
//   signature (wrong length included) is simply not valid.
// - Immutable after construction; safe to use from several threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace security {

class RsaPublicKey {
  public:
    static std::optional<RsaPublicKey> fromPkcs1Der(std::span<const uint8_t> der);

    size_t modulusLength() const { return modulusBytes_; }
    size_t modulusBits() const { return modulusBits_; }

    std::optional<std::vector<uint8_t>> rawPublic(std::span<const uint8_t> input) const;
    bool verifySha1(std::span<const uint8_t> content, std::span<const uint8_t> signature) const;

    // The key again in PKCS#1 DER form.
    std::vector<uint8_t> pkcs1Der() const;

    EVP_PKEY* handle() const { return key_.get(); }

  private:
    struct Free {
        void operator()(EVP_PKEY* k) const;
    };
    explicit RsaPublicKey(std::shared_ptr<EVP_PKEY> key);
    std::shared_ptr<EVP_PKEY> key_;
    size_t modulusBytes_ = 0;
    size_t modulusBits_ = 0;
};

}  // namespace security
