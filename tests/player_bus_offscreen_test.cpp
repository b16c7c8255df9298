// The player on the bus without a display: the larkspan program of a test build, offscreen,
// beside the test hub (tools/bus-hub), played and paused through its touch pipe (see
// app/main/LarkspanTestInput.h). It joins with its one sender, "Audio Output"; while it is
// connected, and while the hub runs, its output keeps running though the engine idles; once
// the hub has gone the idle output stops. Every wait is bounded.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/testing/BusHub.h"
#include "tests/testing/PlayerBusEnvironment.h"
#include "tests/testing/ScratchDir.h"
#include "tests/testing/PlayerInput.h"

namespace {

using PlayerBusOffscreenJson = lktest::BusHub::Json;

// Well past the idle blocks after which an output nothing keeps stops (4).
constexpr int kPlayerBusOffscreenIdle = 40;

}  // namespace

TEST(PlayerBusOffscreen, ConnectedOrBesideARunningHubTheIdleOutputKeepsRunning) {
    const std::string program = std::string(LK_BINARY_DIR) + "/app/testing/larkspan";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " was not built";
    const lktest::ScratchDir scratch("lk-player-bus-offscreen");
    ASSERT_TRUE(scratch.made());
    const std::filesystem::path& dir = scratch.path();
    const std::string input = (dir / "input").string();
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    const net_test::DiscoveryPort discoveryPort;

    lktest::BusHub hub(dir, discoveryPort);
    ASSERT_TRUE(hub.started());
    ASSERT_FALSE(hub.next("ready").is_null());
    ASSERT_TRUE(hub.trustIn(dir / "player"));

    const std::vector<std::string> env = lktest::playerBusEnvironment(dir, discoveryPort, "", input);
    const std::string song = std::string(LK_SOURCE_DIR) + "/resources/Demo.m4a";
    lktest::PlayerInput player;
    ASSERT_TRUE(player.start({program, "larkspan-1.0.pavirel://", song}, env, input));
    ASSERT_FALSE(player.app.waitFor("loadAudioFile: opened", 60).empty()) << "the demo song did not open";

    const PlayerBusOffscreenJson appeared = hub.next(
        "appeared", [](const PlayerBusOffscreenJson& j) { return j.value("peer", "") == "larkspan"; }, 90);
    ASSERT_FALSE(appeared.is_null()) << "the player did not join the bus";
    ASSERT_EQ(appeared["senders"].size(), 1u);
    EXPECT_EQ(appeared["senders"][0]["name"], "Audio Output");
    hub.command("connect larkspan");
    const PlayerBusOffscreenJson ack = hub.next("ack");
    ASSERT_FALSE(ack.is_null());
    EXPECT_EQ(ack["status"], 0);

    // Played a little and paused: the engine idles, the output runs on for the bus.
    ASSERT_TRUE(player.send("key space"));
    ASSERT_GE(player.until([](const lktest::PlayerReport& r) { return r.pos > 44100 * 256; }).pos, 0);
    ASSERT_TRUE(player.send("key space"));
    lktest::PlayerReport idle =
        player.until([](const lktest::PlayerReport& r) { return r.idle > kPlayerBusOffscreenIdle; });
    ASSERT_GE(idle.pos, 0) << "the engine never idled";
    EXPECT_TRUE(idle.output) << "connected, the idle output stopped";

    // No longer connected, but beside a running hub: it still runs.
    hub.command("disconnect");
    EXPECT_FALSE(hub.next("ack").is_null());
    lktest::PlayerReport besideHub = player.until(
        [&](const lktest::PlayerReport& r) { return r.idle > idle.idle + kPlayerBusOffscreenIdle; });
    ASSERT_GE(besideHub.pos, 0);
    EXPECT_TRUE(besideHub.output) << "beside a running hub, the idle output stopped";

    // The hub gone (its service withdrawn): the idle output stops.
    hub.command("quit");
    EXPECT_EQ(hub.child().waitExit(10), 0);
    EXPECT_GE(player.until([](const lktest::PlayerReport& r) { return !r.output; }, 30).pos, 0)
        << "off the bus, the idle output kept running";
    // How the bus side ends with the process is the hub tests' subject, not this one's.
    const int status = player.app.stop(SIGTERM, 20);
    std::printf("[ exit     ] the player ended with status %d\n", status);
}
