// The bus endpoint of a whole controller under a hostile peer, in real time: its sockets on
// loopback, its discovery registry on an in-memory discovery network.
//   1. Burst: 3,000 apps that never answer are announced twice, 4 s apart, then say goodbye;
//      after the discovery grace (4 s) and one more second, the process's CPU use and the
//      datagrams still sent to five of them (which listen) are measured over 3 s.
//   2. Flood: one registered peer sends 100,000 message-dictionary datagrams as fast as it
//      can while another pings every 5 ms (during the flood and 0.5 s after it); reported:
//      the datagrams the endpoint handed to its receivers per second, the slowest ping
//      reply, and how many pings were answered (the rest were lost, by the kernel or the app).
//   3. Requests from many ports: 500 apps announced on sockets of their own send 150,000
//      12-byte requests for a 3,310-byte resource in 10 s, spread over their ports;
//      reported: the bytes that came back to them (during the flood and 2 s after) against
//      the bytes sent, and the process's CPU use.
// Run: build/bench/pavirel_controller_flood_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/BusBenchPlayer.h"
#include "pavirel/controller/PVControllerServices.h"
#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/types/PVMessages.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/net/UdpSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Counts what the endpoint hands to its receivers.
struct FloodBenchCounter : DBLocalEndpointReceiveDelegate {
    std::atomic<uint64_t> delivered{0};
    void endpoint(DBLocalEndpoint&, const uint8_t*, uint64_t, const std::shared_ptr<DBPeer>&) override {
        delivered.fetch_add(1, std::memory_order_relaxed);
    }
};

// The flood's player: the bus benchmarks' whole controller, its made-up apps tagged
// "fake", every datagram its endpoint hands on counted.
struct FloodBenchPlayer : BusBenchPlayer {
    std::shared_ptr<FloodBenchCounter> counter;
    explicit FloodBenchPlayer(std::shared_ptr<FloodBenchCounter> c = std::make_shared<FloodBenchCounter>())
        : BusBenchPlayer("flood-bench", "fake", c), counter(std::move(c)) {}
    std::unique_ptr<net::UdpSocket> registeredSocket(const std::string& name, uint64_t instance) {
        auto s = net::UdpSocket::open(net::Family::V4);
        s->bindWildcard(0);
        announce(name + " (bench)", s->localPort(), instance);
        return s;
    }
};

size_t drain(net::UdpSocket& s) {
    Bytes buffer(65536);
    net::SocketAddress from;
    size_t n = 0;
    while (s.receive(buffer, from) >= 0) ++n;
    return n;
}

void BM_EndpointUnderFlood(benchmark::State& state) {
    for (auto _ : state) {
        FloodBenchPlayer player;
        const uint16_t to = uint16_t(player.endpoint->socketPort());

        // 1. The burst, then the goodbyes.
        std::vector<std::unique_ptr<net::UdpSocket>> witnesses;
        for (int i = 0; i < 5; ++i) witnesses.push_back(player.registeredSocket("w" + std::to_string(i), 10 + i));
        constexpr int kBurst = 3000;
        auto name = [](int i) {
            char n[32];
            std::snprintf(n, sizeof n, "f%05d (f)", i);
            return std::string(n);
        };
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < kBurst; ++i) player.announce(name(i), uint16_t(20000 + i), 1000 + uint64_t(i));
            busBenchRunFor(4);
        }
        for (int i = 0; i < kBurst; ++i) player.announce(name(i), uint16_t(20000 + i), 1000 + uint64_t(i), 0);
        for (int i = 0; i < 5; ++i)
            player.announce("w" + std::to_string(i) + " (bench)", witnesses[size_t(i)]->localPort(), 10 + uint64_t(i), 0);
        busBenchRunFor(5);
        for (auto& w : witnesses) drain(*w);
        const double cpu0 = cpuSeconds();
        busBenchRunFor(3);
        const double idleCPU = (cpuSeconds() - cpu0) / 3;
        size_t toDeparted = 0;
        for (auto& w : witnesses) toDeparted += drain(*w);

        // 2. The flood, with a ping every 5 ms from another peer.
        auto flooder = player.registeredSocket("flood", 2);
        auto prober = player.registeredSocket("probe", 3);
        busBenchRunFor(2);
        const Bytes dictionary = {3, 3, 37, 0xf0, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0x3a, 0, 0, 0};
        std::atomic<bool> flooding{true};
        const uint64_t before = player.counter->delivered.load();
        const auto start = Clock::now();
        std::thread floodThread([&] {
            for (int i = 0; i < 100000; ++i)
                while (flooder->send(dictionary, net::SocketAddress::loopbackV4(to)).status == net::SendStatus::NoSpace) {
                }
            flooding = false;
        });
        // Pings every 5 ms, stamped with their number; replies echo the stamp.
        constexpr size_t kMaxPings = 4096;
        std::vector<Clock::time_point> sentAt(kMaxPings);
        std::vector<double> rtt(kMaxPings, -1);
        std::atomic<size_t> pings{0};
        std::atomic<bool> pinging{true};
        std::thread pingThread([&] {
            while (pinging.load() && pings.load() < kMaxPings) {
                const size_t i = pings.load();
                sentAt[i] = Clock::now();
                prober->send(PVWritePing(i), net::SocketAddress::loopbackV4(to));
                pings.store(i + 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::thread replyThread([&] {
            Bytes buffer(256);
            net::SocketAddress from;
            while (pinging.load()) {
                const long n = prober->receive(buffer, from);
                if (n < 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                auto reply = PVReadPingReply(PVBytes(buffer.data(), size_t(n)));
                if (reply && reply->pingTime < pings.load())
                    rtt[reply->pingTime] = std::chrono::duration<double>(Clock::now() - sentAt[reply->pingTime]).count();
            }
        });
        while (flooding.load()) dispatch::RunLoop::main().runOnce(0.002);
        const double floodSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        busBenchRunFor(0.5);
        pinging = false;
        pingThread.join();
        replyThread.join();
        floodThread.join();
        double worstPing = 0;
        size_t answered = 0;
        for (size_t i = 0; i < pings.load(); ++i)
            if (rtt[i] >= 0) {
                ++answered;
                worstPing = std::max(worstPing, rtt[i]);
            }
        const uint64_t handled = player.counter->delivered.load() - before;
        state.counters["burst_idle_cpu_pct"] = 100 * idleCPU;
        state.counters["burst_datagrams_to_departed_per_s"] = double(toDeparted) / 3;
        state.counters["flood_s"] = floodSeconds;
        state.counters["flood_handled_per_s"] = double(handled) / (floodSeconds + 0.5);
        state.counters["flood_worst_ping_ms"] = 1000 * worstPing;
        state.counters["flood_pings"] = double(pings.load());
        state.counters["flood_pings_answered"] = double(answered);
    }
}
BENCHMARK(BM_EndpointUnderFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ResourceRequestsFromManyPorts(benchmark::State& state) {
    for (auto _ : state) {
        FloodBenchPlayer player;
        const uint16_t to = uint16_t(player.endpoint->socketPort());
        Bytes resource(3310);
        for (size_t i = 0; i < resource.size(); ++i) resource[i] = uint8_t(i * 13);
        const uint32_t id =
            player.controller->resources().resourceHost()->addImageResource(std::make_shared<const Bytes>(resource));
        constexpr int kPorts = 500;
        constexpr int kRequests = 150000;
        constexpr double kSeconds = 10;
        std::vector<std::unique_ptr<net::UdpSocket>> ports;
        for (int i = 0; i < kPorts; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "r%03d", i);
            ports.push_back(player.registeredSocket(name, 100 + uint64_t(i)));
        }
        busBenchRunFor(3);
        std::atomic<uint64_t> back{0};
        std::atomic<bool> receiving{true}, sending{true};
        std::thread receiver([&] {
            Bytes buffer(65536);
            net::SocketAddress from;
            while (receiving.load()) {
                bool any = false;
                for (auto& p : ports)
                    for (long n; (n = p->receive(buffer, from)) >= 0; any = true) back.fetch_add(uint64_t(n));
                if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const Bytes request = PVWriteResourceRequest(id, 0);
        const double cpu0 = cpuSeconds();
        const auto start = Clock::now();
        std::thread sender([&] {
            for (int i = 0; i < kRequests; ++i) {
                ports[size_t(i % kPorts)]->send(request, net::SocketAddress::loopbackV4(to));
                // Spread evenly over the ten seconds.
                const auto due = start + std::chrono::duration<double>(kSeconds * (i + 1) / kRequests);
                if (i % 100 == 99) std::this_thread::sleep_until(due);
            }
            sending = false;
        });
        while (sending.load()) dispatch::RunLoop::main().runOnce(0.002);
        busBenchRunFor(2);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = (cpuSeconds() - cpu0) / seconds;
        receiving = false;
        sender.join();
        receiver.join();
        const double sent = double(kRequests) * double(request.size());
        state.counters["requests_bytes"] = sent;
        state.counters["answer_bytes"] = double(back.load());
        state.counters["answer_per_request_byte"] = double(back.load()) / sent;
        state.counters["cpu_pct"] = 100 * cpu;
    }
}
BENCHMARK(BM_ResourceRequestsFromManyPorts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
