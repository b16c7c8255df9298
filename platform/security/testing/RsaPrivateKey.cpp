/*
 * A private key for tests, built on an OpenSSL key shared through a shared_ptr and created by
 * generate or fromPem. publicKey encodes the key as PKCS#1 DER and reads it back through
 * RsaPublicKey::fromPkcs1Der, so the public half passes the same checks as any received key.
 * signSha1 and rawPrivate mirror verifySha1 and rawPublic. A failure to sign or to derive the
 * public key is an LK_ASSERT failure rather than a returned error.
 */
#include "platform/security/testing/RsaPrivateKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/foundation/Assert.h"

namespace security::testing {
namespace {

// A shared_ptr with EVP_PKEY_free as its deleter, so copies of the key share one handle.
std::shared_ptr<EVP_PKEY> wrap(EVP_PKEY* k) {
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

}  // namespace

std::optional<RsaPrivateKey> RsaPrivateKey::generate(int bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    // Each step runs only if the one before succeeded. The context is freed on every path, since
    // EVP_PKEY_CTX_free accepts null.
    const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 && EVP_PKEY_generate(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return RsaPrivateKey(wrap(key));
}

std::optional<RsaPrivateKey> RsaPrivateKey::fromPem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The PEM reader accepts any private key type, so non-RSA keys are refused just below.
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) return std::nullopt;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return RsaPrivateKey(wrap(key));
}

std::string RsaPrivateKey::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
    // before BIO_free.
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

RsaPublicKey RsaPrivateKey::publicKey() const {
    unsigned char* buf = nullptr;
    const int len = i2d_PublicKey(key_.get(), &buf);
    LK_ASSERT(len > 0, "An RSA private key must yield its public key.");
    // buf is freed only after the parse has finished reading it.
    auto key = RsaPublicKey::fromPkcs1Der({buf, static_cast<size_t>(len)});
    OPENSSL_free(buf);
    LK_ASSERT(key.has_value(), "A generated RSA public key must read back.");
    return *key;
}

size_t RsaPrivateKey::modulusLength() const {
    return static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
}

std::vector<uint8_t> RsaPrivateKey::signSha1(std::span<const uint8_t> content) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // Sized for the longest signature; EVP_DigestSign sets len to the bytes written, and the
    // vector is cut to that length below.
    std::vector<uint8_t> sig(modulusLength());
    size_t len = sig.size();
    const bool ok = md && EVP_DigestSignInit(md, &pctx, EVP_sha1(), nullptr, key_.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_DigestSign(md, sig.data(), &len, content.data(), content.size()) == 1;
    EVP_MD_CTX_free(md);
    LK_ASSERT(ok, "Signing with an RSA test key failed.");
    sig.resize(len);
    return sig;
}

std::optional<std::vector<uint8_t>> RsaPrivateKey::rawPrivate(std::span<const uint8_t> input) const {
    if (input.size() != modulusLength()) return std::nullopt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
    std::vector<uint8_t> out(modulusLength());
    size_t len = out.size();
    // The bare private operation is what "sign" means without padding.
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_sign(ctx, out.data(), &len, input.data(), input.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    // The same left-padding as rawPublic: a shorter result is moved right behind leading zeros,
    // back to exactly the modulus length.
    if (len < out.size()) {
        out.insert(out.begin(), out.size() - len, 0);
        out.resize(modulusLength());
    }
    return out;
}

}  // namespace security::testing
