// The facade's caller-thread cost of logging an event: the name check, the screen read,
// the stamp on the timestamp queue and the queued hand-over, from one thread and from eight
// at once (throughput). The facade is started without a controller, so the hand-over ends
// on the serial queue and only the caller's side is measured.
#include <benchmark/benchmark.h>

#include <mutex>

#include "analytics/api/RUZAnalytics.h"
#include "analytics/api/VZAAnalytics.h"

namespace {

void AnalyticsFacadeBenchStart() {
    static std::once_flag once;
    std::call_once(once, [] {
        RUZAnalytics::load();
        VZAAnalytics::startWithAppID("", "za", {});
    });
}

void BM_AnalyticsFacadeLogEvent(benchmark::State& state) {
    AnalyticsFacadeBenchStart();
    const VZAParameters parameters{{"tempo", VZAValue(int64_t(92))}, {"song", VZAValue("Nocturne")}};
    for (auto _ : state) VZAAnalytics::logEventWithName("tempo_changed", parameters);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnalyticsFacadeLogEvent)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
