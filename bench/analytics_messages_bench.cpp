// Encoding and decoding an analytics upload the size the engine may build: a batch of 100
// bundles of 100 events of 25 parameters each (about 9 MB).
#include <benchmark/benchmark.h>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/messages/VZAPBEventParam.h"
#include "analytics/messages/VZAPBMeasurementBatch.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"

namespace {

// One list of 25 parameters is set on all 100 events, and one list of those events is set on all
// 100 bundles. The encoding therefore holds 100 × 100 × 25 = 250,000 parameter entries.
VZAPBMeasurementBatch analyticsMessagesBenchBatch() {
    NanoObjectArray params;
    for (int p = 0; p < 25; ++p) {
        auto param = std::make_shared<VZAPBEventParam>();
        NanoSetString(param.get(), VZAPBSlot::EventParam::kName, "parameter_" + std::to_string(p));
        // p % 3 chooses the value type. Of p = 0 to 24, 9 parameters get a string, 8 an integer
        // and 8 a double, so all three encodings are exercised.
        if (p % 3 == 0)
            NanoSetString(param.get(), VZAPBSlot::EventParam::kStringValue, "a string value of some length");
        else if (p % 3 == 1)
            NanoSetInt64(param.get(), VZAPBSlot::EventParam::kIntValue, 1700000000000 + p);
        else
            NanoSetDouble(param.get(), VZAPBSlot::EventParam::kDoubleValue, p * 1.25);
        params.emplace_back(param);
    }
    NanoObjectArray events;
    for (int e = 0; e < 100; ++e) {
        auto event = std::make_shared<VZAPBEvent>();
        NanoSetString(event.get(), VZAPBSlot::Event::kName, "event_" + std::to_string(e));
        // Event e gets a timestamp e milliseconds after a fixed base, so the 100 events in a
        // bundle differ by name and by time.
        NanoSetInt64(event.get(), VZAPBSlot::Event::kTimestampMillis, 1700000000000 + e);
        NanoSetArray(event.get(), VZAPBSlot::Event::kParams, params);
        events.emplace_back(event);
    }
    NanoObjectArray bundles;
    for (int b = 0; b < 100; ++b) {
        auto bundle = std::make_shared<VZAPBMeasurementBundle>();
        NanoSetInt32(bundle.get(), VZAPBSlot::MeasurementBundle::kProtocolVersion, 1);
        NanoSetString(bundle.get(), VZAPBSlot::MeasurementBundle::kAppId, "com.larkspan.app");
        NanoSetString(bundle.get(), VZAPBSlot::MeasurementBundle::kPlatform, "ios");
        // Each bundle gets its index b as its sequence index; otherwise the bundles are identical.
        NanoSetInt32(bundle.get(), VZAPBSlot::MeasurementBundle::kBundleSequenceIndex, b);
        NanoSetArray(bundle.get(), VZAPBSlot::MeasurementBundle::kEvents, events);
        bundles.emplace_back(bundle);
    }
    VZAPBMeasurementBatch batch;
    NanoSetArray(&batch, VZAPBSlot::MeasurementBatch::kBundles, bundles);
    return batch;
}

void BM_AnalyticsBatchEncode(benchmark::State& state) {
    VZAPBMeasurementBatch batch = analyticsMessagesBenchBatch();
    size_t bytes = 0;
    for (auto _ : state) {
        // The whole batch is encoded again in each iteration. bytes keeps the size of the last
        // encoding, or 0 if encoding returned nothing.
        auto encoded = batch.protoBuffer();
        bytes = encoded ? encoded->size() : 0;
        benchmark::DoNotOptimize(encoded);
    }
    // Throughput is the encoded size times the number of iterations.
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_AnalyticsBatchEncode)->Unit(benchmark::kMillisecond);

void BM_AnalyticsBatchDecode(benchmark::State& state) {
    // The batch is encoded once, outside the loop, so only decoding is timed.
    fnd::Data bytes = *analyticsMessagesBenchBatch().protoBuffer();
    for (auto _ : state) {
        auto batch = VZAPBMeasurementBatch::withBuffer(&bytes);
        benchmark::DoNotOptimize(batch);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AnalyticsBatchDecode)->Unit(benchmark::kMillisecond);

}  // namespace
