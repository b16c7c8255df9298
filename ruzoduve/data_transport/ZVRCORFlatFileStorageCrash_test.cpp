// A process storing events is killed at arbitrary points; what it was told was written must
// be on disk, complete and decodable after a restart, with no partial file among the events
// and a size tracker that matches the disk.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"
#include "ruzoduve/data_transport/ZVRCORPlatform.h"
#include "ruzoduve/data_transport/testing/StorageTesting.h"
#include "ruzoduve/utilities/SecondProcessTestSupport.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace fs = std::filesystem;

namespace {

// Event data whose transport bytes are n copies of 0xab; the child gives each event between 200
// and 4199 bytes, so the files differ in size.
class CrashPayload : public ZVRCOREventDataObject {
  public:
    explicit CrashPayload(size_t n) : n_(n) {}
    std::optional<fnd::Data> transportBytes() override { return fnd::Data(n_, 0xab); }

  private:
    size_t n_;
};

// The child: stores events one after another (batching and returning every tenth time)
// and prints "STORED <id>" once each completion says it is written, until it is killed.
TEST(ZVRCORStorageCrashChild, StoresUntilKilled) {
    // The parent test below starts this binary filtered to this suite with LK_SECOND_PROCESS=1;
    // when run directly, the test is skipped.
    if (!ruzoduve_test::isSecondProcess()) GTEST_SKIP() << "runs as a second process";
    ZVRCOREvent::registerForCoding();
    rztest::NoTaskApplication app;
    // No upload coordinator is passed, so the child only writes, batches and returns batches.
    auto storage = std::make_shared<ZVRCORFlatFileStorage>(nullptr, app);
    // Seeded from random_device, so each round writes different sizes.
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 100000; ++i) {
        auto e = ZVRCOREvent::make("1206", 1002);
        e->setDataObject(std::make_shared<CrashPayload>(200 + random() % 4000));
        e->setClockSnapshot(ZVRCORClock::snapshot());
        // The semaphore makes each store synchronous: the next event starts only after this
        // completion has printed its line and signalled.
        dispatch::Semaphore done(0);
        storage->storeEvent(e, [&, id = e->eventID()](bool ok, std::optional<fnd::Error>) {
            if (ok) {
                std::string line = "STORED " + id + "\n";
                // A raw write to descriptor 1 skips stdio buffering, so a confirmation reaches the
                // pipe at once and is not held in a buffer when SIGKILL arrives.
                ASSERT_EQ(::write(1, line.data(), line.size()), ssize_t(line.size()));
            }
            done.signal();
        });
        ASSERT_TRUE(done.wait(10.0));
        // On every tenth event (i = 9, 19, ...), events for target 1002 are batched and each batch
        // is handed straight back with removeBatchWithID(false), which returns its events to the
        // event directory.
        if (i % 10 == 9) {
            storage->batchWithEventSelector(ZVRCORStorageEventSelector::eventSelectorForTarget(1002),
                                            fnd::Date::now().adding(600),
                                            [storage](std::optional<int64_t> id, ZVRCOREventSet) {
                                                if (id) storage->removeBatchWithID(*id, false, {});
                                            });
            // The first sync lets the batch finish; its callback queues the removal, and the
            // second sync waits for that removal.
            storage->storageQueue().sync([] {});
            storage->storageQueue().sync([] {});
        }
    }
}

// Parent test: it runs the child four times in one shared sandbox and kills each with SIGKILL. It
// then checks from a fresh storage in this process that every event the child reported as stored
// is on disk and decodes, and that the tracked size equals the bytes on disk.
TEST(ZVRCORStorageCrashTest, KilledWriterLosesNoConfirmedEvent) {
    rztest::Sandbox sandbox;
    ZVRCOREvent::registerForCoding();
    std::set<std::string> confirmed;
    std::mt19937 random(12345);
    // All rounds share one sandbox and one confirmed set, so events from earlier kills must
    // survive later rounds too.
    for (int round = 0; round < 4; ++round) {
        lktest::ChildProcess child;
        // The child gets this test's sandbox path and the second-process flag; HOME, PATH and
        // sanitizer options are passed on only if they are set here.
        std::vector<std::string> env{"LARKSPAN_HOME=" + sandbox.path(), "LK_SECOND_PROCESS=1"};
        for (const char* name : {"HOME", "PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        env.push_back(lktest::leakCheckOptions());
        // Re-executes the running test binary with only the child suite selected.
        ASSERT_TRUE(child.start({"/proc/self/exe", "--gtest_filter=ZVRCORStorageCrashChild.*"}, env, 1));
        // Kills after 3 to 62 confirmations; the fixed seed 12345 makes the kill points repeat
        // from run to run.
        const int killAfter = 3 + int(random() % 60);
        std::string line;
        int seen = 0;
        auto deadline = lktest::SteadyClock::now() + lktest::allowingForLoad(60);
        while (seen < killAfter && child.readLine(line, deadline))
            if (line.rfind("STORED ", 0) == 0) {
                // substr(7) drops the 7-character "STORED " prefix, leaving the event ID.
                confirmed.insert(line.substr(7));
                ++seen;
            }
        ASSERT_EQ(seen, killAfter) << "the child stopped confirming";
        // SIGKILL gives the child no chance to finish or clean up a write in progress.
        child.stop(SIGKILL, 10);
        // Lines written before the kill but not read yet are confirmations too.
        while (child.readLine(line, lktest::SteadyClock::now() + std::chrono::milliseconds(200)))
            if (line.rfind("STORED ", 0) == 0) confirmed.insert(line.substr(7));
    }

    dispatch::VirtualClock clock;
    rztest::NoTaskApplication app;
    auto storage = std::make_shared<ZVRCORFlatFileStorage>(nullptr, app);
    // Brings back into the event directory any events held in a batch when the child was killed,
    // so they are counted below.
    storage->removeAllBatchesForTarget(1002, false);
    storage->storageQueue().sync([] {});
    const std::string dir = ZVRCORFlatFileStorage::eventDataStoragePath() + "/1002";
    std::set<std::string> onDisk;
    uint64_t total = 0;
    // Every non-hidden regular file under the storage root counts toward the total, but only files
    // directly in the 1002 event directory are decoded as events.
    for (auto& entry : fs::recursive_directory_iterator(ZVRCORStorageRootURL())) {
        const std::string name = entry.path().filename().string();
        // Skipping names starting with '.' leaves hidden files, such as leftover temporaries, out
        // of both the total and the decoding, as the size tracker also ignores them.
        if (name[0] == '.' || !entry.is_regular_file()) continue;
        total += entry.file_size();
        if (entry.path().parent_path() != dir) continue;
        auto event = ZVRCORUnarchiveObject<ZVRCOREvent>({"ZVRCOREvent", "ZVRCORClock"}, entry.path().string(),
                                                        std::nullopt);
        // Every visible event file must decode, so a kill must never leave a truncated file under
        // a real event name.
        ASSERT_TRUE(event && *event) << "a partial or damaged event file: " << name;
        onDisk.insert((*event)->eventID());
    }
    // Only confirmed IDs are required; an event stored but not yet confirmed when the kill came
    // may or may not be present.
    for (auto& id : confirmed) EXPECT_TRUE(onDisk.count(id)) << "confirmed event lost: " << id;
    uint64_t tracked = 0;
    storage->storageSizeWithCallback([&](uint64_t size) { tracked = size; });
    storage->storageQueue().sync([] {});
    EXPECT_EQ(tracked, total);
    storage->checkForExpirations();  // removes what the kills left half-written
    storage->storageQueue().sync([] {});
    // No temporary may remain anywhere in the storage tree after expiry checking.
    for (auto& entry : fs::recursive_directory_iterator(ZVRCORStorageRootURL()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

}  // namespace
