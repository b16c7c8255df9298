// Sends from many threads while batches form and return, expiry runs and the upload timer
// fires: every completion arrives once, and every event ends up stored exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"
#include "ruzoduve/data_transport/ZVRCORTransformer.h"
#include "ruzoduve/data_transport/ZVRCORTransport.h"
#include "ruzoduve/data_transport/ZVRCORUploadCoordinator.h"
#include "ruzoduve/data_transport/testing/StorageTesting.h"

namespace {

// Six sender threads, a batcher thread and virtual time run together; at the end every send has
// completed once and succeeded, and each event is stored in exactly one file.
TEST(ZVRCORStorageThreadsTest, SendsWhileBatchesFormExpireAndTheTimerFires) {
    dispatch::VirtualClock clock;
    rztest::Sandbox sandbox;
    // Set for this test and unset at its end, so other tests in the process do not see it.
    setenv("LARKSPAN_REACHABILITY", "wifi", 1);
    ZVRCOREvent::registerForCoding();
    rztest::NoTaskApplication app;
    auto registrar = std::make_shared<ZVRCORRegistrar>();
    auto uploader = std::make_shared<rztest::RecordingUploader>();
    // Only target 1002 has an uploader; target 1001 events are stored and batched, but nothing
    // uploads them.
    registrar->registerUploader(uploader, 1002);
    auto coordinator = std::make_shared<ZVRCORUploadCoordinator>(registrar, app);
    auto storage = std::make_shared<ZVRCORFlatFileStorage>(coordinator, app);
    // One storage serves both targets, so writes and batches for 1001 and 1002 share its queue.
    for (int64_t t : {1001, 1002}) registrar->registerStorage(storage, t);
    auto transformer = std::make_shared<ZVRCORTransformer>(app, registrar);
    coordinator->startTimer();

    // 6 threads × 40 events gives the 240 completions and files checked at the end.
    constexpr int kThreads = 6, kPerThread = 40;
    std::atomic<int> completions{0}, written{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            // Odd threads send mapping "1206" to target 1002, and even threads send "137" to
            // target 1001.
            auto transport = ZVRCORTransport::make(t % 2 ? "1206" : "137", {}, t % 2 ? 1002 : 1001);
            transport->setTransformerInstance(transformer);
            for (int i = 0; i < kPerThread; ++i) {
                auto e = transport->eventForTransport();
                e->setDataObject(std::make_shared<rztest::Bytes>());
                // Indices 0, 7, ..., 35 give six tier-4 events per thread; the rest are tier 3.
                e->setQosTier(i % 7 == 0 ? 4 : 3);
                // Completions may arrive on other threads while senders still run, so both
                // counters are atomic.
                transport->sendDataEvent(*e, [&](bool ok, std::optional<fnd::Error>) {
                    ++completions;
                    if (ok) ++written;
                });
            }
        });
    std::atomic<int> batched{0};
    // Runs 30 rounds alternating targets 1001 and 1002. Each formed batch is returned at once with
    // removeBatchWithID(false), and expiry checks run between rounds, racing with the senders.
    std::thread batcher([&] {
        for (int i = 0; i < 30; ++i) {
            storage->batchWithEventSelector(ZVRCORStorageEventSelector::eventSelectorForTarget(1001 + i % 2),
                                            dispatch::Clock::date().adding(600),
                                            [&, storage](std::optional<int64_t> id, ZVRCOREventSet events) {
                                                batched += int(events.size());
                                                if (id) storage->removeBatchWithID(*id, false, {});
                                            });
            storage->checkForExpirations();
        }
    });
    // Ten steps of 15 s move virtual time by 150 s while the other threads work, so timed work
    // such as the upload timer can come due.
    for (int i = 0; i < 10; ++i) clock.advance(15);
    for (auto& s : senders) s.join();
    batcher.join();
    // Advances virtual time until all 240 completions have arrived; the assertion fails if that
    // never happens.
    ASSERT_TRUE(clock.runUntil([&] { return completions.load() == kThreads * kPerThread; }));
    // Terminating the transformer first lets sends still in flight reach the storage before the
    // storage drains.
    transformer->appWillTerminate(app);
    storage->appWillTerminate(app);
    storage->appWillTerminate(app);  // the removals the last batches queued
    coordinator->appWillTerminate(app);
    EXPECT_EQ(completions.load(), kThreads * kPerThread);
    EXPECT_EQ(written.load(), kThreads * kPerThread);
    size_t files = 0;
    for (int64_t t : {1001, 1002}) {
        auto names = fnd::FileManager::defaultManager().contentsOfDirectory(
            ZVRCORFlatFileStorage::eventDataStoragePath() + "/" + std::to_string(t));
        files += names ? names->size() : 0;
    }
    // Counts files in both event directories: 240 means every batched event was returned and none
    // was lost or written twice.
    EXPECT_EQ(files, size_t(kThreads * kPerThread)) << "every batch went back, nothing lost or doubled";
    EXPECT_FALSE(uploader->calls().empty());
    // Every background task the storage began has been ended.
    EXPECT_EQ(app.activeTasks(), 0u);
    unsetenv("LARKSPAN_REACHABILITY");
}

}  // namespace
