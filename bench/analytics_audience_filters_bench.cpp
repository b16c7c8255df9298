// The audience filter predicates against a bundle's worth of events: 1,000 events, each
// tested against 50 audiences of 10 filters, one case regular-expression heavy and one
// numeric. Each filter is decoded from its stored bytes, as the evaluation reads it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analytics/audiences/VZAAudienceFilterEvaluation.h"
#include "analytics/audiences/VZAAudienceTestSupport.h"
#include "analytics/engine/VZAMeasurement.h"

namespace {

using namespace vza_audience_test;

// Builds 500 encoded event filters, 10 for each of 50 audiences. The 10 differ only by the index
// f, so every audience repeats the same set. Each pairs one parameter filter with a count filter
// made from numberFilter(2, "3") and named for "level_up", and is stored in its encoded form.
std::vector<fnd::Data> audienceBenchFilters(bool regexHeavy) {
    std::vector<fnd::Data> out;
    for (int audience = 0; audience < 50; ++audience) {
        for (int f = 0; f < 10; ++f) {
            std::vector<VZAPBFilter> parameters;
            if (regexHeavy) {
                // The pattern ends in the filter index and an optional run of digits. For example,
                // f = 3 gives ^(song|track)_[a-z]+_3(\d+)?$, which the event name
                // "song_practice_3" satisfies and the other nine indexes do not.
                auto s = stringFilter(1, "^(song|track)_[a-z]+_" + std::to_string(f) + "(\\d+)?$");
                parameters.push_back(filter(nullptr, &s, "item_name"));
            } else {
                // The bounds grow with f. For example, f = 2 gives "2" and "25.5". The event
                // values i % 97 + 0.25 run from 0.25 to 96.25, so each range catches only part of
                // them.
                auto n = numberFilter(4, {}, std::to_string(f), std::to_string(f * 10 + 5) + ".5");
                parameters.push_back(filter(&n, nullptr, "value"));
            }
            auto count = numberFilter(2, "3");
            out.push_back(*eventFilter(f, "level_up", parameters, &count).protoBuffer());
        }
    }
    return out;
}

void audienceBenchRun(benchmark::State& state, bool regexHeavy) {
    VZAMeasurement::monitor()->setLogLevel(0);
    auto filters = audienceBenchFilters(regexHeavy);
    auto aggregates = *VZAEventAggregates::make("level_up", 12, 1, 4, 0);
    std::vector<VZAParameters> events;
    // The events cycle item_name through 10 names and value through 97 values, so the string and
    // numeric cases each see a mix of outcomes.
    for (int i = 0; i < 1000; ++i)
        events.push_back(VZAParameters{{"item_name", VZAValue("song_practice_" + std::to_string(i % 10))},
                                       {"value", VZAValue(double(i % 97) + 0.25)}});
    size_t matched = 0;
    for (auto _ : state) {
        for (const auto& event : events) {
            for (const auto& bytes : filters) {
                // The filter is decoded anew for each of the 500,000 evaluations in an iteration,
                // so decoding counts in the measured rate.
                auto filter = VZAPBEventFilter::withBuffer(&bytes);
                if (VZAEvaluateEventFilter(filter.get(), "level_up", event, &aggregates) == true) ++matched;
            }
        }
    }
    // Keeps the match count, and so the evaluations, from being discarded as unused.
    benchmark::DoNotOptimize(matched);
    // 1,000 events times 500 filters gives 500,000 evaluations per iteration; kIsRate divides the
    // total by elapsed time.
    state.counters["evaluations/s"] =
        benchmark::Counter(double(state.iterations()) * 1000 * 500, benchmark::Counter::kIsRate);
}

void BM_AudienceFiltersRegexHeavy(benchmark::State& state) {
    audienceBenchRun(state, true);
}
void BM_AudienceFiltersNumeric(benchmark::State& state) {
    audienceBenchRun(state, false);
}

BENCHMARK(BM_AudienceFiltersRegexHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudienceFiltersNumeric)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
