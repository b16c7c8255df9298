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

// The system's trust store is its bundle file (SSL_CERT_FILE, or OpenSSL's default file) and
// its hashed directory. Reading the bundle parses every certificate in it (about 140: tens
// of milliseconds, seconds on a busy machine), so it is read once for the process, as
// OpenSSL reads it for X509_STORE_set_default_paths, and each store takes references to
// the certificates and revocation lists read. Never destroyed: evaluations run on worker
// threads.
struct ServerTrustSystemBundleEntry {
    X509* certificate = nullptr;
    X509_CRL* revocation = nullptr;
};

const std::vector<ServerTrustSystemBundleEntry>& ServerTrustSystemBundle() {
    static const auto* bundle = [] {
        auto* entries = new std::vector<ServerTrustSystemBundleEntry>;
        const char* file = secure_getenv(X509_get_default_cert_file_env());
        if (!file) file = X509_get_default_cert_file();
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file, "r"), BIO_free);
        // An empty passphrase: an encrypted key in the bundle is passed over, never asked for.
        STACK_OF(X509_INFO)* infos =
            in ? PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr;
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            ServerTrustSystemBundleEntry entry;
            if (info->x509 && X509_up_ref(info->x509)) entry.certificate = info->x509;
            if (info->crl && X509_CRL_up_ref(info->crl)) entry.revocation = info->crl;
            if (entry.certificate || entry.revocation) entries->push_back(entry);
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        ERR_clear_error();
        return entries;
    }();
    return *bundle;
}

// The store chains are checked against: the system's trust store and the anchors. The
// evaluations of connections opened together queue behind one another here, and a handshake
// kept waiting outlasts a server's patience and is dropped. So the store is built once for
// each set of anchors and shared by every evaluation until the anchors change (OpenSSL's
// stores may be shared among threads; each evaluation holds a reference of its own, so a
// store replaced meanwhile stays until that evaluation ends). The references are counted by
// a shared pointer, not by OpenSSL's own count: the thread that drops the last one frees a
// store other threads have read, and only a count in our own code orders those reads before
// the free for ThreadSanitizer (the library is not instrumented). Lives for the process:
// evaluations run on worker threads.
struct ServerTrustStoreCache {
    std::mutex mutex;
    std::string anchors;
    std::shared_ptr<X509_STORE> store;
};

// What X509_STORE_set_default_paths makes, with the bundle read once, and the anchors.
X509_STORE* ServerTrustNewStore(const std::string& anchorsPem) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    for (const auto& entry : ServerTrustSystemBundle()) {
        if (entry.certificate) X509_STORE_add_cert(store, entry.certificate);
        if (entry.revocation) X509_STORE_add_crl(store, entry.revocation);
    }
    // The hashed directory and the store URI are looked in by issuer name during a check,
    // one file at a time: nothing is read here.
    if (X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
    if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store())) X509_LOOKUP_add_store(uri, nullptr);
    for (auto& a : readPem(anchorsPem)) X509_STORE_add_cert(store, a.get());
    ERR_clear_error();
    return store;
}

std::shared_ptr<X509_STORE> ServerTrustStore(const std::string& anchorsPem) {
    static auto* cache = new ServerTrustStoreCache;
    ServerTrustSystemBundle();  // read outside the lock, once
    std::lock_guard lock(cache->mutex);
    if (!cache->store || cache->anchors != anchorsPem) {
        X509_STORE* store = ServerTrustNewStore(anchorsPem);
        if (!store) return nullptr;
        cache->store = std::shared_ptr<X509_STORE>(store, X509_STORE_free);
        cache->anchors = anchorsPem;
    }
    return cache->store;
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
    const std::shared_ptr<X509_STORE> store = ServerTrustStore(anchorCertificatesPEM());
    if (!store) {
        e.status = -108;  // no memory for the check
        e.reason = "no trust store";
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
