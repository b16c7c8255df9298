// Audience evaluation while bundling: 1,000 stored raw events bundled (the 64 KiB limit
// cuts them into a few bundles) against 50 audiences of 10 event filters each, half of them
// regular-expression string filters and half numeric ranges, some dynamic or sequence
// filters (argument 1: also sequence filters, whose times grow through the bundle), with
// results saved per event and bundle results read at the end. The raw events
// are written and the results cleared with the timer paused.
#include <benchmark/benchmark.h>

#include <string>

#include "analytics/audiences/VZAAudience.h"
#include "analytics/audiences/VZAAudienceTestSupport.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZABundleBuilder.h"
#include "analytics/engine/VZAPipelineSettings.h"
#include "analytics/messages/NanoAccessors.h"
#include "bench/AnalyticsBenchDatabase.h"

namespace {

using namespace vza_audience_test;

void AudiencesBenchStoreFilters(VZADatabase& db, bool withSequences) {
    std::vector<VZAEventFilter> filters;
    for (int audienceID = 1; audienceID <= 50; ++audienceID) {
        for (int filterID = 0; filterID < 10; ++filterID) {
            const std::string eventName = filterID % 2 ? "level_up" : "practice";
            VZAPBFilter parameter;
            if (filterID < 5) {
                auto string =
                    stringFilter(1, "^(vio|cel)l[a-z]*(ist|o)+$|^p(i|a)an(o|ist)" + std::to_string(filterID));
                parameter = filter(nullptr, &string, std::string("character"));
            } else {
                auto number = numberFilter(4, std::nullopt, std::to_string(audienceID % 20),
                                           std::to_string(40 + filterID));
                parameter = filter(&number, nullptr, std::string("level"));
            }
            auto message = eventFilter(filterID, eventName, {parameter});
            const bool dynamic = (filterID + audienceID) % 5 == 0;
            const bool sequence = withSequences && (filterID + audienceID) % 7 == 0;
            if (dynamic) NanoSetBool(&message, VZAPBSlot::EventFilter::kDynamic, true);
            if (sequence) NanoSetBool(&message, VZAPBSlot::EventFilter::kSequence, true);
            filters.emplace_back(audienceID, filterID, eventName, *message.protoBuffer(), false, dynamic,
                                 sequence);
        }
    }
    if (!db.audiences().updateEventFilters(filters, nullptr)) std::abort();
}

void BM_AnalyticsAudiencesThousandEventBundle(benchmark::State& state) {
    AnalyticsBenchDatabase scratch("audiences");
    auto& db = scratch.db;
    AudiencesBenchStoreFilters(*db, state.range(0) != 0);
    auto audience = VZAAudience::create(db.get());
    VZABundleHooks hooks;
    audience->installBundleHooks(hooks);
    VZABundleBuilder builder(*db, scratch.persisted, VZAPipelineSettings(VZARemoteConfig::defaultInstance()),
                             hooks);

    const double hour = scratch.hour;
    const char* characters[] = {"violinist", "cellist", "pianist", "drummer", "viola"};
    int64_t bundles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scratch.storeRawEvents(1000, [&](int i) {
            VZAParameters parameters;
            parameters.set("level", VZAValue(int64_t(i % 60)));
            parameters.set("character", VZAValue(std::string(characters[i % 5])));
            return VZAEvent::make("app", true, i % 2 ? "level_up" : "practice", hour + i * 1.5, 0,
                                  parameters);
        });
        state.ResumeTiming();
        while (builder.bundleRawEvents()) ++bundles;
        state.PauseTiming();
        db->store()->deleteAllRecords("queue", nullptr);
        db->store()->deleteAllRecords("audience_filter_values", nullptr);
        state.ResumeTiming();
    }
    state.counters["bundles"] = benchmark::Counter(double(bundles), benchmark::Counter::kAvgIterations);
    state.counters["events/s"] = benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AnalyticsAudiencesThousandEventBundle)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
