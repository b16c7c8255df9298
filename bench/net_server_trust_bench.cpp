// Server trust: the first evaluation after the added anchors change (it builds the store for
// the new set), and an evaluation against a set already in use.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include "platform/net/ServerTrust.h"
#include "tools/standin/Certificates.h"

namespace {

const standin::Certificates& benchCertificates() {
    static const auto* certs = new standin::Certificates(standin::Certificates::make());
    return *certs;
}

fnd::Data derOf(const standin::KeyPair& pair) {
    X509* x = pair.certificate();
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    fnd::Data d(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    X509_free(x);
    return d;
}

// Two sets taken in turn, so that every iteration meets a set the last one did not use.
void BM_ServerTrustNewAnchorSet(benchmark::State& state) {
    const auto& certs = benchCertificates();
    const net::ServerTrust leaf({derOf(certs.leaf)}, "127.0.0.1");
    const std::string sets[2] = {certs.ca.certificatePem, certs.ca.certificatePem + certs.untrusted.certificatePem};
    size_t n = 0;
    for (auto _ : state) {
        net::ServerTrust::removeAllAnchorCertificates();
        net::ServerTrust::addAnchorCertificates(sets[n++ % 2]);
        if (!net::ServerTrust::isTrusted(leaf.evaluate().result)) state.SkipWithError("the leaf is not trusted");
    }
    net::ServerTrust::removeAllAnchorCertificates();
}
BENCHMARK(BM_ServerTrustNewAnchorSet)->Unit(benchmark::kMillisecond);

void BM_ServerTrustEvaluation(benchmark::State& state) {
    const auto& certs = benchCertificates();
    const net::ServerTrust leaf({derOf(certs.leaf)}, "127.0.0.1");
    net::ServerTrust::removeAllAnchorCertificates();
    net::ServerTrust::addAnchorCertificates(certs.ca.certificatePem);
    for (auto _ : state)
        if (!net::ServerTrust::isTrusted(leaf.evaluate().result)) state.SkipWithError("the leaf is not trusted");
    net::ServerTrust::removeAllAnchorCertificates();
}
BENCHMARK(BM_ServerTrustEvaluation)->Unit(benchmark::kMillisecond);

}  // namespace
