// The SDK's promises and gzip: a long chain, a wide `all`, and a 1 MB body each way.
#include <benchmark/benchmark.h>

#include <random>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "ruzoduve/promises/VDPPromise.h"
#include "ruzoduve/utilities/VDUGzip.h"

namespace {

// Promise work runs on a serial worker queue; the benchmark thread waits for the end.
void waitFor(const VDPPromise::Ptr& p, const dispatch::Queue& q) {
    // Either the fulfilment handler or the rejection handler signals, so this returns once p
    // settles either way. Both handlers run on q while the calling thread blocks.
    dispatch::Semaphore done(0);
    p->observe(
        q, [&](const VDPResolution&) { done.signal(); }, [&](const fnd::Error&) { done.signal(); });
    done.wait();
}

void BM_PromiseChain10000(benchmark::State& state) {
    auto q = dispatch::Queue::serial("bench");
    for (auto _ : state) {
        // The head stays pending until all 10,000 links are attached, so timing covers both
        // building the chain and running it.
        auto head = VDPPromise::pendingPromise();
        auto p = head;
        for (int i = 0; i < 10000; ++i)
            p = p->then(q, [](const VDPResolution& v) {
                return VDPResolution(fnd::Value(v.value().integerValue() + 1));
            });
        head->fulfill(fnd::Value(0));
        waitFor(p, q);
        if (p->value().value().integerValue() != 10000) state.SkipWithError("wrong sum");
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_PromiseChain10000)->Unit(benchmark::kMillisecond);

void BM_PromiseAll1000(benchmark::State& state) {
    auto q = dispatch::Queue::serial("bench");
    for (auto _ : state) {
        std::vector<VDPResolution> items;
        std::vector<VDPPromise::Ptr> pending;
        for (int i = 0; i < 1000; ++i) {
            // Every promise is still pending when all is built, so the combination waits on all
            // 1,000 before resolving.
            pending.push_back(VDPPromise::pendingPromise());
            items.emplace_back(pending.back());
        }
        auto all = VDPPromise::all(q, items);
        for (auto& p : pending) p->fulfill(fnd::Value(1));
        waitFor(all, q);
        // The resolved value is expected to be an array with one entry per input.
        if (all->value().array().size() != 1000) state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_PromiseAll1000)->Unit(benchmark::kMillisecond);

fnd::Data megabyte() {
    std::mt19937 rng(1);
    // 1 << 20 is 1,048,576 bytes, each one of the 16 letters 'a' through 'p' drawn from a fixed
    // seed.
    fnd::Data d(1 << 20);
    // Text-like: a small alphabet with runs, as JSON and protobuf bodies compress.
    for (auto& b : d) b = uint8_t('a' + rng() % 16);
    return d;
}

void BM_Gzip1MB(benchmark::State& state) {
    auto d = megabyte();
    for (auto _ : state) benchmark::DoNotOptimize(vdu_dataByGzippingData(d));
    state.SetBytesProcessed(state.iterations() * int64_t(d.size()));
}
BENCHMARK(BM_Gzip1MB)->Unit(benchmark::kMillisecond);

void BM_Inflate1MB(benchmark::State& state) {
    auto d = megabyte();
    // Compressed once before timing, so the loop measures only inflation.
    auto gz = *vdu_dataByGzippingData(d);
    for (auto _ : state) benchmark::DoNotOptimize(vdu_dataByInflatingGzippedData(gz));
    // Both directions count the uncompressed size, so their rates are comparable.
    state.SetBytesProcessed(state.iterations() * int64_t(d.size()));
}
BENCHMARK(BM_Inflate1MB)->Unit(benchmark::kMillisecond);

}  // namespace
