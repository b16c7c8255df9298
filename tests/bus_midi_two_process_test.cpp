// MIDI between a hub and an app in separate processes: tools/bus-probe plays both, the hub
// as a plain bus peer that sends endpoint messages, the app (--midi) with a MIDI sender
// and a MIDI receiver port and their endpoint manager. Every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "tests/testing/BusProbe.h"

namespace {

struct EndpointItem {
    std::string ref, peerID, portID;
};

// "midi-list PEER REF:PEERID:PORTID ..." -> the items.
std::vector<EndpointItem> items(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word >> word;  // "midi-list", the peer
    std::vector<EndpointItem> out;
    while (in >> word) {
        const auto a = word.find(':'), b = word.rfind(':');
        out.push_back({word.substr(0, a), word.substr(a + 1, b - a - 1), word.substr(b + 1)});
    }
    return out;
}

// "midi-port NAME id ID dest REF" -> {ID, REF}.
std::pair<std::string, std::string> portLine(const std::string& line) {
    const auto id = line.find(" id "), dest = line.find(" dest ");
    return {line.substr(id + 4, dest - id - 4), line.substr(dest + 6)};
}

TEST(BusMidiTwoProcess, HubLearnsTheAppsEndpointsAndConnectsItsPorts) {
    std::random_device rd;
    const uint16_t discoveryPort = uint16_t(42000 + rd() % 16000);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("bus-midi-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    {
        lktest::BusProbe hub(dir, "hub", discoveryPort, {"publish", "Hub"});
        lktest::BusProbe app(dir, "app", discoveryPort, {"publish", "Looper", "--midi"});
        ASSERT_TRUE(hub.started() && app.started());
        const auto out = portLine(app.expect("midi-port MIDI Out"));
        const auto in = portLine(app.expect("midi-port MIDI In"));
        ASSERT_NE(in.second, "0");
        ASSERT_FALSE(hub.expect("appeared Looper").empty());
        ASSERT_FALSE(app.expect("appeared Hub").empty());

        // An endpoint list from the hub is answered with the app's own list.
        hub.command("midi-list Looper");
        const std::string reply = hub.expect("midi-list Looper");
        const auto list = items(reply);
        ASSERT_EQ(list.size(), 2u) << reply;
        EXPECT_EQ(list[0].ref, out.second);
        EXPECT_EQ(list[0].portID, out.first);
        EXPECT_EQ(list[1].ref, in.second);
        EXPECT_EQ(list[1].portID, in.first);
        EXPECT_EQ(list[0].peerID, list[1].peerID);

        // A destination message points the sender at the receiver's destination.
        hub.command("midi-point Looper " + in.second + " " + list[0].peerID + " " + out.first);
        EXPECT_EQ(app.expect("midi-opposite MIDI Out"), "midi-opposite MIDI Out " + in.second);
        // One naming another peer changes nothing.
        hub.command("midi-point Looper 1 12345 " + out.first);

        // On, on, off, off of one note arrives balanced: on | off on | (dropped) | off.
        app.command("midi-play");
        EXPECT_EQ(app.expect("midi-in "), "midi-in 90 40 64 | 80 40 00 90 40 64 | 80 40 00");
        EXPECT_EQ(app.count("midi-opposite"), 1u);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
