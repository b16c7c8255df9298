// The measurement controller's event path: from the public entry on the caller's thread
// through the worker queue's gates and the write transaction to the committed raw event,
// with an empty database and beside 100,000 stored raw events (the stored-events cap is
// checked by row ID on every write). Reports events per second and the p99 latency from
// entry to commit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/FileManager.h"

namespace {

// Shared between the event listener, which runs on the engine's side, and the benchmark thread.
// committed counts the listener calls, and last holds the time of the latest one. Both are read
// and written only under mutex.
struct AnalyticsMeasurementBenchWaiter {
    std::mutex mutex;
    std::condition_variable changed;
    int64_t committed = 0;
    std::chrono::steady_clock::time_point last;
};

void BM_AnalyticsMeasurementEntryToCommit(benchmark::State& state) {
    char templ[] = "/tmp/vza-measurement-bench-XXXXXX";
    if (!::mkdtemp(templ)) std::abort();
    const std::string root = templ;
    // The sandbox root points at the temporary directory for the whole run and is reset to empty
    // at the end.
    fnd::FileManager::setSandboxRoot(root);
    auto persisted = VZAPersistedConfig::create("com.vodade.zav.measurement");
    auto waiter = std::make_shared<AnalyticsMeasurementBenchWaiter>();

    VZAMeasurement::Collaborators c;
    c.persistedConfig = persisted;
    c.scheduler = std::make_shared<VZAScheduler>("com.vodade.ruro.worker");
    c.appID = "1:123:ios:abc";
    c.identityProvider = [persisted] { return VZAIdentity::create(persisted); };
    // Runs once for each event the engine reports. Its time stamp counts as the commit time, and
    // notify_all wakes the benchmark thread waiting on committed.
    c.eventListenerNotifier = [waiter](const VZAEvent&) {
        std::lock_guard lock(waiter->mutex);
        ++waiter->committed;
        waiter->last = std::chrono::steady_clock::now();
        waiter->changed.notify_all();
    };
    auto measurement = VZAMeasurement::create(c);
    const int64_t stored = state.range(0);
    // The prefill runs synchronously on the worker queue, so the stored rows are in place before
    // timing starts. The database is also used from that queue.
    c.scheduler->dispatchSyncOnWorkerQueue("bench", [&] {
        if (!measurement->database()) std::abort();
        measurement->database()->store()->executeSQL(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(stored) +
                ") INSERT INTO raw_events SELECT 'e' || i, 1700000000.0 - i * 0.01, 1, randomblob(60), 0 "
                "FROM n",
            nullptr);
    });
    // base starts at the number of listener calls already made during setup, so each iteration
    // waits only for its own event.
    int64_t base = 0;
    {
        std::lock_guard lock(waiter->mutex);
        base = waiter->committed;
    }

    std::vector<double> latencies;
    latencies.reserve(100000);
    VZAParameters parameters{{"tempo", VZAValue(int64_t(92))}, {"song", VZAValue("Etude")}};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        measurement->logEventWithOrigin("app", true, "song_loaded", parameters,
                                        dispatch::Clock::date().unixSeconds(), true, false, false, nullptr,
                                        std::nullopt);
        std::unique_lock lock(waiter->mutex);
        ++base;
        // Waiting until committed reaches base, one more than before, keeps one event in flight at
        // a time. Each sample then covers the whole path with no queueing behind earlier events.
        waiter->changed.wait(lock, [&] { return waiter->committed >= base; });
        // The latency runs to the listener's time stamp, not to when this thread wakes, and is
        // recorded in microseconds.
        latencies.push_back(std::chrono::duration<double, std::micro>(waiter->last - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // The p99 index is size × 99 / 100 in integer arithmetic. For example, 1,000 samples give
        // index 990 of the sorted latencies.
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        state.counters["p50_us"] = latencies[latencies.size() / 2];
    }
    // The controller is released before its monitor data is cleared and the sandbox directory is
    // removed.
    measurement.reset();
    VZAMeasurement::monitor()->clearMonitoringData();
    fnd::FileManager::setSandboxRoot("");
    (void)fnd::FileManager::defaultManager().removeItem(root);
}
BENCHMARK(BM_AnalyticsMeasurementEntryToCommit)
    ->Arg(0)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
