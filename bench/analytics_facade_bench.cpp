// The facade's caller-thread cost of logging an event: the name check, the screen read,
// the stamp on the timestamp queue and the queued hand-over, from one thread and from eight
// at once (throughput). The facade is started without a controller, so the hand-over ends
// on the serial queue and only the caller's side is measured.
#include <benchmark/benchmark.h>

#include <future>
#include <mutex>

#include "analytics/api/RUZAnalytics.h"
#include "analytics/api/VZAAnalytics.h"
#include "platform/dispatch/OperationQueue.h"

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

// A call queued behind a backlog of held calls (the facade's operation queue is one
// operation at a time, so a slow serial queue leaves calls waiting): its cost must not grow
// with the backlog.
void BM_AnalyticsFacadeQueueBehindBacklog(benchmark::State& state) {
    dispatch::OperationQueue queue("bench.backlog", 1);
    // The one slot is taken by a call that waits until the measurement ends.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    queue.addOperation([released] { released.wait(); });
    for (int64_t i = 0; i < state.range(0); ++i) queue.addOperation([] {});
    for (auto _ : state) queue.addOperation([] {});
    state.SetItemsProcessed(state.iterations());
    release.set_value();
    queue.waitUntilAllOperationsAreFinished();
}
BENCHMARK(BM_AnalyticsFacadeQueueBehindBacklog)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
