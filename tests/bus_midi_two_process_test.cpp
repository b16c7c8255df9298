// MIDI between the hub and an app in separate processes: tools/bus-hub, and tools/bus-probe
// --midi, an app built on the bus controller with a MIDI sender and a MIDI receiver port
// whose endpoint manager the controller makes. Every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "tests/testing/BusHub.h"
#include "tests/testing/BusProbe.h"
#include "platform/net/testing/DiscoveryPort.h"

namespace {

using Json = lktest::BusHub::Json;

// "midi-port NAME id ID dest REF" -> {ID, REF}.
std::pair<uint64_t, uint64_t> portLine(const std::string& line) {
    const auto id = line.find(" id "), dest = line.find(" dest ");
    return {std::stoull(line.substr(id + 4, dest - id - 4)), std::stoull(line.substr(dest + 6))};
}

// The words after the first of a line.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    in >> w;
    while (in >> w) out.push_back(w);
    return out;
}

TEST(BusMidiTwoProcess, TheHubsListReachesTheControllersManagerAndNotesArriveInOrder) {
    std::random_device rd;
    const net_test::DiscoveryPort discoveryPort;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("bus-midi-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    {
        lktest::BusHub hub(dir, discoveryPort);
        ASSERT_TRUE(hub.started());
        const Json ready = hub.next("ready");
        ASSERT_FALSE(ready.is_null());
        lktest::BusProbe app(dir, "app", discoveryPort, {"publish", "Looper", "--midi"});
        ASSERT_TRUE(app.started());
        ASSERT_TRUE(hub.trustIn(dir / "app"));
        const auto out = portLine(app.expect("midi-port MIDI Out"));
        const auto in = portLine(app.expect("midi-port MIDI In"));
        ASSERT_NE(in.second, 0u);
        const Json appeared =
            hub.next("appeared", [](const Json& j) { return j.value("peer", "") == "Looper"; }, 30);
        ASSERT_FALSE(appeared.is_null());
        ASSERT_EQ(appeared["midiSenders"].size(), 1u);
        EXPECT_EQ(appeared["midiSenders"][0]["id"], out.first);
        EXPECT_EQ(appeared["midiReceivers"][0]["id"], in.first);
        ASSERT_FALSE(app.expect("appeared Pavirel", 30).empty());

        // Connected by the hub's graph, the app answers every endpoint list with its own.
        hub.command("connect Looper");
        const Json ack = hub.next("ack");
        ASSERT_FALSE(ack.is_null());
        EXPECT_EQ(ack["status"], 0);
        ASSERT_FALSE(app.expect("connected 1").empty());
        hub.command("midi-list Looper");
        const Json first = hub.next("midi-endpoints");
        ASSERT_FALSE(first.is_null());
        ASSERT_EQ(first["endpoints"].size(), 2u) << first.dump();
        EXPECT_EQ(first["endpoints"][0]["port"], out.first);
        EXPECT_EQ(first["endpoints"][1]["port"], in.first);
        EXPECT_EQ(first["endpoints"][1]["ref"], in.second);
        EXPECT_EQ(first["endpoints"][0]["peer"], first["endpoints"][1]["peer"]);

        // The hub's list points the sender at the receiver's destination.
        hub.command("midi-list Looper");
        const Json sent = hub.next("midi-list-sent", [](const Json& j) { return !j["endpoints"].empty(); });
        ASSERT_FALSE(sent.is_null());
        EXPECT_FALSE(hub.next("midi-endpoints").is_null());  // answered again, first
        EXPECT_EQ(app.expect("midi-opposite MIDI Out"), "midi-opposite MIDI Out " + std::to_string(in.second));

        // On, on, off, off of one note arrive balanced, in order, at the times played:
        // on | off on | (dropped) | off.
        app.command("midi-play");
        const auto played = words(app.expect("midi-played"));
        ASSERT_EQ(played.size(), 4u);
        ASSERT_FALSE(app.expect("midi-in " + played[3]).empty());
        std::vector<std::string> arrived;
        for (const auto& l : app.child().lines)
            if (l.rfind("midi-in ", 0) == 0) arrived.push_back(l);
        EXPECT_EQ(arrived, (std::vector<std::string>{"midi-in " + played[0] + " 90 40 64",
                                                     "midi-in " + played[1] + " 80 40 00 90 40 64",
                                                     "midi-in " + played[3] + " 80 40 00"}));

        // The hub's local-on message switches the port; a malformed one and one naming no
        // port change nothing and end nothing.
        hub.command("local-on Looper off");
        EXPECT_FALSE(app.expect("local-on MIDI Out 0").empty());
        hub.command("raw Looper 03032300");  // a local-on message cut short
        hub.command("raw Looper 0303230f00000000000000000004030201" "01");  // names no port
        hub.command("local-on Looper on");
        EXPECT_FALSE(app.child().waitFor("local-on MIDI Out 1", 15).empty());
        EXPECT_EQ(app.count("local-on MIDI Out"), 2u);
        hub.command("ping");
        EXPECT_FALSE(hub.next("ping-reply").is_null());

        // Let go by the hub, the app turns local-on back on for its senders (before it
        // reports the disconnection).
        hub.command("local-on Looper off");
        ASSERT_FALSE(app.child().waitFor("local-on MIDI Out 0", 15).empty());
        hub.command("disconnect");
        EXPECT_FALSE(app.child().waitFor("connected 0", 15).empty());
        EXPECT_EQ(app.count("local-on MIDI Out 1"), 2u);
        EXPECT_EQ(hub.countEvents("malformed"), 0u);

        app.command("quit");
        EXPECT_FALSE(app.expect("stopped").empty());
        EXPECT_EQ(app.child().waitExit(10), 0);
        hub.command("quit");
        EXPECT_EQ(hub.child().waitExit(10), 0);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
