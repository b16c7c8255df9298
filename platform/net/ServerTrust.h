#pragma once
// net::ServerTrust — the certificate chain a TLS server presented and the host it was
// asked for, and the check of the one against the other: the chain must lead to an anchor
// (the system's trust store plus the anchors added here, such as a test CA) and the leaf
// must name the host (DNS name or IP address).
//
// evaluate() answers a status (0 when the check could run at all) and a result; Proceed
// and Unspecified mean trusted, every other result untrusted. It may run on any thread.
// The system's trust store is OpenSSL's default one: its bundle file (SSL_CERT_FILE, or the
// default file), read once for the process at the first evaluation, and its hashed folder
// (SSL_CERT_DIR, or the default folder), looked in by issuer during a check. After the first,
// an evaluation costs well under a millisecond, and the first one after the anchors changed
// about a millisecond more.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace net {

enum class TrustResult {
    Invalid = 0,
    Proceed = 1,
    Deny = 3,
    Unspecified = 4,
    RecoverableTrustFailure = 5,
    FatalTrustFailure = 6,
    OtherError = 7
};

class ServerTrust {
  public:
    // `chain`: DER certificates, leaf first.
    ServerTrust(std::vector<fnd::Data> chain, std::string host)
        : chain_(std::move(chain)), host_(std::move(host)) {}

    const std::vector<fnd::Data>& certificates() const { return chain_; }
    const std::string& host() const { return host_; }

    struct Evaluation {
        int32_t status = 0;  // non-zero: the check could not run (no chain, unreadable data)
        TrustResult result = TrustResult::Invalid;
        std::string reason;  // why it failed, for logs
    };
    Evaluation evaluate() const;
    static bool isTrusted(TrustResult r) {
        return r == TrustResult::Proceed || r == TrustResult::Unspecified;
    }

    // Process-wide extra anchors (PEM text of one or more certificates), used by every
    // evaluation after the call, on top of the system store. Returns false for bad PEM.
    // The anchors begin with those of the PEM file named by LARKSPAN_CA_FILE, if any.
    static bool addAnchorCertificates(const std::string& pem);
    static void removeAllAnchorCertificates();
    // The extra anchors as PEM (for the transport layer's own verification).
    static std::string anchorCertificatesPEM();

  private:
    std::vector<fnd::Data> chain_;
    std::string host_;
};

}  // namespace net
