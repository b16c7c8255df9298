/*
 * Holds an OpenSSL RSA public key, shared between copies through a shared_ptr. Outside code can
 * only get one from fromPkcs1Der, because the constructor is private. That function parses the DER
 * and rejects trailing bytes, an even modulus and sizes outside 512 to 16384 bits. The constructor
 * caches the modulus size in bits and bytes. rawPublic and verifySha1 check their input lengths
 * against the cached byte count before calling OpenSSL, and pkcs1Der encodes the key back.
 */
#include "platform/security/RsaPublicKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/foundation/CryptoLibrary.h"

namespace security {
namespace {

// Keys below this size are not keys anyone should check signatures with, and a smaller
// modulus would make the padding arithmetic of the signature check meaningless.
constexpr int kMinimumModulusBits = 512;
// Peers never send keys larger than this; the cap keeps a hostile key from costing much.
constexpr int kMaximumModulusBits = 16384;

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// The deleter for the shared_ptr, so the last copy of a key frees the EVP_PKEY.
void RsaPublicKey::Free::operator()(EVP_PKEY* k) const {
    EVP_PKEY_free(k);
}

// For RSA, EVP_PKEY_get_size is the modulus length in bytes: a 768-bit key caches 768 and 96.
RsaPublicKey::RsaPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {
    modulusBits_ = static_cast<size_t>(EVP_PKEY_get_bits(key_.get()));
    modulusBytes_ = static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
}

std::optional<RsaPublicKey> RsaPublicKey::fromPkcs1Der(std::span<const uint8_t> der) {
    fnd::CryptoLibrary::start();
    // Caps the input before parsing. Even the largest allowed 16384-bit key has a 2048-byte
    // modulus, well under 4096.
    if (der.empty() || der.size() > 4096) return std::nullopt;
    const unsigned char* p = der.data();
    // d2i_PublicKey moves p past the bytes it consumed, which the trailing-bytes check on the next
    // lines compares against the end.
    EVP_PKEY* raw = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (!raw) return std::nullopt;
    // Wrapping the key at once means every early return below frees it.
    std::shared_ptr<EVP_PKEY> key(raw, Free{});
    if (p != der.data() + der.size()) return std::nullopt;  // trailing bytes
    BIGNUM* n = nullptr;
    // EVP_PKEY_get_bn_param allocates n, which must be freed once its parity has been read.
    if (EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return std::nullopt;
    const bool odd = BN_is_odd(n);
    BN_free(n);
    const int bits = EVP_PKEY_get_bits(raw);
    if (!odd || bits < kMinimumModulusBits || bits > kMaximumModulusBits) return std::nullopt;
    return RsaPublicKey(std::move(key));
}

std::optional<std::vector<uint8_t>> RsaPublicKey::rawPublic(std::span<const uint8_t> input) const {
    // For a 96-byte modulus, an input of 95 or 97 bytes is refused before OpenSSL is called.
    if (input.size() != modulusBytes_) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
        return std::nullopt;
    std::vector<uint8_t> out(modulusBytes_);
    size_t outLen = out.size();
    // The library itself refuses an input not below the modulus.
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, input.data(), input.size()) != 1)
        return std::nullopt;
    // OpenSSL can drop leading zero bytes. With outLen 95 of 96, inserting one zero at the front
    // gives 97 bytes, and resize then trims the unwritten last byte, leaving the result
    // right-aligned.
    if (outLen < out.size()) {
        out.insert(out.begin(), out.size() - outLen, 0);
        out.resize(modulusBytes_);
    }
    return out;
}

bool RsaPublicKey::verifySha1(std::span<const uint8_t> content, std::span<const uint8_t> signature) const {
    // A signature of the wrong length is rejected without hashing the content.
    if (signature.size() != modulusBytes_) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to the digest context and is freed with md, not separately.
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha1(), nullptr, key_.get()) != 1) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
    // EVP_DigestVerify gives 0 for a bad signature and a negative value on error; both count as
    // not valid.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), content.data(), content.size()) ==
           1;
}

std::vector<uint8_t> RsaPublicKey::pkcs1Der() const {
    unsigned char* buf = nullptr;
    // i2d_PublicKey allocates buf; on failure an empty vector is returned.
    const int len = i2d_PublicKey(key_.get(), &buf);
    if (len <= 0) return {};
    std::vector<uint8_t> out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

}  // namespace security
