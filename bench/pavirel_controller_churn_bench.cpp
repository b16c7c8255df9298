// The log of a whole controller while peers come and go, in real time: its sockets on
// loopback, its discovery registry on an in-memory discovery network. 500 apps, each with a
// socket of its own that never answers, are announced and then say goodbye a quarter
// second later, twice a second, for one minute; meanwhile every one of them also sends one
// datagram that fails its checks per cycle. Counted: the lines the process logs in that
// minute (default level, then Developer Mode), with the most frequent lines by their first
// words, and the lines logged in the 30 quiet seconds after the churn.
// Run: build/bench/pavirel_controller_churn_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "bench/BusBenchPlayer.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/net/UdpSocket.h"

namespace {

using ChurnBenchClock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The churn's player: the bus benchmarks' whole controller, its made-up apps tagged "churn".
struct ChurnBenchPlayer : BusBenchPlayer {
    ChurnBenchPlayer() : BusBenchPlayer("churn-bench", "churn") {}
};

// The first three words of a line, the part that names what it is about.
std::string churnBenchKind(const std::string& line) {
    size_t at = 0;
    for (int words = 0; words < 3 && at != std::string::npos; ++words) at = line.find(' ', at + 1);
    return line.substr(0, at);
}

void churnBenchMinute(benchmark::State& state, bool developerMode) {
    constexpr int kPeers = 500;
    constexpr double kCycle = 0.5;
    constexpr double kMinute = 60;
    ChurnBenchPlayer player;
    PVUTLogger::setDebugLevel(developerMode ? 10 : 0);
    const uint16_t to = uint16_t(player.endpoint->socketPort());
    std::vector<std::unique_ptr<net::UdpSocket>> sockets;
    for (int i = 0; i < kPeers; ++i) {
        sockets.push_back(net::UdpSocket::open(net::Family::V4));
        sockets.back()->bindWildcard(0);
    }
    auto name = [](int i) {
        char n[32];
        std::snprintf(n, sizeof n, "c%03d (churn)", i);
        return std::string(n);
    };
    const Bytes shortGraph = {3, 3, 7, 28, 1, 2, 3};  // a graph cut short: refused, logged
    Bytes sink(65536);
    net::SocketAddress from;
    fnd::LogCapture log;
    const auto start = ChurnBenchClock::now();
    uint64_t instance = 1;
    while (ChurnBenchClock::now() - start < std::chrono::duration<double>(kMinute)) {
        // Each cycle the apps come back as new processes (new instances).
        for (int i = 0; i < kPeers; ++i) player.announce(name(i), sockets[size_t(i)]->localPort(), instance + uint64_t(i), 10);
        busBenchRunFor(kCycle / 2);
        for (int i = 0; i < kPeers; ++i) sockets[size_t(i)]->send(shortGraph, net::SocketAddress::loopbackV4(to));
        for (int i = 0; i < kPeers; ++i) player.announce(name(i), sockets[size_t(i)]->localPort(), instance + uint64_t(i), 0);
        busBenchRunFor(kCycle / 2);
        for (auto& s : sockets)
            while (s->receive(sink, from) >= 0) {
            }
        instance += kPeers;
    }
    const double seconds = std::chrono::duration<double>(ChurnBenchClock::now() - start).count();
    const auto lines = log.lines();
    busBenchRunFor(30);
    const size_t quiet = log.lines().size() - lines.size();
    PVUTLogger::setDebugLevel(0);

    std::map<std::string, size_t> kinds;
    for (const auto& l : lines) ++kinds[churnBenchKind(l)];
    std::vector<std::pair<size_t, std::string>> top;
    for (const auto& [k, n] : kinds) top.emplace_back(n, k);
    std::sort(top.rbegin(), top.rend());
    std::printf("%s: %zu lines in %.1f s of churn (%.0f per minute), %zu in the 30 s after\n",
                developerMode ? "developer mode" : "default", lines.size(), seconds,
                double(lines.size()) * 60 / seconds, quiet);
    for (size_t i = 0; i < std::min<size_t>(top.size(), 12); ++i)
        std::printf("  %6zu  %s\n", top[i].first, top[i].second.c_str());
    state.counters["lines_per_minute"] = double(lines.size()) * 60 / seconds;
    state.counters["lines_quiet_30s"] = double(quiet);
}

void BM_LogUnderChurn(benchmark::State& state) {
    for (auto _ : state) churnBenchMinute(state, state.range(0) != 0);
}
BENCHMARK(BM_LogUnderChurn)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
