// The player on the bus beside the test hub (tools/bus-hub): launched with its ".pavirel"
// URL and the demo song while the hub runs, it joins the bus; once connected the hub's
// meter follows the song and reads minus infinity while it is paused; hidden (backgrounded),
// the hub's termination request ends it through its orderly quit with status 0. Runs in a
// real window on a private Xvfb server (keys and hiding through xdotool); skipped when
// Xvfb or xdotool are missing. Every wait is bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/testing/BusHub.h"
#include "tests/testing/PlayerBusEnvironment.h"
#include "tests/testing/ScratchDir.h"
#include "tests/testing/ChildProcess.h"

namespace {

using Json = lktest::BusHub::Json;
using lktest::ChildProcess;

bool isLevel(const Json& j, bool silent) {
    if (silent) return j["left"] == "-inf" && j["right"] == "-inf";
    return j["left"].is_number() && j["leftDBFS"].get<double>() > -60;
}

TEST(PlayerBusHub, JoinsIsMeteredAndEndsWhenTheHubAsks) {
    const std::string xdotool = lktest::findProgram("xdotool");
    if (lktest::findProgram("Xvfb").empty() || xdotool.empty())
        GTEST_SKIP() << "Xvfb or xdotool not installed";
    const std::string program = std::string(LK_BINARY_DIR) + "/app/larkspan";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " was not built";

    const lktest::ScratchDir scratch("lk-player-bus-hub");
    ASSERT_TRUE(scratch.made());
    const std::filesystem::path& dir = scratch.path();
    const net_test::DiscoveryPort discoveryPort;

    lktest::XvfbServer server;
    ASSERT_TRUE(server.start("1024x768x24", {"PATH=/usr/bin:/bin"})) << "Xvfb did not start";
    lktest::BusHub hub(dir, discoveryPort);
    ASSERT_TRUE(hub.started());
    ASSERT_FALSE(hub.next("ready").is_null());
    ASSERT_TRUE(hub.trustIn(dir / "player"));

    const std::vector<std::string> env = lktest::playerBusEnvironment(dir, discoveryPort, server.display());
    const std::string song = std::string(LK_SOURCE_DIR) + "/resources/Demo.m4a";
    ChildProcess app;
    ASSERT_TRUE(app.start({program, "larkspan-1.0.pavirel://", song}, env, 2));
    ASSERT_FALSE(app.waitFor("loadAudioFile: opened", 60).empty()) << "the demo song did not open";

    // It joins the bus with its one sender, "Audio Output".
    const Json appeared = hub.next(
        "appeared", [](const Json& j) { return j.value("peer", "") == "larkspan"; }, 90);
    ASSERT_FALSE(appeared.is_null()) << "the player did not join the bus";
    ASSERT_EQ(appeared["senders"].size(), 1u);
    EXPECT_EQ(appeared["senders"][0]["name"], "Audio Output");
    EXPECT_EQ(appeared["launchURL"], "larkspan-1.0.pavirel://");

    hub.command("connect larkspan");
    const Json ack = hub.next("ack");
    ASSERT_FALSE(ack.is_null());
    EXPECT_EQ(ack["status"], 0);
    hub.command("meter larkspan on");
    ASSERT_FALSE(hub.next("meter-ack").is_null());
    // Loaded but not playing: silence.
    EXPECT_FALSE(hub.next("level", [](const Json& j) { return isLevel(j, true); }).is_null());

    ChildProcess search;
    ASSERT_TRUE(search.start({xdotool, "search", "--sync", "--onlyvisible", "--name", "."}, env, 1));
    const std::string window = search.waitFor("", 15, true);
    search.waitExit(5);
    ASSERT_FALSE(window.empty()) << "no window on the X server";
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), xdotool);
        ChildProcess c;
        return c.start(args, env, 1) && c.waitExit(15) == 0;
    };

    // Playing, the meter follows the song; paused, it falls back to minus infinity.
    ASSERT_TRUE(xdo({"key", "--window", window, "space"}));
    const Json loud = hub.next("level", [](const Json& j) { return isLevel(j, false); });
    ASSERT_FALSE(loud.is_null()) << "the meter stayed silent while the song played";
    EXPECT_EQ(loud["port"], appeared["senders"][0]["id"]);
    ASSERT_TRUE(xdo({"key", "--window", window, "space"}));
    EXPECT_FALSE(hub.next("level", [](const Json& j) { return isLevel(j, true); }).is_null());
    hub.command("meter larkspan off");
    EXPECT_EQ(hub.countEvents("malformed"), 0u);

    // Hidden, the player is in the background and tells the hub so; asked to end, it quits
    // the orderly way and leaves the bus.
    ASSERT_TRUE(xdo({"windowunmap", "--sync", window}));
    ASSERT_FALSE(hub.next("app-state", [](const Json& j) { return j["foreground"] == false; }).is_null());
    hub.command("terminate larkspan");
    EXPECT_FALSE(app.waitFor("Exiting: Pavirel asked larkspan to quit", 20).empty());
    EXPECT_FALSE(app.waitFor("applicationWillTerminate", 10).empty());
    EXPECT_EQ(app.waitExit(20), 0);
    EXPECT_FALSE(hub.next(
                        "disappeared", [](const Json& j) { return j.value("peer", "") == "larkspan"; }, 20)
                     .is_null());
    hub.command("quit");
    EXPECT_EQ(hub.child().waitExit(10), 0);
}

}  // namespace
