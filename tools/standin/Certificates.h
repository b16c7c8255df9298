#pragma once
// standin::Certificates — the certificates a stand-in server shows, made fresh at start:
// a test CA, a leaf it signed for 127.0.0.1 and localhost, an untrusted leaf (self-signed,
// right names) and a wrong-host leaf (signed by the CA, for another name). Clients trust
// the CA by adding caPem as an anchor; nothing here is ever trusted by the system.

#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace standin {

struct KeyPair {
    std::string certificatePem;
    std::string privateKeyPem;
    // The pair as OpenSSL objects (null where a PEM does not read); the caller frees them.
    X509* certificate() const;
    EVP_PKEY* privateKey() const;
};

struct Certificates {
    KeyPair ca;
    KeyPair leaf;       // 127.0.0.1, ::1 and localhost, signed by ca
    KeyPair untrusted;  // the same names, self-signed
    KeyPair wrongHost;  // "wrong-host.invalid", signed by ca

    static Certificates make();
    // Writes ca.pem, leaf.pem, leaf.key, … into `directory` (keys mode 0600).
    bool writeTo(const std::string& directory) const;
};

}  // namespace standin
