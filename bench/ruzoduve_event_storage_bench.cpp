// The telemetry event store: 10,000 events of about 1 KB written one file each, batches of
// 1,000 formed by renames and returned, and an expiry pass over 10,000 files.
#include <benchmark/benchmark.h>

#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/FileManager.h"
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"
#include "ruzoduve/data_transport/testing/StorageTesting.h"

namespace {

// Each call builds a new event with a 1,000-byte payload of one repeated byte and a fresh clock
// snapshot, so every stored event is a separate object.
std::shared_ptr<ZVRCOREvent> kilobyteEvent() {
    auto e = ZVRCOREvent::make("137", 1001);
    e->setDataObject(std::make_shared<rztest::Bytes>(fnd::Data(1000, 0x42)));
    e->setClockSnapshot(ZVRCORClock::snapshot());
    return e;
}

// Issues all count stores without waiting, then waits count times. It returns only after every
// completion has signalled, which relies on the storage calling each completion once; the
// reference capture of done stays valid because the function cannot return before then.
void storeAll(ZVRCORFlatFileStorage& storage, int count) {
    dispatch::Semaphore done(0);
    for (int i = 0; i < count; ++i)
        storage.storeEvent(kilobyteEvent(), [&](bool, std::optional<fnd::Error>) { done.signal(); });
    for (int i = 0; i < count; ++i) done.wait();
}

void BM_Store10000KilobyteEvents(benchmark::State& state) {
    ZVRCOREvent::registerForCoding();
    rztest::NoTaskApplication app;
    for (auto _ : state) {
        // Setup is excluded from timing: each iteration gets a new sandbox and storage, so every
        // timed run writes 10,000 files into an empty store instead of adding to the previous
        // run's files.
        state.PauseTiming();
        rztest::Sandbox sandbox;
        auto storage = std::make_shared<ZVRCORFlatFileStorage>(nullptr, app);
        state.ResumeTiming();
        storeAll(*storage, 10000);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
// Fixed at two iterations, since each one writes 10,000 files.
BENCHMARK(BM_Store10000KilobyteEvents)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BatchOf1000AndReturn(benchmark::State& state) {
    ZVRCOREvent::registerForCoding();
    rztest::NoTaskApplication app;
    rztest::Sandbox sandbox;
    auto storage = std::make_shared<ZVRCORFlatFileStorage>(nullptr, app);
    // The 1,000 events are stored once, before timing, and are reused by every iteration.
    storeAll(*storage, 1000);
    for (auto _ : state) {
        dispatch::Semaphore done(0);
        // The selector's target matches the target given to every event by kilobyteEvent, so all
        // stored events qualify for the batch.
        storage->batchWithEventSelector(ZVRCORStorageEventSelector::eventSelectorForTarget(1001),
                                        fnd::Date::now().adding(600),
                                        [&](std::optional<int64_t> id, ZVRCOREventSet events) {
                                            // A short batch marks the benchmark as errored, but
                                            // the iteration still completes.
                                            if (events.size() != 1000) state.SkipWithError("short batch");
                                            // The batch is given back with false, so the next
                                            // iteration can again find all 1,000 events, as the
                                            // size check requires.
                                            storage->removeBatchWithID(*id, false, [&] { done.signal(); });
                                        });
        // Blocks until the removal's completion runs, so iterations never overlap.
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BatchOf1000AndReturn)->Unit(benchmark::kMillisecond);

void BM_ExpiryOver10000Files(benchmark::State& state) {
    ZVRCOREvent::registerForCoding();
    rztest::NoTaskApplication app;
    rztest::Sandbox sandbox;
    auto storage = std::make_shared<ZVRCORFlatFileStorage>(nullptr, app);
    storeAll(*storage, 10000);
    for (auto _ : state) {
        storage->checkForExpirations();  // nothing has expired: the walk and name parsing
        // An empty synchronous block returns only after the storage queue has run everything
        // queued ahead of it, so any expiry work queued there falls inside the timed iteration.
        storage->storageQueue().sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ExpiryOver10000Files)->Unit(benchmark::kMillisecond);

}  // namespace

