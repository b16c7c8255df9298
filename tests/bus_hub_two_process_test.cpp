// The test hub (tools/bus-hub) and an app built around the bus controller
// (tests/peer/pavirel_test_peer.cpp) in two processes over loopback discovery: the app's
// sender port plays a tone peaking at 0.5 on the manual driver. Every wait is bounded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "tests/testing/BusHub.h"
#include "tests/testing/BusPeerProgram.h"
#include "platform/net/testing/DiscoveryPort.h"

namespace {

namespace fs = std::filesystem;
using Json = lktest::BusHub::Json;

class BusHubTwoProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() /
               ("bus-hub-two-process-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    const net_test::DiscoveryPort discoveryPort_;
    fs::path dir_;
};

bool isPeer(const Json& j, const char* name) {
    return j.value("peer", "") == name;
}

// Reads the acknowledgements from the one of graph `sent` to the current graph's, and returns
// that last one (null when it never came). Each is 03 03 08 <sequence> 00 with status 0. A
// graph left unacknowledged for a second is sent again under a new sequence: a busy machine
// can keep the app that long, and the earlier graph's acknowledgement then comes late,
// marked stale. None may be missing: the first is `sent`'s own.
Json acknowledgementsUpToTheCurrentGraph(lktest::BusHub& hub, const Json& sent) {
    Json ack = hub.next("ack");
    if (ack.is_null()) return ack;
    EXPECT_EQ(ack["sequence"], sent["sequence"]);
    for (;;) {
        char bytes[16];
        std::snprintf(bytes, sizeof bytes, "030308%02x00", ack["sequence"].get<unsigned>());
        EXPECT_EQ(ack["status"], 0);
        EXPECT_EQ(ack["bytes"], bytes);
        if (!ack["stale"].get<bool>()) return ack;
        ack = hub.next("ack");
        if (ack.is_null()) return ack;
    }
}

TEST_F(BusHubTwoProcess, ConnectsMetersAndDisconnectsAToneApp) {
    lktest::BusHub hub(dir_, discoveryPort_);
    lktest::BusPeerProgram app(std::string(LK_BINARY_DIR) + "/tests/pavirel-test-peer", dir_, "Synth",
                               discoveryPort_, {"Synth"});
    ASSERT_TRUE(hub.started() && app.started());
    ASSERT_FALSE(hub.next("ready").is_null());
    ASSERT_TRUE(hub.trustIn(dir_ / "Synth"));
    ASSERT_EQ(app.expect("ready "), "ready Synth");

    // Discovery: the app sees a hub on its device; the hub sees the app's sender.
    ASSERT_FALSE(app.expect("running 1").empty());
    const Json appeared = hub.next("appeared", [](const Json& j) { return isPeer(j, "Synth"); });
    ASSERT_FALSE(appeared.is_null());
    ASSERT_EQ(appeared["senders"].size(), 1u);
    EXPECT_EQ(appeared["senders"][0]["name"], "Tone Output");
    const uint32_t port = appeared["senders"][0]["id"];

    hub.command("ping");
    EXPECT_FALSE(hub.next("ping-reply", [](const Json& j) { return isPeer(j, "Synth"); }).is_null());

    // The signed graph is applied and acknowledged byte for byte: 03 03 08 <sequence> 00.
    hub.command("connect Synth");
    const Json sent = hub.next("graph-sent");
    ASSERT_FALSE(sent.is_null());
    EXPECT_EQ(sent["sequence"], 1);
    ASSERT_FALSE(acknowledgementsUpToTheCurrentGraph(hub, sent).is_null());
    ASSERT_FALSE(app.expect("connected 1").empty());
    ASSERT_FALSE(app.expect("notification PVConnectedNotification").empty());

    // Metering: the acknowledgement 03 03 18, then the tone's 20·ln 0.5 on both channels.
    hub.command("meter Synth on");
    const Json meterAck = hub.next("meter-ack");
    ASSERT_FALSE(meterAck.is_null());
    EXPECT_EQ(meterAck["bytes"], "030318");
    const double tone = 20 * std::log(0.5);
    const Json loud = hub.next("level", [](const Json& j) { return j["left"].is_number(); });
    ASSERT_FALSE(loud.is_null());
    EXPECT_EQ(loud["port"], port);
    EXPECT_NEAR(loud["left"].get<double>(), tone, 1e-9);
    EXPECT_NEAR(loud["right"].get<double>(), tone, 1e-9);
    EXPECT_NEAR(loud["leftDBFS"].get<double>(), -6.0206, 1e-4);

    // Silence reads as minus infinity.
    app.command("silence");
    const Json quiet =
        hub.next("level", [](const Json& j) { return j["left"] == "-inf" && j["right"] == "-inf"; });
    EXPECT_FALSE(quiet.is_null());
    hub.command("meter Synth off");
    EXPECT_FALSE(hub.next("meter-ack").is_null());

    hub.command("disconnect");
    const Json emptied = hub.next("graph-sent");
    ASSERT_FALSE(emptied.is_null());
    EXPECT_EQ(emptied["edges"], 0);
    ASSERT_FALSE(acknowledgementsUpToTheCurrentGraph(hub, emptied).is_null());
    ASSERT_FALSE(app.expect("connected 0").empty());
    EXPECT_EQ(app.count("notification PVConnectedNotification"), 1u);
    EXPECT_EQ(hub.countEvents("malformed"), 0u);
    // Every graph sent, the first time or again, was acknowledged.
    EXPECT_EQ(hub.countEvents("ack"), hub.countEvents("graph-sent"));

    // The hub leaving the bus clears pavirelAppRunning.
    hub.command("quit");
    EXPECT_EQ(hub.child().waitExit(10), 0);
    EXPECT_FALSE(app.expect("running 0", 20).empty());
}

// A hub signing with a key the SDK does not know: the app drops its graphs without a word,
// and the hub sends the connections again each second under a new sequence number.
TEST_F(BusHubTwoProcess, AGraphLeftUnacknowledgedIsSentAgainWithANewSequence) {
    const fs::path key = dir_ / "stranger.pem";
    const std::string make = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:768 -out '" +
                             key.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl could not make a key";
    lktest::BusHub hub(dir_, discoveryPort_, {"--key", key.string()});
    lktest::BusPeerProgram app(std::string(LK_BINARY_DIR) + "/tests/pavirel-test-peer", dir_, "Synth",
                               discoveryPort_, {"Synth"});
    ASSERT_TRUE(hub.started() && app.started());
    ASSERT_FALSE(hub.next("appeared", [](const Json& j) { return isPeer(j, "Synth"); }).is_null());

    hub.command("connect Synth");
    const Json first = hub.next("graph-sent");
    ASSERT_FALSE(first.is_null());
    const Json unacked = hub.next("graph-unacked");
    ASSERT_FALSE(unacked.is_null());
    EXPECT_EQ(unacked["sequence"], first["sequence"]);
    EXPECT_EQ(unacked["peers"], Json::array({"Synth"}));
    const Json again = hub.next("graph-sent");
    ASSERT_FALSE(again.is_null());
    EXPECT_EQ(again["sequence"], first["sequence"].get<int>() + 1);
    EXPECT_EQ(again["edges"], 1);
    EXPECT_FALSE(hub.next("graph-sent").is_null());  // and again, while nobody answers
    EXPECT_EQ(hub.countEvents("ack"), 0u);
    EXPECT_EQ(app.count("connected 1"), 0u);
    hub.command("quit");
    EXPECT_EQ(hub.child().waitExit(10), 0);
}

}  // namespace
