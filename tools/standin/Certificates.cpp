#include "tools/standin/Certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace standin {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, named `commonName`, signed by issuer (itself when null).
CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
                        const char* subjectAltNames, long serial) {
    CertPtr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Larkspan stand-in"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (isCA) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltNames);
    }
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()))
        throw std::runtime_error("signing failed");
    return cert;
}

std::string pemOf(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
}

std::string pemOf(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ::chmod(path.c_str(), mode);
    return bool(out);
}

}  // namespace

X509* KeyPair::certificate() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certificatePem.data(), int(certificatePem.size())), BIO_free);
    return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

EVP_PKEY* KeyPair::privateKey() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(privateKeyPem.data(), int(privateKeyPem.size())), BIO_free);
    return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

Certificates Certificates::make() {
    Certificates c;
    const char* names = "IP:127.0.0.1,IP:::1,DNS:localhost";
    auto caKey = newKey();
    // Each CA is named apart: a client trusting two stand-ins at once (one anchors file) finds
    // each server's issuer by name, and two CAs of one name would hide each other.
    unsigned char tag[4];
    RAND_bytes(tag, sizeof tag);
    char caName[64];
    std::snprintf(caName, sizeof caName, "Larkspan stand-in test CA %02x%02x%02x%02x", tag[0], tag[1], tag[2],
                  tag[3]);
    auto ca = makeCertificate(caKey.get(), caName, nullptr, nullptr, true, nullptr, 1);
    c.ca = {pemOf(ca.get()), pemOf(caKey.get())};
    auto leafKey = newKey();
    auto leaf = makeCertificate(leafKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, names, 2);
    c.leaf = {pemOf(leaf.get()), pemOf(leafKey.get())};
    auto selfKey = newKey();
    auto self = makeCertificate(selfKey.get(), "127.0.0.1", nullptr, nullptr, false, names, 3);
    c.untrusted = {pemOf(self.get()), pemOf(selfKey.get())};
    auto wrongKey = newKey();
    auto wrong = makeCertificate(wrongKey.get(), "wrong-host.invalid", ca.get(), caKey.get(), false,
                                 "DNS:wrong-host.invalid", 4);
    c.wrongHost = {pemOf(wrong.get()), pemOf(wrongKey.get())};
    return c;
}

bool Certificates::writeTo(const std::string& dir) const {
    // The folder is made when missing (with its parents), as a user naming a new one expects.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    bool ok = writeFile(dir + "/ca.pem", ca.certificatePem, 0644);
    ok = writeFile(dir + "/leaf.pem", leaf.certificatePem, 0644) && ok;
    ok = writeFile(dir + "/leaf.key", leaf.privateKeyPem, 0600) && ok;
    ok = writeFile(dir + "/untrusted.pem", untrusted.certificatePem, 0644) && ok;
    ok = writeFile(dir + "/untrusted.key", untrusted.privateKeyPem, 0600) && ok;
    ok = writeFile(dir + "/wrong-host.pem", wrongHost.certificatePem, 0644) && ok;
    ok = writeFile(dir + "/wrong-host.key", wrongHost.privateKeyPem, 0600) && ok;
    return ok;
}

}  // namespace standin
