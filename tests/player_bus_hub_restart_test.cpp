// The player beside a test hub (tools/bus-hub) that goes away and comes back: the hub
// connects the player and sends it a few graphs, then quits (and later is killed without a
// goodbye) and starts again at once with the same key; the new hub's first graph is
// acknowledged although its sequence numbers began again, and a graph of the first hub,
// sent again from the new one's address, is not applied. The player runs offscreen on
// loopback discovery. Every wait is bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/testing/BusHub.h"
#include "tests/testing/ChildProcess.h"
#include "tests/testing/PlayerBusEnvironment.h"
#include "tests/testing/ScratchDir.h"

namespace {

using PlayerBusHubRestartJson = lktest::BusHub::Json;

bool playerBusHubRestartIsPlayer(const PlayerBusHubRestartJson& j) {
    return j.value("peer", "") == "larkspan";
}

// A hub started in `dir` (its sandbox, and so its key, is the same every time), ready and
// trusted by the player, that has seen the player on the bus.
std::unique_ptr<lktest::BusHub> playerBusHubRestartStartHub(const std::filesystem::path& dir, uint16_t port) {
    auto hub = std::make_unique<lktest::BusHub>(dir, port);
    if (!hub->started() || hub->next("ready").is_null() || !hub->trustIn(dir / "player")) return nullptr;
    return hub;
}

// Sends "connect larkspan" and returns the graph the hub sent for it and the first
// acknowledgement of the player (null ones when none came).
struct PlayerBusHubRestartExchange {
    PlayerBusHubRestartJson sent, ack;
    double seconds = -1;
};
PlayerBusHubRestartExchange playerBusHubRestartConnect(lktest::BusHub& hub) {
    PlayerBusHubRestartExchange e;
    const auto start = std::chrono::steady_clock::now();
    hub.command("connect larkspan");
    e.sent = hub.next("graph-sent");
    e.ack = hub.next("ack", playerBusHubRestartIsPlayer);
    e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return e;
}

}  // namespace

TEST(PlayerBusHubRestart, AHubThatComesBackIsObeyedAtItsFirstGraphAndOldGraphsStayRefused) {
    const std::string program = std::string(LK_BINARY_DIR) + "/app/testing/larkspan";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " was not built";
    const lktest::ScratchDir scratch("lk-player-bus-hub-restart");
    ASSERT_TRUE(scratch.made());
    const std::filesystem::path& dir = scratch.path();
    const net_test::DiscoveryPort discoveryPort;

    auto hub = playerBusHubRestartStartHub(dir, discoveryPort);
    ASSERT_TRUE(hub);
    const std::vector<std::string> env = lktest::playerBusEnvironment(dir, discoveryPort);
    const std::string song = std::string(LK_SOURCE_DIR) + "/resources/Demo.m4a";
    lktest::ChildProcess app;
    ASSERT_TRUE(app.start({program, "larkspan-1.0.pavirel://", song}, env, 2));
    ASSERT_FALSE(hub->next("appeared", playerBusHubRestartIsPlayer, 90).is_null()) << "the player did not join";

    // The first hub: three graphs, each applied.
    std::vector<PlayerBusHubRestartJson> firstSession;
    for (int i = 0; i < 3; ++i) {
        auto e = playerBusHubRestartConnect(*hub);
        ASSERT_FALSE(e.ack.is_null()) << "graph " << i;
        EXPECT_EQ(e.ack["status"], 0);
        firstSession.push_back(e.sent);
    }

    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed without a goodbye" : "quit");
        if (killed) {
            hub->child().stop(SIGKILL, 10);
        } else {
            hub->command("quit");
            EXPECT_EQ(hub->child().waitExit(10), 0);
        }
        hub.reset();
        // Started again at once, it sees the player; the player, which answers pings only
        // from peers it knows, answers its ping once it has found the new hub.
        const auto restart = std::chrono::steady_clock::now();
        hub = playerBusHubRestartStartHub(dir, discoveryPort);
        ASSERT_TRUE(hub);
        ASSERT_FALSE(hub->next("appeared", playerBusHubRestartIsPlayer, 30).is_null());
        bool answered = false;
        for (int i = 0; i < 60 && !answered; ++i) {
            hub->command("ping");
            answered = !hub->next("ping-reply", playerBusHubRestartIsPlayer, 0.5).is_null();
        }
        ASSERT_TRUE(answered) << "the player did not find the hub again";
        const double startup = std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count();

        // Its first graph (sequence 1 again) is acknowledged, not taken for an old one.
        auto first = playerBusHubRestartConnect(*hub);
        ASSERT_FALSE(first.sent.is_null());
        ASSERT_FALSE(first.ack.is_null()) << "the restarted hub's graph was not acknowledged";
        EXPECT_EQ(first.ack["sequence"], first.sent["sequence"]);
        EXPECT_EQ(first.ack["status"], 0);
        std::printf("[ restart  ] %s: hub up and seen again after %.2f s; first graph acknowledged after %.3f s\n",
                    killed ? "killed" : "quit", startup, first.seconds);

        // Past the first hub's numbers, the first hub's last graph sent again from the new
        // hub's address is behind: no acknowledgement. The next graph proves it was read.
        const PlayerBusHubRestartJson& old = firstSession.back();
        for (auto last = first.sent; last["sequence"].get<int>() <= old["sequence"].get<int>();) {
            auto e = playerBusHubRestartConnect(*hub);
            ASSERT_FALSE(e.ack.is_null());
            last = e.sent;
        }
        auto acksOfOld = [&] {
            size_t n = 0;
            for (const auto& l : hub->child().lines) {
                auto j = PlayerBusHubRestartJson::parse(l, nullptr, false);
                n += !j.is_discarded() && j.value("event", "") == "ack" && j["sequence"] == old["sequence"];
            }
            return n;
        };
        const size_t before = acksOfOld();
        hub->command("raw larkspan " + old["hex"].get<std::string>());
        ASSERT_FALSE(hub->next("raw-sent").is_null());
        auto after = playerBusHubRestartConnect(*hub);
        ASSERT_FALSE(after.ack.is_null());
        EXPECT_EQ(after.ack["sequence"], after.sent["sequence"]);
        EXPECT_EQ(acksOfOld(), before) << "the first hub's graph was applied again";
        EXPECT_EQ(hub->countEvents("malformed"), 0u);
    }
    hub->command("quit");
    EXPECT_EQ(hub->child().waitExit(10), 0);
    const int status = app.stop(SIGTERM, 20);
    std::printf("[ exit     ] the player ended with status %d\n", status);
}
