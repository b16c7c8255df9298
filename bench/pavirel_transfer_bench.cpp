// Transfers between two bus endpoints on 127.0.0.1 in one process: a 1 MB resource (host to
// loader) and a 1 MB state (state sender to receiver, every segment signed by a stand-in
// hub on the way), at the packet sizes of the same device (8192) and of the network
// (1492). Counters: duplicate segments that arrived, "can send" resumptions after a full
// socket buffer, segments. And the receiver's per-segment cost: 1,000 signed segments
// read and verified.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "pavirel/databus/testing/LoopbackPair.h"
#include "pavirel/resources/PVPeerResourceHost.h"
#include "pavirel/resources/PVPeerResourceLoader.h"
#include "pavirel/resources/PVPeerStateReceiver.h"
#include "pavirel/resources/PVPeerStateSender.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVSignedMessages.h"
#include "pavirel/util/PVSignatureValidator.h"
#include "pavirel/util/PVUTLogger.h"
#include "pavirel/util/testing/HubSigner.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

namespace {

// 2^20 = 1,048,576 bytes.
constexpr size_t kMegabyte = 1u << 20;

struct Wire {
    pvtest::LoopbackPair pair;
    std::shared_ptr<pvtest::MappableRegistry> senderRegistry;
    // With PV_BENCH_LOG set, both stderr and PVUTLogger go to full detail. Otherwise only faults
    // reach stderr, so logging stays out of the timings.
    static Wire make(int32_t packetSize) {
        fnd::setStderrLevel(getenv("PV_BENCH_LOG") ? fnd::LogLevel::Debug : fnd::LogLevel::Fault);
        if (getenv("PV_BENCH_LOG")) PVUTLogger::setDebugLevel(10);
        Wire w;
        w.pair = pvtest::LoopbackPair::make("Receiver", "Sender", "pv-transfer-bench");
        // Both directions are known peers.
        w.senderRegistry = pvtest::MappableRegistry::make(w.pair.sender);
        w.pair.sender->setRegistry(w.senderRegistry);
        // Registers the receiving endpoint's address as its peer, so datagrams coming back from
        // the receiver are matched to that peer.
        w.senderRegistry->mapAddress(w.pair.peer->address(), w.pair.peer);
        // Both directions use the benchmark's packet size (8192 or 1492), which sets how large
        // each segment can be.
        w.pair.peer->setMaxPacketSize(packetSize);
        w.pair.senderSeenByReceiver->setMaxPacketSize(packetSize);
        w.pair.senderSeenByReceiver->setType(DBPeerTypeLocal);
        w.pair.senderSeenByReceiver->setName("Sender");
        return w;
    }
};

// Counts segments of one type arriving at an endpoint, and repeats of the same position.
struct SegmentCounter : DBLocalEndpointReceiveDelegate {
    // The message type to count, compared against byte 2 of each datagram.
    uint8_t type;
    std::mutex mutex;
    // Keyed by (part index, segment index). Resource segments have no parts, so they all use part
    // 0.
    std::set<std::pair<uint32_t, uint32_t>> seen;
    size_t total = 0, duplicates = 0;
    explicit SegmentCounter(uint8_t t) : type(t) {}
    void endpoint(DBLocalEndpoint&, const uint8_t* b, uint64_t n, const std::shared_ptr<DBPeer>&) override {
        // Datagrams shorter than three bytes, of another type, or that fail to parse are not
        // counted.
        if (n < 3 || b[2] != type) return;
        std::pair<uint32_t, uint32_t> key;
        if (type == PVMessageTypeResourceSegment) {
            auto s = PVReadResourceSegment(PVBytes(b, size_t(n)));
            if (!s) return;
            key = {0, s->segmentIndex};
        } else {
            auto s = PVReadStateSegment(PVBytes(b, size_t(n)));
            if (!s) return;
            key = {s->partIndex, s->segmentIndex};
        }
        // The mutex guards seen and both totals. A duplicate is counted when the key is already in
        // the set.
        std::lock_guard lock(mutex);
        ++total;
        if (!seen.insert(key).second) ++duplicates;
    }
};

void BM_ResourceOverLoopback(benchmark::State& state) {
    const int32_t packet = int32_t(state.range(0));
    auto w = Wire::make(packet);
    auto host = PVPeerResourceHost::make(w.pair.sender);
    std::vector<uint8_t> bytes(kMegabyte);
    // Varies every byte. For example, i = 2048 gives 2048·131 + 1 = 268,289, which truncates to 1.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 11));
    const uint32_t id = host->addImageResource(std::make_shared<const std::vector<uint8_t>>(bytes));
    // Counts every can-send notification posted for the sending side's peer across all iterations.
    // The counter is atomic because the observer block updates it.
    std::atomic<size_t> resumes{0};
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kDBPeerCanSendNotification, w.pair.peer.get(), [&](const fnd::Notification&) { ++resumes; });
    size_t duplicates = 0, segments = 0;
    for (auto _ : state) {
        // A fresh counter and loader each iteration keep the seen sets separate. The per-iteration
        // sums are averaged later through kAvgIterations.
        auto counter = std::make_shared<SegmentCounter>(PVMessageTypeResourceSegment);
        w.pair.receiver->addReceiveDelegate(counter);
        auto loader = PVPeerResourceLoader::make(w.pair.senderSeenByReceiver, id, w.pair.receiver);
        size_t received = 0;
        bool done = false;
        loader->setDataBlock([&](const std::vector<uint8_t>& d) { received += d.size(); });
        loader->setCompletionBlock([&](const std::optional<fnd::Error>& e) {
            done = true;
            if (e) state.SkipWithError(e->description().c_str());
        });
        loader->start();
        // The run loop is bounded at 60 s, so a stalled transfer ends the wait instead of hanging
        // the benchmark.
        dispatch::RunLoop::main().runUntil([&] { return done; }, 60);
        // The byte count delivered to the data block must equal the whole resource; anything less
        // marks the run as failed.
        if (received != bytes.size()) state.SkipWithError("incomplete");
        duplicates += counter->duplicates;
        segments += counter->total;
        // Removing the counter before the next iteration adds its own keeps segments from being
        // counted twice.
        w.pair.receiver->removeReceiveDelegate(counter.get());
    }
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMegabyte));
    state.counters["segments"] = benchmark::Counter(double(segments), benchmark::Counter::kAvgIterations);
    state.counters["duplicates"] = benchmark::Counter(double(duplicates), benchmark::Counter::kAvgIterations);
    state.counters["canSend"] =
        benchmark::Counter(double(resumes.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ResourceOverLoopback)->Arg(8192)->Arg(1492)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stand-in hub on the receiving endpoint: signs each state segment as a push and hands
// it to the receiver; passes acknowledgements through.
struct SigningHub : DBLocalEndpointReceiveDelegate {
    // Null between transfers, so state segments arriving after a transfer has ended are dropped
    // rather than handed to a finished receiver.
    std::shared_ptr<PVPeerStateReceiver> receiver;
    DBLocalEndpoint* endpointObject = nullptr;
    void endpoint(DBLocalEndpoint& e, const uint8_t* b, uint64_t n,
                  const std::shared_ptr<DBPeer>& from) override {
        if (!receiver || n < 3 || b[2] != PVMessageTypeStateSegment) return;
        auto s = PVReadStateSegment(PVBytes(b, size_t(n)));
        if (!s) return;
        // Repacks the segment's fields unchanged as a push signed with the test hub's key, the
        // form the receiver validates.
        const auto push =
            PVWriteStatePush(s->isResource, s->partCount, s->partIndex, s->segmentCount, s->segmentIndex,
                             s->data, [](PVBytes c) { return pvtest::hubSign(c); });
        receiver->endpoint(e, push.data(), push.size(), from);
    }
};

void BM_StateOverLoopback(benchmark::State& state) {
    const int32_t packet = int32_t(state.range(0));
    auto w = Wire::make(packet);
    const auto tmp = std::filesystem::temp_directory_path() / ("pv-state-bench-" + std::to_string(getpid()));
    // Points the file manager at a per-process temporary directory. It is reset to an empty root
    // and the directory is removed after the runs.
    fnd::FileManager::setSandboxRoot(tmp.string());
    fnd::Dictionary dict;
    std::vector<uint8_t> big(kMegabyte);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 17 + (i >> 10));
    dict.set("song", fnd::Value(fnd::Data(big)));
    dict.set("tempo", fnd::Value(int64_t(120)));
    // Built from the hub's public key, so pushes signed by hubSign pass validation.
    auto validator = std::make_shared<PVSignatureValidator>(pvtest::hubPublicKeyDer());
    auto hub = std::make_shared<SigningHub>();
    // The hub stays on the receiving endpoint for every iteration; only its receiver is swapped
    // each time.
    w.pair.receiver->addReceiveDelegate(hub);
    size_t duplicates = 0, segments = 0, failed = 0;
    for (auto _ : state) {
        auto counter = std::make_shared<SegmentCounter>(PVMessageTypeStateSegment);
        w.pair.receiver->addReceiveDelegate(counter);
        // The receiver answers through its peer; it hears only what the hub hands it.
        auto receiver = PVPeerStateReceiver::make(w.pair.senderSeenByReceiver, nullptr, validator);
        bool done = false;
        receiver->setCompletionBlock([&](std::optional<fnd::Dictionary> d, std::optional<fnd::Error> e) {
            done = true;
            // A receiver gives up after three silences in all: under heavy load on loopback
            // some transfers end that way; they are counted, not hidden.
            if (e || !d || !d->find("song") || d->find("song")->data().size() != kMegabyte) ++failed;
        });
        // A new sender per iteration starts the same dictionary from its first segment.
        auto sender = PVPeerStateSender::make(w.pair.peer, dict, w.pair.sender);
        // The first segment starts the receiver, as the controller does.
        auto first = sender->nextMessage();
        sender->didSendMessage();
        // The first message is read back as a segment and turned into a signed push, just as the
        // hub does for later segments.
        auto s = PVReadStateSegment(*first);
        const auto push =
            PVWriteStatePush(s->isResource, s->partCount, s->partIndex, s->segmentCount, s->segmentIndex,
                             s->data, [](PVBytes c) { return pvtest::hubSign(c); });
        // The hub is given this receiver before the load starts, so the segments that follow reach
        // it.
        hub->receiver = receiver;
        receiver->startLoadWithFirstPacket(push.data(), push.size());
        sender->start();
        dispatch::RunLoop::main().runUntil([&] { return done; }, 60);
        // Cancelling the sender and clearing the hub's receiver keeps a finished transfer from
        // feeding the next iteration.
        sender->cancel();
        hub->receiver.reset();
        duplicates += counter->duplicates;
        segments += counter->total;
        w.pair.receiver->removeReceiveDelegate(counter.get());
    }
    fnd::FileManager::setSandboxRoot("");
    std::filesystem::remove_all(tmp);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMegabyte));
    state.counters["segments"] = benchmark::Counter(double(segments), benchmark::Counter::kAvgIterations);
    state.counters["duplicates"] = benchmark::Counter(double(duplicates), benchmark::Counter::kAvgIterations);
    state.counters["failed"] = benchmark::Counter(double(failed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StateOverLoopback)->Arg(8192)->Arg(1492)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 1,000 signed pushes are built once, outside the timed loop. Each carries 1,473 bytes filled
// with the low byte of its index, as part 1 of 2 with 1,000 segments.
void BM_VerifyThousandSegments(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> pushes;
    for (uint32_t i = 0; i < 1000; ++i) {
        std::vector<uint8_t> data(1473, uint8_t(i));
        pushes.push_back(
            PVWriteStatePush(true, 2, 1, 1000, i, data, [](PVBytes c) { return pvtest::hubSign(c); }));
    }
    PVSignatureValidator validator(pvtest::hubPublicKeyDer());
    for (auto _ : state) {
        size_t valid = 0;
        for (const auto& p : pushes) {
            // A push counts as valid only if it parses and its signature matches its signed
            // content; the bool adds 0 or 1.
            auto read = PVReadStatePush(p);
            valid += read && validator.validateSignature(read->signature, read->signedContent.bytes());
        }
        // Any invalid push among the thousand marks the run as failed.
        if (valid != pushes.size()) state.SkipWithError("a segment failed");
    }
    // Items are segments: 1,000 per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_VerifyThousandSegments)->Unit(benchmark::kMillisecond);

}  // namespace
