// What an analytics log call costs the caller's thread when the console level drops it
// (a debug message, level 7, at the default console level).
#include <benchmark/benchmark.h>

#include "analytics/engine/VZAMonitor.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

void analyticsMonitorBenchDroppedDebug(benchmark::State& state) {
    VDUSetLoggerLevel(VDULoggerLevelNotice);
    auto monitor = VZAMonitor::create(80000);
    for (auto _ : state) monitor->logWithLevel(7, 23001, "Dropped debug message with a context", int64_t(42));
    benchmark::ClobberMemory();
}
BENCHMARK(analyticsMonitorBenchDroppedDebug);

void analyticsMonitorBenchDroppedDebugNoContext(benchmark::State& state) {
    VDUSetLoggerLevel(VDULoggerLevelNotice);
    auto monitor = VZAMonitor::create(80000);
    for (auto _ : state) monitor->logWithLevel(7, 23001, "Dropped debug message");
}
BENCHMARK(analyticsMonitorBenchDroppedDebugNoContext);

}  // namespace

BENCHMARK_MAIN();
