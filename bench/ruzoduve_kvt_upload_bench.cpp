// The telemetry upload's request body: a 5 MB batch encoded as a batched log request and
// gzipped, as one 5 MB payload (a crash report) and as 5,000 events of 1 KB. The process's
// peak resident size is reported with each (counter peak_rss_mb).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>

#include "ruzoduve/data_transport/kvt/ZVRKVTCompressionHelper.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTProtoSupport.h"
#include "ruzoduve/data_transport/testing/StorageTesting.h"

namespace {

// Bytes that compress like a text report: words from a small vocabulary.
fnd::Data reportLikeBytes(size_t size, uint32_t seed) {
    // Twelve entries; the `% 12` below must change if this list does.
    static const char* words[] = {"thread ",    "0x00007f8b1c35f8a7 ",
                                  "in ",        "frame ",
                                  "libsystem ", "crashed ",
                                  "signal ",    "SIGABRT ",
                                  "\n",         "at ",
                                  "offset ",    "image "};
    // A fixed seed gives identical bytes on every run, so the encoded and gzipped sizes are
    // comparable between runs.
    std::mt19937 random(seed);
    fnd::Data out;
    out.reserve(size);
    while (out.size() < size) {
        const char* w = words[random() % 12];
        // Stops mid-word once size is reached, so the result is exactly size bytes: for example,
        // size 5 with "thread " drawn first gives "threa".
        for (; *w && out.size() < size; ++w) out.push_back(uint8_t(*w));
    }
    return out;
}

// Mapping IDs alternate by index parity, so 5,000 events split 2,500 and 2,500, while a one-event
// batch uses only the even-index string. Seeding with i gives each event different bytes.
ZVRCOREventSet batchOf(size_t events, size_t bytesEach) {
    ZVRCOREventSet set;
    for (size_t i = 0; i < events; ++i) {
        auto e = ZVRCOREvent::make(i % 2 ? "1206" : "137", 1002);
        e->setDataObject(std::make_shared<rztest::Bytes>(reportLikeBytes(bytesEach, uint32_t(i))));
        e->setClockSnapshot(ZVRCORClock::snapshot());
        set.insert(e);
    }
    return set;
}

// Treats ru_maxrss as kilobytes, as Linux reports it. It is the process's high-water mark, so it
// never falls between benchmarks and includes the static batches and earlier runs.
double peakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void encodeAndGzip(benchmark::State& state, const ZVRCOREventSet& batch) {
    size_t encoded = 0, gzipped = 0;
    for (auto _ : state) {
        // Grouping, request construction, encoding and gzip all run inside the timed loop for the
        // whole batch.
        auto request = ZVRKVTConstructBatchedLogRequest(ZVRKVTGroupEventsByMappingID(batch));
        auto bytes = ZVRKVTEncodeBatchedLogRequest(request);
        // An encoding failure ends the benchmark with an error and reports no counters.
        if (!bytes) {
            state.SkipWithError("encoding failed");
            return;
        }
        auto gz = ZVRKVTCompressionHelper::gzippedData(*bytes);
        encoded = bytes->size();
        // A failed gzip is recorded as a size of 0 rather than stopping the run.
        gzipped = gz ? gz->size() : 0;
        benchmark::DoNotOptimize(gz);
    }
    // Throughput uses the encoded size from the last iteration, not the raw payload size.
    state.SetBytesProcessed(int64_t(state.iterations() * encoded));
    state.counters["encoded_mb"] = double(encoded) / 1e6;
    state.counters["gzipped_mb"] = double(gzipped) / 1e6;
    state.counters["peak_rss_mb"] = peakRssMegabytes();
}

void BM_EncodeAndGzipOne5MBPayload(benchmark::State& state) {
    // Built once, outside timing, and kept for the life of the process.
    static const auto batch = batchOf(1, 5 * 1000 * 1000);
    encodeAndGzip(state, batch);
}
BENCHMARK(BM_EncodeAndGzipOne5MBPayload)->Unit(benchmark::kMillisecond);

void BM_EncodeAndGzip5000KilobyteEvents(benchmark::State& state) {
    static const auto batch = batchOf(5000, 1000);
    encodeAndGzip(state, batch);
}
BENCHMARK(BM_EncodeAndGzip5000KilobyteEvents)->Unit(benchmark::kMillisecond);

void BM_EncodeOnly5MBBatch(benchmark::State& state) {
    static const auto batch = batchOf(1, 5 * 1000 * 1000);
    for (auto _ : state) {
        auto bytes = ZVRKVTEncodeBatchedLogRequest(
            ZVRKVTConstructBatchedLogRequest(ZVRKVTGroupEventsByMappingID(batch)));
        benchmark::DoNotOptimize(bytes);
    }
    // Unlike encodeAndGzip, throughput here uses the nominal 5,000,000-byte payload.
    state.SetBytesProcessed(int64_t(state.iterations() * 5'000'000));
}
BENCHMARK(BM_EncodeOnly5MBBatch)->Unit(benchmark::kMillisecond);

}  // namespace
