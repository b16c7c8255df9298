#include "platform/net/ServerTrust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace net {

namespace {

std::mutex& anchorsLock() {
    static std::mutex m;
    return m;
}
// The anchors start with the certificates of the file LARKSPAN_CA_FILE names, when it
// names a readable PEM file (a test CA for a local stand-in service).
std::string& anchors() {
    static std::string& pem = *new std::string([] {
        std::string text;
        if (const char* path = std::getenv("LARKSPAN_CA_FILE"); path && *path) {
            std::ifstream in(path);
            std::stringstream content;
            content << in.rdbuf();
            text = content.str();
            if (!text.empty() && text.back() != '\n') text += '\n';
        }
        return text;
    }());
    return pem;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr fromDer(const fnd::Data& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

// Reads every certificate of a PEM text; empty when one is unreadable.
std::vector<X509Ptr> readPem(const std::string& pem) {
    std::vector<X509Ptr> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
    ERR_clear_error();
    return out;
}

// The store a chain is checked against: the system's anchors and the added ones. Reading the
// system's anchors parses its whole bundle (some 140 certificates: about 100 ms of CPU), and
// every new TLS connection has its chain checked inside its handshake, which a server waits
// for only a few seconds: a burst of connections checked one after another, each reading the
// bundle anew, outlasted that wait. So the store is made once for each set of added anchors
// and shared by every check (a store serves concurrent verifications); it lives for the
// process, since a check may run on a worker at exit.
std::shared_ptr<X509_STORE> anchorStore() {
    struct Made {
        std::string pem;  // the added anchors it holds
        std::shared_ptr<X509_STORE> store;
    };
    static Made* made = new Made;
    std::lock_guard lock(anchorsLock());
    if (!made->store || made->pem != anchors()) {
        std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
        if (!store) return nullptr;
        X509_STORE_set_default_paths(store.get());
        for (auto& a : readPem(anchors())) X509_STORE_add_cert(store.get(), a.get());
        ERR_clear_error();
        made->pem = anchors();
        made->store = std::move(store);
    }
    return made->store;
}

}  // namespace

bool ServerTrust::addAnchorCertificates(const std::string& pem) {
    if (readPem(pem).empty()) return false;
    std::lock_guard lock(anchorsLock());
    anchors() += pem;
    if (!anchors().empty() && anchors().back() != '\n') anchors() += '\n';
    return true;
}

void ServerTrust::removeAllAnchorCertificates() {
    std::lock_guard lock(anchorsLock());
    anchors().clear();
}

std::string ServerTrust::anchorCertificatesPEM() {
    std::lock_guard lock(anchorsLock());
    return anchors();
}

ServerTrust::Evaluation ServerTrust::evaluate() const {
    Evaluation e;
    if (chain_.empty()) {
        e.status = -50;
        e.reason = "no certificates";
        return e;
    }
    std::vector<X509Ptr> certs;
    for (const auto& der : chain_) {
        auto x = fromDer(der);
        if (!x) {
            e.status = -26275;  // unreadable certificate data
            e.reason = "unreadable certificate";
            ERR_clear_error();
            return e;
        }
        certs.push_back(std::move(x));
    }
    const std::shared_ptr<X509_STORE> store = anchorStore();
    if (!store) {
        e.status = -108;  // out of memory
        e.reason = "no certificate store";
        return e;
    }
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), untrusted.get());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // The host: an IP literal must be in the IP addresses, a name in the DNS names.
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host_.c_str());
    if (ip) {
        X509_VERIFY_PARAM_set1_ip(param, ASN1_STRING_get0_data(ip), size_t(ASN1_STRING_length(ip)));
        ASN1_OCTET_STRING_free(ip);
    } else {
        X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
    }
    ERR_clear_error();
    if (X509_verify_cert(ctx.get()) == 1) {
        e.result = TrustResult::Unspecified;
        return e;
    }
    int err = X509_STORE_CTX_get_error(ctx.get());
    e.reason = X509_verify_cert_error_string(err);
    // A certificate the user could choose to accept (unknown issuer, wrong name, expired)
    // is a recoverable failure; a damaged chain a fatal one.
    switch (err) {
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_CERT_REVOKED:
        case X509_V_ERR_INVALID_CA:
            e.result = TrustResult::FatalTrustFailure;
            break;
        default:
            e.result = TrustResult::RecoverableTrustFailure;
            break;
    }
    ERR_clear_error();
    return e;
}

}  // namespace net
