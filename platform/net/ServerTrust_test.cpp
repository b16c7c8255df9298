#include "platform/net/ServerTrust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tools/standin/Certificates.h"

namespace {

fnd::Data der(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    unsigned char* out = nullptr;
    int n = i2d_X509(x, &out);
    fnd::Data d(out, out + n);
    OPENSSL_free(out);
    X509_free(x);
    return d;
}

TEST(ServerTrust, EvaluationTable) {
    static const auto certs = standin::Certificates::make();
    net::ServerTrust::removeAllAnchorCertificates();
    ASSERT_TRUE(net::ServerTrust::addAnchorCertificates(certs.ca.certificatePem));
    EXPECT_FALSE(net::ServerTrust::addAnchorCertificates("not a certificate"));
    struct Case {
        const char* name;
        std::vector<fnd::Data> chain;
        std::string host;
        int32_t status;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"leaf for its IP", {der(certs.leaf.certificatePem)}, "127.0.0.1", 0, true},
        {"leaf for its name", {der(certs.leaf.certificatePem)}, "localhost", 0, true},
        {"leaf for another host", {der(certs.leaf.certificatePem)}, "127.0.0.2", 0, false},
        {"self-signed", {der(certs.untrusted.certificatePem)}, "127.0.0.1", 0, false},
        {"wrong host", {der(certs.wrongHost.certificatePem)}, "127.0.0.1", 0, false},
        {"no chain", {}, "127.0.0.1", -50, false},
        {"garbage", {fnd::Data{1, 2, 3}}, "127.0.0.1", -26275, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = net::ServerTrust(c.chain, c.host).evaluate();
        EXPECT_EQ(e.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(net::ServerTrust::isTrusted(e.result), c.trusted) << e.reason;
            if (!c.trusted) {
                EXPECT_EQ(e.result, net::TrustResult::RecoverableTrustFailure);
            }
        }
    }
    net::ServerTrust::removeAllAnchorCertificates();
    EXPECT_FALSE(net::ServerTrust::isTrusted(
        net::ServerTrust({der(certs.leaf.certificatePem)}, "127.0.0.1").evaluate().result))
        << "without the test CA the system store does not know the leaf";
    ASSERT_TRUE(net::ServerTrust::addAnchorCertificates(certs.ca.certificatePem));
    EXPECT_TRUE(net::ServerTrust::isTrusted(
        net::ServerTrust({der(certs.leaf.certificatePem)}, "127.0.0.1").evaluate().result))
        << "anchors added again count again";
    net::ServerTrust::removeAllAnchorCertificates();
}

// Evaluations on many threads while the anchors change: each one checks against the anchors
// of some moment, whole, and none outlives the store it checks against.
TEST(ServerTrust, EvaluationsWhileTheAnchorsChange) {
    static const auto certs = standin::Certificates::make();
    const net::ServerTrust leaf({der(certs.leaf.certificatePem)}, "127.0.0.1");
    const net::ServerTrust untrusted({der(certs.untrusted.certificatePem)}, "127.0.0.1");
    std::atomic<bool> stop{false};
    std::atomic<int> trusted{0}, wronglyTrusted{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                auto e = leaf.evaluate();
                if (e.status != 0) ++failed;
                if (net::ServerTrust::isTrusted(e.result)) ++trusted;
                if (net::ServerTrust::isTrusted(untrusted.evaluate().result)) ++wronglyTrusted;
            }
        });
    for (int round = 0; round < 40; ++round) {
        net::ServerTrust::removeAllAnchorCertificates();
        std::this_thread::yield();
        ASSERT_TRUE(net::ServerTrust::addAnchorCertificates(certs.ca.certificatePem));
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wronglyTrusted, 0);
    EXPECT_TRUE(net::ServerTrust::isTrusted(leaf.evaluate().result)) << "the last anchors hold";
    net::ServerTrust::removeAllAnchorCertificates();
}

}  // namespace
