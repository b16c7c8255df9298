// Bundling 10,000 stored raw events of one metadata record and one clock hour: bundles of
// up to 1,000 events (the 64 KiB size limit cuts them at about 850), each made in its own
// transaction (group read, aggregates, day
// counters, app metadata, gzip-compressed queue row, deletion of the consumed rows). The
// raw events are written once per iteration with the timer paused.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZABundleBuilder.h"
#include "analytics/engine/VZAPipelineSettings.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/FileManager.h"

namespace {

void BM_AnalyticsBundlingTenThousandRawEvents(benchmark::State& state) {
    char templ[] = "/tmp/vza-bundling-bench-XXXXXX";
    if (!::mkdtemp(templ)) std::abort();
    const std::string dir = templ;
    fnd::FileManager::setSandboxRoot(dir);
    auto persisted = VZAPersistedConfig::create("com.vodade.zav.measurement.bundling-bench");
    auto db = VZADatabase::createAtPath(dir + "/m.sql", persisted, nullptr);
    if (!db) std::abort();
    VZABundleBuilder builder(*db, persisted, VZAPipelineSettings(VZARemoteConfig::defaultInstance()));

    VZAPBMeasurementBundle metadata;
    NanoSetString(&metadata, VZAPBSlot::MeasurementBundle::kAppId, fnd::Value(std::string("1:1:ios:bench")));
    const int64_t fingerprint = VZA64LSBMD5(*metadata.protoBuffer());
    // A whole hour well in the past, so every event of an iteration shares it.
    const double hour = std::floor(VZADatabase::now() / 3600.0) * 3600.0 - 7200.0;
    VZAParameters parameters;
    parameters.set("level", VZAValue(int64_t(12)));
    parameters.set("character", VZAValue(std::string("violinist")));
    parameters.set("_et", VZAValue(int64_t(250)));
    int64_t bundles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db->performTransaction([&] {
            db->insertIfNotExistsRawEventMetadata(metadata, nullptr);
            for (int i = 0; i < 10000; ++i) {
                auto event = VZAEvent::make("app", true, i % 2 ? "level_up" : "practice", hour + i * 0.3, 0,
                                            parameters);
                if (!event || !db->insertRawEvent(*event, fingerprint, false, nullptr)) return false;
            }
            return true;
        });
        state.ResumeTiming();
        while (builder.bundleRawEvents()) ++bundles;
        state.PauseTiming();
        db->store()->deleteAllRecords("queue", nullptr);
        state.ResumeTiming();
    }
    state.counters["bundles"] = benchmark::Counter(double(bundles), benchmark::Counter::kAvgIterations);
    state.counters["events/s"] = benchmark::Counter(10000.0, benchmark::Counter::kIsIterationInvariantRate);
    db.reset();
    fnd::FileManager::setSandboxRoot("");
    (void)fnd::FileManager::defaultManager().removeItem(dir);
}
BENCHMARK(BM_AnalyticsBundlingTenThousandRawEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
