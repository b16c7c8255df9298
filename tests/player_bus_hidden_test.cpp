// The player hidden and shown through its real window while on the bus: the larkspan
// program of a test build in a real window on a private Xvfb server, beside the test hub
// (tools/bus-hub). Connected and playing, it is hidden (its window unmapped through xdotool,
// as a window manager does when it minimises it): it goes to the background and its sender
// port plays on for the hub. The hub lets it go while it is hidden: the port mutes its own
// output. Shown again (mapped): it comes back to the foreground and the port is unmuted.
// What the player holds is read through its touch pipe's report (app/main/LarkspanTestInput.h).
// Skipped when Xvfb or xdotool are missing. Every wait is bounded.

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

using PlayerBusHiddenJson = lktest::BusHub::Json;

bool playerBusHiddenLoud(const PlayerBusHiddenJson& j) {
    return j["left"].is_number() && j["leftDBFS"].get<double>() > -60;
}

}  // namespace

TEST(PlayerBusHidden, HiddenItPlaysOnLetGoItMutesShownItIsUnmuted) {
    const std::string xdotool = lktest::findProgram("xdotool");
    if (lktest::findProgram("Xvfb").empty() || xdotool.empty()) GTEST_SKIP() << "Xvfb or xdotool not installed";
    const std::string program = std::string(LK_BINARY_DIR) + "/app/testing/larkspan";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " was not built";
    const lktest::ScratchDir scratch("lk-player-bus-hidden");
    ASSERT_TRUE(scratch.made());
    const std::filesystem::path& dir = scratch.path();
    const std::string input = (dir / "input").string();
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    const net_test::DiscoveryPort discoveryPort;

    lktest::XvfbServer server;
    ASSERT_TRUE(server.start("1024x768x24", {"PATH=/usr/bin:/bin"})) << "Xvfb did not start";
    lktest::BusHub hub(dir, discoveryPort);
    ASSERT_TRUE(hub.started());
    ASSERT_FALSE(hub.next("ready").is_null());
    ASSERT_TRUE(hub.trustIn(dir / "player"));

    const std::vector<std::string> env = lktest::playerBusEnvironment(dir, discoveryPort, server.display(), input);
    const std::string song = std::string(LK_SOURCE_DIR) + "/resources/Demo.m4a";
    lktest::PlayerInput player;
    ASSERT_TRUE(player.start({program, "larkspan-1.0.pavirel://", song}, env, input));
    ASSERT_FALSE(player.app.waitFor("loadAudioFile: opened", 60).empty()) << "the demo song did not open";

    const PlayerBusHiddenJson appeared = hub.next(
        "appeared", [](const PlayerBusHiddenJson& j) { return j.value("peer", "") == "larkspan"; }, 90);
    ASSERT_FALSE(appeared.is_null()) << "the player did not join the bus";
    hub.command("connect larkspan");
    const PlayerBusHiddenJson ack = hub.next("ack");
    ASSERT_FALSE(ack.is_null());
    EXPECT_EQ(ack["status"], 0);
    ASSERT_TRUE(player.send("key space"));
    const lktest::PlayerReport playing = player.until(
        [](const lktest::PlayerReport& r) { return r.pos > 44100 * 256 && r.busConnected == 1; });
    ASSERT_GE(playing.pos, 0) << "not playing, or not connected";
    EXPECT_EQ(playing.background, 0);
    // (While the hub plays what it takes, the port mutes the app's own output anyway.)

    lktest::ChildProcess search;
    ASSERT_TRUE(search.start({xdotool, "search", "--sync", "--onlyvisible", "--name", "."}, env, 1));
    const std::string window = search.waitFor("", 15, true);
    search.waitExit(5);
    ASSERT_FALSE(window.empty()) << "no window on the X server";
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), xdotool);
        lktest::ChildProcess c;
        return c.start(args, env, 1) && c.waitExit(15) == 0;
    };

    // Hidden while connected: in the background, the port plays on for the hub.
    ASSERT_TRUE(xdo({"windowunmap", "--sync", window}));
    const lktest::PlayerReport hidden = player.until([](const lktest::PlayerReport& r) { return r.background == 1; });
    ASSERT_GE(hidden.pos, 0) << "hidden, the player did not go to the background";
    EXPECT_EQ(hidden.busConnected, 1);
    hub.command("meter larkspan on");
    ASSERT_FALSE(hub.next("meter-ack").is_null());
    EXPECT_FALSE(hub.next("level", playerBusHiddenLoud).is_null()) << "hidden, the hub heard nothing";
    hub.command("meter larkspan off");

    // Let go by the hub while hidden: the port mutes its own output.
    hub.command("disconnect");
    EXPECT_FALSE(hub.next("ack").is_null());
    const lktest::PlayerReport letGo = player.until([](const lktest::PlayerReport& r) { return r.busConnected == 0; });
    ASSERT_GE(letGo.pos, 0) << "the hub's graph without the player did not reach it";
    EXPECT_EQ(letGo.background, 1);
    EXPECT_GE(player.until([](const lktest::PlayerReport& r) { return r.busMuted == 1; }, 10).pos, 0)
        << "let go while hidden, the port did not mute";

    // Shown again: in the foreground, the port is unmuted (nothing else changed: the mute
    // was the background's).
    ASSERT_TRUE(xdo({"windowmap", "--sync", window}));
    const lktest::PlayerReport shown = player.until([](const lktest::PlayerReport& r) { return r.background == 0; });
    ASSERT_GE(shown.pos, 0) << "shown, the player stayed in the background";
    EXPECT_GE(player.until([](const lktest::PlayerReport& r) { return r.busMuted == 0; }, 10).pos, 0)
        << "shown again, the port stayed muted";

    hub.command("quit");
    EXPECT_EQ(hub.child().waitExit(10), 0);
    // How the bus side ends with the process is the hub tests' subject, not this one's.
    const int status = player.app.stop(SIGTERM, 20);
    std::printf("[ exit     ] the player ended with status %d\n", status);
}
