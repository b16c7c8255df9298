// The SDK logger's admission test and the thread-safe dictionary under load.
//
//   build/bench/ruzoduve_bench
//
// FilteredLogCall: 10^6 debug-level calls at the default level (not admitted: neither
// formatted nor queued) per iteration. DictionaryReads/threads:4: reads of one
// VDUMutableDictionary from four threads at once (each read is a sync onto its queue).

#include <benchmark/benchmark.h>

#include "ruzoduve/utilities/VDULogger.h"
#include "ruzoduve/utilities/VDUMutableDictionary.h"

namespace {

void FilteredLogCall(benchmark::State& state) {
    VDULoggerResetForTesting();
    for (auto _ : state) {
        for (int i = 0; i < 1'000'000; ++i)
            VDULogDebug("[Bench]", false, "I-BEN000001", "value %d of %@", i, "text");
    }
    state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(FilteredLogCall)->Unit(benchmark::kMillisecond);

VDUMutableDictionary<>& sharedDictionary() {
    static auto* d = [] {
        auto* made = new VDUMutableDictionary<>;
        for (int i = 0; i < 64; ++i) made->setObject(fnd::Value(i), "key" + std::to_string(i));
        return made;
    }();
    return *d;
}

void DictionaryReads(benchmark::State& state) {
    auto& d = sharedDictionary();
    int i = 0;
    for (auto _ : state) {
        auto v = d.objectForKey("key" + std::to_string(i++ & 63));
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DictionaryReads)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
