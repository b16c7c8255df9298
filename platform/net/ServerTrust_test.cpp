/*
 * Tests ServerTrust::evaluate against freshly made certificates in three ways: a table of chains
 * and hosts with a test CA added as an anchor, evaluations on four threads while the anchors are
 * removed and added again, and a second run of this same test program whose OpenSSL trust store
 * (SSL_CERT_FILE, SSL_CERT_DIR) is replaced through its environment. The anchors belong to the
 * whole process, so each test starts or ends by removing them. The child test skips unless the
 * spawning test has set its environment variable, which also tells it where the certificates are.
 */
#include "platform/net/ServerTrust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tools/standin/Certificates.h"

// The environment is copied from here into the spawned process, minus the variables that process
// gets its own values for.
extern char** environ;

namespace {

// Turns the first PEM certificate in the text into DER, the form ServerTrust takes; i2d_X509
// allocates the output, which is copied into the Data and then released with OPENSSL_free.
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
    // Made once and kept for the life of the process, so every run of this test uses the same CA
    // and leaves.
    static const auto certs = standin::Certificates::make();
    // Drops any anchors already present, including those loaded from LARKSPAN_CA_FILE, so that the
    // test CA is the only extra anchor.
    net::ServerTrust::removeAllAnchorCertificates();
    ASSERT_TRUE(net::ServerTrust::addAnchorCertificates(certs.ca.certificatePem));
    // The table below still expects the leaf to be trusted, so a refused call must leave the CA
    // added above in place.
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
        // A result only counts when the check could run, that is when the status is 0.
        if (c.status == 0) {
            EXPECT_EQ(net::ServerTrust::isTrusted(e.result), c.trusted) << e.reason;
            if (!c.trusted) {
                // Every untrusted case here must fail as recoverable, not with another untrusted
                // result.
                EXPECT_EQ(e.result, net::TrustResult::RecoverableTrustFailure);
            }
        }
    }
    net::ServerTrust::removeAllAnchorCertificates();
    // With the anchors gone, the same leaf is checked against the system store alone.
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
    // Forty rounds of removing and re-adding the CA, yielding so that evaluations land both with
    // and without it. A leaf checked in a gap may be untrusted, so only failed checks and a
    // trusted self-signed certificate are counted as errors.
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
    // The last round ends with the CA added, so the leaf must be trusted once the threads have
    // stopped.
    EXPECT_TRUE(net::ServerTrust::isTrusted(leaf.evaluate().result)) << "the last anchors hold";
    net::ServerTrust::removeAllAnchorCertificates();
}

// Names the folder of the certificates the second process of the test below trusts as its
// whole system bundle.
constexpr const char* kServerTrustChildEnv = "LARKSPAN_SERVER_TRUST_CHILD_DIR";

// Run as a second process by the test below, whose system bundle (SSL_CERT_FILE) is a test
// CA alone and whose hashed directory (SSL_CERT_DIR) is empty: the bundle's roots hold for
// every set of added anchors, and each set trusts its own anchors and none of another set's.
TEST(ServerTrustSystemBundleChild, Run) {
    const char* dir = std::getenv(kServerTrustChildEnv);
    if (!dir) GTEST_SKIP() << "only runs as the second process of TheSystemRootsHoldForEverySetOfAnchors";
    std::ifstream in(std::string(dir) + "/leaf.pem");
    // Reads the whole file into the string.
    const std::string systemLeafPem{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(systemLeafPem.empty());
    const net::ServerTrust systemLeaf({der(systemLeafPem)}, "127.0.0.1");
    // Two independent sets of certificates, each with its own CA, so a leaf of one never chains to
    // the other's CA.
    const auto a = standin::Certificates::make(), b = standin::Certificates::make();
    const net::ServerTrust leafA({der(a.leaf.certificatePem)}, "127.0.0.1");
    const net::ServerTrust leafB({der(b.leaf.certificatePem)}, "127.0.0.1");
    struct Set {
        const char* name;
        std::string anchors;
        bool trustsA, trustsB;
    };
    // The "no anchors" set only removes the anchors; its empty text is never passed to
    // addAnchorCertificates.
    const Set sets[] = {
        {"no anchors", "", false, false},
        {"A", a.ca.certificatePem, true, false},
        {"B", b.ca.certificatePem, false, true},
        {"A and B", a.ca.certificatePem + b.ca.certificatePem, true, true},
    };
    // Ten rounds cycle through the four sets, so each change of set is checked both ways: added
    // anchors must stop counting once removed, and the bundle's root must never stop counting.
    for (int round = 0; round < 10; ++round) {
        for (const auto& set : sets) {
            SCOPED_TRACE(std::string(set.name) + ", round " + std::to_string(round));
            net::ServerTrust::removeAllAnchorCertificates();
            if (!set.anchors.empty()) {
                ASSERT_TRUE(net::ServerTrust::addAnchorCertificates(set.anchors));
            }
            // This leaf chains only to the CA in SSL_CERT_FILE, never to an added anchor.
            const auto system = systemLeaf.evaluate();
            EXPECT_TRUE(net::ServerTrust::isTrusted(system.result)) << "the system's roots hold: " << system.reason;
            EXPECT_EQ(net::ServerTrust::isTrusted(leafA.evaluate().result), set.trustsA);
            EXPECT_EQ(net::ServerTrust::isTrusted(leafB.evaluate().result), set.trustsB);
        }
    }
    net::ServerTrust::removeAllAnchorCertificates();
}

TEST(ServerTrust, TheSystemRootsHoldForEverySetOfAnchors) {
    static const auto system = standin::Certificates::make();
    // mkdtemp replaces the trailing XXXXXX in place, which is why it writes into the string's own
    // buffer.
    std::string folder = (std::filesystem::temp_directory_path() / "server-trust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string root = folder;
    // The child reads leaf.pem from this folder and takes ca.pem here as its whole bundle.
    ASSERT_TRUE(system.writeTo(root));
    // An empty hashed folder, so the bundle is the only source of system roots.
    std::filesystem::create_directories(root + "/hashed");
    // A fresh program run (spawned, not forked: this process may have worker threads), with
    // the system's trust store of the environment replaced.
    const std::vector<std::string> own = {"SSL_CERT_FILE=" + root + "/ca.pem", "SSL_CERT_DIR=" + root + "/hashed",
                                          std::string(kServerTrustChildEnv) + "=" + root};
    std::vector<std::string> env;
    // Drops every SSL_CERT_* entry and any inherited child variable, so that the values in `own`
    // are the only ones the child sees.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("SSL_CERT_", 0) != 0 && entry.rfind(kServerTrustChildEnv, 0) != 0) env.push_back(entry);
    }
    env.insert(env.end(), own.begin(), own.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The filter runs only the child test; argv[0] is just a name.
    std::string arg0 = "server-trust-child", arg1 = "--gtest_filter=ServerTrustSystemBundleChild.Run";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t child = -1;
    // /proc/self/exe starts this same test binary again, with a clean process state.
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data());
    int status = 0;
    if (spawned == 0) ::waitpid(child, &status, 0);
    // The folder is removed before any assertion can return early, so it is never left behind.
    std::filesystem::remove_all(root);
    ASSERT_EQ(spawned, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process's checks failed (its output is above)";
}

}  // namespace
