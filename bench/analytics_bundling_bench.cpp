// Bundling 10,000 stored raw events of one metadata record and one clock hour: bundles of
// up to 1,000 events (the 64 KiB size limit cuts them at about 850), each made in its own
// transaction (group read, aggregates, day
// counters, app metadata, gzip-compressed queue row, deletion of the consumed rows). The
// raw events are written once per iteration with the timer paused.
#include <benchmark/benchmark.h>

#include <string>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZABundleBuilder.h"
#include "analytics/engine/VZAPipelineSettings.h"
#include "bench/AnalyticsBenchDatabase.h"

namespace {

void BM_AnalyticsBundlingTenThousandRawEvents(benchmark::State& state) {
    AnalyticsBenchDatabase scratch("bundling");
    auto& db = scratch.db;
    VZABundleBuilder builder(*db, scratch.persisted, VZAPipelineSettings(VZARemoteConfig::defaultInstance()));
    const double hour = scratch.hour;
    VZAParameters parameters;
    parameters.set("level", VZAValue(int64_t(12)));
    parameters.set("character", VZAValue(std::string("violinist")));
    parameters.set("_et", VZAValue(int64_t(250)));
    int64_t bundles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scratch.storeRawEvents(10000, [&](int i) {
            return VZAEvent::make("app", true, i % 2 ? "level_up" : "practice", hour + i * 0.3, 0,
                                  parameters);
        });
        state.ResumeTiming();
        while (builder.bundleRawEvents()) ++bundles;
        state.PauseTiming();
        db->store()->deleteAllRecords("queue", nullptr);
        state.ResumeTiming();
    }
    state.counters["bundles"] = benchmark::Counter(double(bundles), benchmark::Counter::kAvgIterations);
    state.counters["events/s"] = benchmark::Counter(10000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AnalyticsBundlingTenThousandRawEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
