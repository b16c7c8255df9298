// Two (and three) bus peers in separate processes find each other over loopback discovery
// and exchange datagrams. The partner program is tools/bus-probe; every wait is bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/net/SocketAddress.h"
#include "platform/net/UdpSocket.h"
#include "tests/testing/BusProbe.h"
#include "platform/net/testing/DiscoveryPort.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

namespace fs = std::filesystem;

using Probe = lktest::BusProbe;

class BusTwoProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() /
               ("bus-two-process-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    double since(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }
    const net_test::DiscoveryPort discoveryPort_;
    fs::path dir_;
};

TEST_F(BusTwoProcess, PeersFindEachOtherTalkAndLeave) {
    Probe a(dir_, "a", discoveryPort_, {"publish", "Player", "displayName=First"});
    Probe b(dir_, "b", discoveryPort_, {"publish", "Player", "displayName=Second"});
    ASSERT_TRUE(a.started() && b.started());

    // Both see their own publication (readyForFullMetadata) and each other. Same app and
    // device name: one of them takes the suffix. On a loaded machine both may first win the
    // name (their probes went unheard); the conflict between the two holders then moves the
    // loser to the suffix, and it reports ready again under its new name.
    std::string readyA = a.expect("ready ");
    std::string readyB = b.expect("ready ");
    ASSERT_FALSE(readyA.empty());
    ASSERT_FALSE(readyB.empty());
    if (readyA == readyB) {
        const std::string again = "ready Player (Studio 2)";
        const auto end = std::chrono::steady_clock::now() + lktest::allowingForLoad(20);
        while (a.count(again) + b.count(again) == 0 && std::chrono::steady_clock::now() < end) {
            a.child().waitFor(again, 0.2);
            b.child().waitFor(again, 0.2);
        }
        if (a.count(again)) readyA = again;
        if (b.count(again)) readyB = again;
    }
    EXPECT_NE(readyA, readyB);
    EXPECT_TRUE((readyA == "ready Player (Studio)" && readyB == "ready Player (Studio 2)") ||
                (readyA == "ready Player (Studio 2)" && readyB == "ready Player (Studio)"))
        << readyA << " / " << readyB;
    ASSERT_FALSE(a.expect("appeared Player").empty());
    ASSERT_FALSE(b.expect("appeared Player").empty());
    EXPECT_FALSE(a.expect("displayName=Second").empty());
    EXPECT_FALSE(b.expect("displayName=First").empty());

    // A datagram from an address no peer resolved to is not taken; peers' datagrams are.
    auto stranger = net::UdpSocket::open(net::Family::V4);
    ASSERT_TRUE(stranger && stranger->bindWildcard(0));
    const std::string bogus = std::string("\x03\x03\x63", 3) + "from a stranger";
    stranger->send({reinterpret_cast<const uint8_t*>(bogus.data()), bogus.size()},
                   net::SocketAddress::loopbackV4(a.port()));
    b.command("send Player hello from b");
    EXPECT_EQ(b.expect("sent Player"), "sent Player 0");
    EXPECT_EQ(a.expect("received Player"), "received Player hello from b");
    a.command("send Player hello from a");
    EXPECT_EQ(b.expect("received Player"), "received Player hello from a");
    EXPECT_EQ(a.count("from a stranger"), 0u);

    // A burst of metadata changes reaches the other side once, with a higher sequence.
    const std::string before = a.expect("metadata Player");
    const int seqBefore = std::stoi(before.substr(before.find("sequence=") + 9));
    b.command("burst 5");
    const std::string after = a.expect("displayName=burst 4");
    ASSERT_FALSE(after.empty());
    EXPECT_GT(std::stoi(after.substr(after.find("sequence=") + 9)), seqBefore);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.count("displayName=burst " + std::to_string(i)), 0u);
    EXPECT_EQ(a.count("displayName=burst 4"), 1u);

    // Stopping the service: gone after the 4-second grace.
    const auto stoppedAt = std::chrono::steady_clock::now();
    b.command("stop");
    ASSERT_FALSE(b.expect("stopped").empty());
    ASSERT_FALSE(a.expect("disappeared Player", 10).empty());
    EXPECT_GE(since(stoppedAt), 3.5);
}

TEST_F(BusTwoProcess, KilledPeerGoesAfterItsRecordsExpire) {
    Probe a(dir_, "a", discoveryPort_, {"publish", "Watcher"});
    Probe c(dir_, "c", discoveryPort_, {"publish", "Doomed"});
    ASSERT_TRUE(a.started() && c.started());
    ASSERT_FALSE(a.expect("appeared Doomed").empty());
    ASSERT_FALSE(c.expect("ready ").empty());
    const auto killedAt = std::chrono::steady_clock::now();
    c.child().stop(SIGKILL);
    // No goodbye: the record lives out its TTL (3 s), then the 4-second grace runs.
    ASSERT_FALSE(a.expect("disappeared Doomed", 15).empty());
    const double gone = since(killedAt);
    EXPECT_GE(gone, 4.0);
    // TTL + grace; the watcher's expiry and grace timers, its output and our read of it all
    // run late on a starved machine, so the room is stretched as every wait on a child is.
    EXPECT_LE(gone, 3 + 4 + 4.0 * lktest::kLoadAllowance);
}

TEST_F(BusTwoProcess, BrowserListsPeersAndTheirTxtLive) {
    Probe browser(dir_, "browser", discoveryPort_, {"browse"});
    Probe pub(dir_, "pub", discoveryPort_, {"publish", "Drums", "tempo=120"});
    ASSERT_TRUE(browser.started() && pub.started());
    ASSERT_FALSE(browser.expect("appeared Drums").empty());
    EXPECT_FALSE(browser.expect("tempo=120").empty());
    pub.command("set tempo=96");
    EXPECT_FALSE(browser.expect("tempo=96").empty());
    EXPECT_EQ(browser.count("ready "), 0u);  // a browser publishes nothing
}

// Named requests between apps in separate processes: answered, answered without data when
// nobody listens, timed out after 0.5 s, and a third app's forged answer ignored.
TEST_F(BusTwoProcess, RequestsAreAnsweredTimedOutAndNotForged) {
    Probe asker(dir_, "asker", discoveryPort_, {"publish", "Asker"});
    Probe answerer(dir_, "answerer", discoveryPort_, {"publish", "Answerer"});
    Probe forger(dir_, "forger", discoveryPort_, {"publish", "Forger"});
    ASSERT_TRUE(asker.started() && answerer.started() && forger.started());
    ASSERT_FALSE(asker.expect("appeared Answerer").empty());
    ASSERT_FALSE(asker.expect("appeared Forger").empty());
    ASSERT_FALSE(answerer.expect("appeared Asker").empty());
    ASSERT_FALSE(forger.expect("appeared Asker").empty());

    asker.command("request Answerer echo hello");  // message ID 0
    EXPECT_EQ(asker.expect("response echo"), "response echo data=hello");
    EXPECT_EQ(answerer.expect("request echo"), "request echo from Asker");
    asker.command("request Answerer nobody");  // 1
    EXPECT_EQ(asker.expect("response nobody"), "response nobody data=none");

    // The answerer stops taking dictionaries; the forger answers in its place.
    answerer.command("mute");
    ASSERT_FALSE(answerer.expect("muted").empty());
    asker.command("request Answerer silent");  // 2
    forger.command("forge Asker silent 2");
    ASSERT_FALSE(forger.expect("forged Asker").empty());
    EXPECT_EQ(asker.expect("response silent"), "response silent error=1");
    EXPECT_EQ(asker.count("response silent"), 1u);
    EXPECT_EQ(asker.count("data=forged"), 0u);
}

// Resources between apps in separate processes over loopback: a multi-segment image served
// by one app and its icon are loaded by the other into its disk cache (bytes as served, file
// in the cache folder even for a hostile app name); an ID nobody serves is "not found" at once.
TEST_F(BusTwoProcess, ResourcesLoadAcrossProcesses) {
    const std::string png = std::string(LK_SOURCE_DIR) + "/tests/fixtures/peer_resource.png";
    // The serving app's bundle has an icon.
    fs::create_directories(dir_ / "bundle");
    fs::copy_file(png, dir_ / "bundle" / "AppIcon60x60@2x.png");
    Probe server(dir_, "server", discoveryPort_, {"publish", "a/b"}, {"LARKSPAN_RESOURCES=" + (dir_ / "bundle").string()});
    Probe client(dir_, "client", discoveryPort_, {"publish", "Client"});
    ASSERT_TRUE(server.started() && client.started());
    ASSERT_FALSE(client.expect("appeared a/b").empty());
    server.command("serve " + png);
    const std::string served = server.expect("served ");
    ASSERT_FALSE(served.empty());
    const std::string id = served.substr(7, served.find(' ', 7) - 7);
    const std::string servedBytes = served.substr(served.find(" bytes="), served.find(" sha1=") + 46 - served.find(" bytes="));

    client.command("load a/b " + id);
    const std::string loaded = client.expect("loaded a/b " + id, 30);
    ASSERT_FALSE(loaded.empty());
    EXPECT_NE(loaded.find(servedBytes + " "), std::string::npos) << loaded << " / " << served;
    const std::string file = loaded.substr(loaded.find(" file=") + 6);
    EXPECT_EQ(fs::path(file).filename().string(), "a%2Fb." + id + ".png");
    EXPECT_EQ(fs::path(file).parent_path().filename().string(), "Peer Resources");
    EXPECT_TRUE(fs::exists(file));

    // The icon, ID 1, exactly as the bundle holds it.
    client.command("load a/b 1");
    const std::string icon = client.expect("loaded a/b 1 ", 30);
    std::ifstream in(png, std::ios::binary);
    const std::string iconBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(icon.find(" bytes=" + std::to_string(iconBytes.size()) + " "), std::string::npos) << icon;

    client.command("load a/b 4242");
    EXPECT_EQ(client.expect("load-failed a/b 4242", 30),
              "load-failed a/b 4242 domain=PVPeerResourceLoaderErrorDomain code=1");
}

}  // namespace
