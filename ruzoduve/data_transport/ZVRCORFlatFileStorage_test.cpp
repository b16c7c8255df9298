/*
 * Unit tests for ZVRCORFlatFileStorage, driven through a fixture that builds a registrar, a
 * recording uploader for target 1002, an upload coordinator and the storage, all inside a per-test
 * sandbox with a virtual clock. The helpers store(), batch() and settled() make a call and then
 * drain the storage and coordination queues, so completions and promises are final when they
 * return. The tests check the on-disk layout and file names, and the size limit and size tracking.
 * They also cover completion rules, urgent uploads, forming, returning and expiring batches,
 * partial move failures, and termination waiting for queued writes.
 */
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "ruzoduve/data_transport/ZVRCORPlatform.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"
#include "ruzoduve/data_transport/ZVRCORTransformer.h"
#include "ruzoduve/data_transport/ZVRCORTransport.h"
#include "ruzoduve/data_transport/ZVRCORUploadCoordinator.h"
#include "ruzoduve/data_transport/testing/StorageTesting.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace fs = std::filesystem;

namespace {

// What one store completion reported: the number of calls (expected to be 1), success, whether it
// ran on the storage queue, and the error.
struct Outcome {
    int calls = 0;
    bool written = false;
    bool onStorageQueue = false;
    std::optional<fnd::Error> error;
};

class StorageTest : public ::testing::Test {
  protected:
    // Only target 1002 gets an uploader, so urgent events for 1001 have nowhere to upload.
    void SetUp() override {
        ZVRCOREvent::registerForCoding();
        setenv("LARKSPAN_REACHABILITY", "wifi", 1);
        registrar = std::make_shared<ZVRCORRegistrar>();
        uploader = std::make_shared<rztest::RecordingUploader>();
        registrar->registerUploader(uploader, 1002);
        coordinator = std::make_shared<ZVRCORUploadCoordinator>(registrar, app);
        storage = std::make_shared<ZVRCORFlatFileStorage>(coordinator, app);
    }
    // Draining first lets queued work finish before the write hook is cleared and the environment
    // is reset.
    void TearDown() override {
        drain();
        fnd::FileManager::setAtomicWriteHook(nullptr);
        unsetenv("LARKSPAN_REACHABILITY");
    }

    // Defaults are target 1001, mapping "137", tier 3 and 8 bytes of 0x5a, with a clock snapshot
    // taken now.
    std::shared_ptr<ZVRCOREvent> event(int64_t target = 1001, const std::string& mapping = "137", int tier = 3,
                                       size_t bytes = 8) {
        auto e = ZVRCOREvent::make(mapping, target);
        e->setDataObject(std::make_shared<rztest::Bytes>(fnd::Data(bytes, 0x5a)));
        e->setQosTier(tier);
        e->setClockSnapshot(ZVRCORClock::snapshot());
        return e;
    }
    // The storage queue goes first because a finished write can hand work to the coordinator, as
    // the urgent-upload test relies on.
    void drain() {
        storage->storageQueue().sync([] {});
        coordinator->coordinationQueue().sync([] {});
    }
    std::shared_ptr<Outcome> store(std::shared_ptr<ZVRCOREvent> e) {
        auto o = std::make_shared<Outcome>();
        auto q = storage->storageQueue();
        // The queue is captured by value so the completion can check whether it is running on the
        // storage queue.
        storage->storeEvent(std::move(e), [o, q](bool ok, std::optional<fnd::Error> error) {
            ++o->calls;
            o->written = ok;
            o->onStorageQueue = q.isCurrent();
            o->error = std::move(error);
        });
        drain();
        return o;
    }
    std::string eventDir(int64_t target) {
        return ZVRCORFlatFileStorage::eventDataStoragePath() + "/" + std::to_string(target);
    }
    std::vector<std::string> names(const std::string& dir) {
        auto n = fnd::FileManager::defaultManager().contentsOfDirectory(dir);
        return n ? *n : std::vector<std::string>{};
    }
    VDPPromise::Ptr settled(VDPPromise::Ptr p) {
        drain();
        return p;
    }
    std::shared_ptr<ZVRCORUploadBatch> batch(const ZVRCORStorageEventSelector& sel, double expiresIn = 600) {
        auto p = settled(storage->batchWithEventSelector(sel, dispatch::Clock::date().adding(expiresIn)));
        // Returns nullptr when the promise was rejected, for example when no event matches.
        return p->isFulfilled() ? p->value().objectAs<ZVRCORUploadBatch>() : nullptr;
    }

    // Declared before the shared pointers, so the clock and sandbox already exist when SetUp
    // builds the storage, and are destroyed only after it.
    dispatch::VirtualClock clock;
    rztest::Sandbox sandbox;
    rztest::NoTaskApplication app;
    std::shared_ptr<ZVRCORRegistrar> registrar;
    std::shared_ptr<rztest::RecordingUploader> uploader;
    std::shared_ptr<ZVRCORUploadCoordinator> coordinator;
    std::shared_ptr<ZVRCORFlatFileStorage> storage;
};

// One file per event, named eventID-tier-expiry-mapping, where the expiry is whole Unix seconds;
// for tier 4 and mapping "1206" the name is <id>-4-<seconds>-1206.
TEST_F(StorageTest, StoresOneFileNamedByIDTierExpiryAndMapping) {
    auto e = event(1002, "1206", 4);
    auto o = store(e);
    EXPECT_EQ(o->calls, 1);
    EXPECT_TRUE(o->written);
    EXPECT_TRUE(o->onStorageQueue);
    const std::string expected = e->eventID() + "-4-" + std::to_string(uint64_t(e->expirationDate().unixSeconds())) +
                                 "-1206";
    EXPECT_EQ(names(eventDir(1002)), std::vector<std::string>{expected});
    auto back = ZVRCORUnarchiveObject<ZVRCOREvent>({"ZVRCOREvent", "ZVRCORClock"}, eventDir(1002) + "/" + expected,
                                                   std::nullopt);
    ASSERT_TRUE(back);
    EXPECT_EQ(**back, *e);
    EXPECT_EQ(app.activeTasks(), 0u) << "the background task ends with the write";
    // Exactly one background task, named "ZVRStorage", was begun for the write.
    EXPECT_EQ(app.begun(), std::vector<std::string>{"ZVRStorage"});
}

// Run twice: with extra 0 the disk total after the write equals kStorageSizeLimit and is accepted;
// with extra 1 it is one byte over and is refused.
TEST_F(StorageTest, SizeLimitAcceptsExactlyTheLimitAndRefusesOneByteMore) {
    for (uint64_t extra : {0, 1}) {
        // A fresh sandbox and storage each time, so the previous run's filler and event do not
        // count.
        rztest::Sandbox own;
        auto s = std::make_shared<ZVRCORFlatFileStorage>(coordinator, app);
        // Replacing the fixture's storage makes store() and drain() use the new one.
        storage = s;
        auto e = event();
        auto archive = ZVRCORArchiveObject(*e);
        ASSERT_TRUE(archive);
        // Filler that brings the total to the limit (plus `extra`) once the event is in.
        const std::string filler = ZVRCORStorageRootURL() + "/filler";
        { std::ofstream(filler) << ""; }
        // Filler size = limit − archive size + extra, so filler plus the event's archive comes to
        // exactly limit + extra.
        fs::resize_file(filler, ZVRCORFlatFileStorage::kStorageSizeLimit - archive->size() + extra);
        auto o = store(e);
        ASSERT_EQ(o->calls, 1);
        EXPECT_TRUE(o->onStorageQueue);
        if (extra == 0) {
            EXPECT_TRUE(o->written);
        } else {
            EXPECT_FALSE(o->written);
            ASSERT_TRUE(o->error);
            EXPECT_EQ(o->error->domain(), "ZVRCORFlatFileStorage");
            EXPECT_EQ(o->error->code(), 0);
            EXPECT_EQ(o->error->userInfo()[fnd::kErrorFailureReasonKey].stringValue(),
                      "Storage size limit has been reached.");
            EXPECT_TRUE(names(eventDir(1001)).empty());
        }
    }
}

// A failure from a missing data object and a failure from the atomic write both complete once, on
// the storage queue.
TEST_F(StorageTest, EveryOutcomeCompletesOnceOnTheStorageQueue) {
    // This event has no data object, so there are no bytes to write and it fails with an
    // internal-inconsistency error, code -1.
    auto noBytes = ZVRCOREvent::make("137", 1001);
    auto o = store(noBytes);
    EXPECT_EQ(o->calls, 1);
    EXPECT_FALSE(o->written);
    EXPECT_TRUE(o->onStorageQueue);
    ASSERT_TRUE(o->error);
    EXPECT_EQ(o->error->domain(), fnd::kInternalInconsistencyException);
    EXPECT_EQ(o->error->code(), -1);

    // The hook returns EIO once the temporary is written, so the write fails before the final name
    // appears.
    fnd::FileManager::setAtomicWriteHook([](fnd::AtomicWriteStage stage, const std::string&, const std::string&) {
        return stage == fnd::AtomicWriteStage::TemporaryWritten ? EIO : 0;
    });
    o = store(event());
    fnd::FileManager::setAtomicWriteHook(nullptr);
    EXPECT_EQ(o->calls, 1);
    EXPECT_FALSE(o->written);
    EXPECT_TRUE(o->onStorageQueue);
    EXPECT_TRUE(names(eventDir(1001)).empty()) << "a failed write leaves nothing behind";
    EXPECT_EQ(app.activeTasks(), 0u);
}

// A tier-4 event for 1002 produces one uploader call with the pair {1002, 4 | 16} right after its
// write; a tier-3 event adds no call.
TEST_F(StorageTest, UrgentEventForcesAnUploadAfterItIsWritten) {
    auto o = store(event(1002, "1206", 4));
    EXPECT_TRUE(o->written);
    EXPECT_EQ(uploader->calls(), (std::vector<std::pair<int64_t, int64_t>>{{1002, 4 | 16}}));
    store(event(1002, "1206", 3));
    EXPECT_EQ(uploader->calls().size(), 1u) << "other tiers wait for the timer";
}

TEST_F(StorageTest, MappingIDsArePercentEncodedAndMatchedDecoded) {
    struct Case {
        std::string mapping, encoded;
    } cases[] = {{"1206", "1206"},   {"a/b", "a%2Fb"},       {"x-y", "x-y"},   {"a b", "a%20b"},
                 {"é", "é"},         {"e\u0301", "e\u0301"}, {"தமிழ்", "தமிழ்"}, {"٣", "٣"},
                 {"♪", "%E2%99%AA"}, {"a.b_c", "a%2Eb%5Fc"}, {"\xff", "%FF"},  {"%", "%25"}};
    for (auto& c : cases) EXPECT_EQ(ZVRCORFlatFileStorage::encodeMappingID(c.mapping), c.encoded) << c.mapping;

    store(event(1001, "a/b"));
    store(event(1001, "137"));
    auto sel = ZVRCORStorageEventSelector::eventSelectorForTarget(1001);
    // The selector names the decoded mapping "a/b", yet it matches the file stored under "a%2Fb".
    sel.selectedMappingIDs = {"a/b"};
    auto b = batch(sel);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->events().size(), 1u);
    EXPECT_EQ((*b->events().begin())->mappingID(), "a/b");

    // A name in another script is kept as it is in the file name and still matched.
    store(event(1001, "café-தமிழ்"));
    sel.selectedMappingIDs = {"café-தமிழ்"};
    auto other = batch(sel);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->events().size(), 1u);
    EXPECT_EQ((*other->events().begin())->mappingID(), "café-தமிழ்");
}

// Small named values: stored, read and replaced, removed; the storage size follows each.
TEST_F(StorageTest, LibraryDataIsStoredReadReplacedAndRemoved) {
    // Reads the storage size through the callback after a drain, so the value is current.
    auto size = [&] {
        uint64_t bytes = 0;
        storage->storageSizeWithCallback([&](uint64_t s) { bytes = s; });
        drain();
        return bytes;
    };
    // The outer optional records whether the completion ran at all; the inner one is the error,
    // returned as nullopt when there was none.
    auto answer = [&](auto call) {
        std::optional<std::optional<fnd::Error>> outcome;
        call([&](std::optional<fnd::Error> error) { outcome = std::move(error); });
        drain();
        EXPECT_TRUE(outcome) << "the completion ran";
        return outcome.value_or(std::nullopt);
    };
    const std::string path = ZVRCORFlatFileStorage::libraryDataStoragePath() + "/counter";
    // Baseline before any library data, since the store may already hold files such as the batch
    // counter.
    const uint64_t empty = size();

    auto refused = answer([&](auto done) { storage->storeLibraryData({}, "counter", done); });
    ASSERT_TRUE(refused) << "empty data is refused at once";
    EXPECT_EQ(refused->domain(), fnd::kInternalInconsistencyException);
    EXPECT_EQ(refused->code(), -1);

    EXPECT_FALSE(answer([&](auto done) {
        storage->storeLibraryData(fnd::Data{'a', 'b', 'c'}, "counter", done);
    }));
    EXPECT_EQ(size(), empty + 3);

    std::optional<fnd::Data> fetched;
    // The fetch hands the callback the stored "abc", and the file is then replaced with the
    // producer's "hello", which adds 5 bytes in place of 3.
    storage->libraryDataForKey(
        "counter", [&](std::optional<fnd::Data> data, std::optional<fnd::Error>) { fetched = data; },
        [] {
            return std::optional<fnd::Data>(fnd::Data{'h', 'e', 'l', 'l', 'o'});
        });
    drain();
    EXPECT_EQ(fetched, (fnd::Data{'a', 'b', 'c'}));
    EXPECT_EQ(*fnd::FileManager::defaultManager().contentsOfFile(path, 100),
              (fnd::Data{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(size(), empty + 5);

    // A key without a file: the fetch gets an error, and an empty new value writes nothing.
    std::optional<fnd::Error> missing;
    // For a missing key the fetch reports an error, and a producer returning empty data creates no
    // file.
    storage->libraryDataForKey(
        "absent", [&](std::optional<fnd::Data>, std::optional<fnd::Error> error) { missing = error; },
        [] { return std::optional<fnd::Data>(fnd::Data{}); });
    drain();
    EXPECT_TRUE(missing);
    EXPECT_FALSE(fnd::FileManager::defaultManager().fileExists(
        ZVRCORFlatFileStorage::libraryDataStoragePath() + "/absent"));

    EXPECT_FALSE(answer([&](auto done) { storage->removeLibraryDataForKey("counter", done); }));
    EXPECT_FALSE(fnd::FileManager::defaultManager().fileExists(path));
    EXPECT_EQ(size(), empty);
    EXPECT_FALSE(answer([&](auto done) { storage->removeLibraryDataForKey("counter", done); }))
        << "nothing left to remove is no failure";
}

// Empty sets in a selector do not filter; non-empty sets must all match. For example, mapping
// "137" with tier 3 leaves only b.
TEST_F(StorageTest, SelectorsTakeEventsByIDTierAndMapping) {
    auto a = event(1001, "137", 1), b = event(1001, "137", 3), c = event(1001, "9", 3);
    for (auto& e : {a, b, c}) store(e);
    struct Case {
        const char* what;
        std::set<std::string> ids, mappings;
        std::set<int64_t> tiers;
        std::set<std::string> expected;
    } cases[] = {
        {"everything", {}, {}, {}, {a->eventID(), b->eventID(), c->eventID()}},
        {"by ID", {b->eventID()}, {}, {}, {b->eventID()}},
        {"by tier", {}, {}, {3}, {b->eventID(), c->eventID()}},
        {"by mapping and tier", {}, {"137"}, {3}, {b->eventID()}},
        {"nothing matches", {}, {"nope"}, {}, {}},
    };
    for (auto& cs : cases) {
        // Each found batch is returned before the next case, so every case sees all three events
        // again; a rejected batch leaves ids empty.
        ZVRCORStorageEventSelector sel{1001, cs.ids, cs.mappings, cs.tiers};
        auto got = batch(sel);
        std::set<std::string> ids;
        if (got) {
            for (auto& e : got->events()) ids.insert(e->eventID());
            settled(storage->removeBatchWithID(got->batchID(), false));
        }
        EXPECT_EQ(ids, cs.expected) << cs.what;
    }
}

// A name parses only as nonempty ID, numeric tier, numeric expiry and a mapping that may itself
// contain '-'; batch names must have exactly three parts, with the batch ID in the middle.
TEST_F(StorageTest, NamesThatDoNotParseAreIgnored) {
    struct Case {
        const char* name;
        bool parses;
    } cases[] = {{"ABC-3-1700000000-137", true}, {"ABC-3-1700000000-a-b", true}, {"ABC-3-1700000000", false},
                 {"ABC-x-1700000000-137", false}, {"ABC-3-soon-137", false}, {"-3-1-137", false}};
    for (auto& c : cases)
        EXPECT_EQ(ZVRCORFlatFileStorage::eventComponentsFromFilename(c.name).has_value(), c.parses) << c.name;
    auto parsed = ZVRCORFlatFileStorage::eventComponentsFromFilename("ABC-3-1700000000-a-b");
    EXPECT_EQ(parsed->mappingID, "a-b");
    EXPECT_EQ(parsed->expiration.unixSeconds(), 1700000000.0);
    EXPECT_FALSE(ZVRCORFlatFileStorage::batchComponentsFromFilename("1001-2"));
    EXPECT_FALSE(ZVRCORFlatFileStorage::batchComponentsFromFilename("1001-2-3-4"));
    EXPECT_EQ(ZVRCORFlatFileStorage::batchComponentsFromFilename("1001-2-3")->batchID, 2);

    // A short name in the event directory is neither batched nor expired.
    fs::create_directories(eventDir(1001));
    // "short-1-2" has too few parts, so it is neither batched nor expired even 30 days later.
    std::ofstream(eventDir(1001) + "/short-1-2") << "x";
    EXPECT_FALSE(batch(ZVRCORStorageEventSelector::eventSelectorForTarget(1001)));
    clock.advance(30 * 86400.0);
    storage->checkForExpirations();
    drain();
    EXPECT_EQ(names(eventDir(1001)), std::vector<std::string>{"short-1-2"});
}

// The counter file holds the next batch ID as four little-endian bytes: after batch 0 it reads 1,
// 0, 0, 0.
TEST_F(StorageTest, FirstBatchIsZeroAndTheCounterIsFourLittleEndianBytes) {
    store(event());
    auto b = batch(ZVRCORStorageEventSelector::eventSelectorForTarget(1001));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->batchID(), 0);
    auto counter = fnd::FileManager::defaultManager().contentsOfFile(ZVRCORFlatFileStorage::libraryDataStoragePath() +
                                                                     "/ZVRCORFlatFileStorageBatchIDCounter");
    ASSERT_TRUE(counter);
    EXPECT_EQ(*counter, (fnd::Data{1, 0, 0, 0}));
    store(event());
    auto second = batch(ZVRCORStorageEventSelector::eventSelectorForTarget(1001));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->batchID(), 1);
}

// A selection that matches nothing is rejected with code -1 and creates no batch directory.
TEST_F(StorageTest, EmptySelectionRejects) {
    auto p = settled(storage->batchWithEventSelector(ZVRCORStorageEventSelector::eventSelectorForTarget(1001),
                                                     dispatch::Clock::date().adding(600)));
    ASSERT_TRUE(p->isRejected());
    EXPECT_EQ(p->error().domain(), "ZVRCORFlatFileStorage");
    EXPECT_EQ(p->error().code(), -1);
    EXPECT_EQ(p->error().userInfo()[fnd::kErrorFailureReasonKey].stringValue(),
              "There are no events for the selector.");
    EXPECT_TRUE(names(ZVRCORFlatFileStorage::batchDataStoragePath()).empty()) << "no empty batch directory";
}

// Batching moves the event files out of the event directory. Returning with false puts them back
// under the same names, and deleting with true removes them; either way the batch directory goes
// away.
TEST_F(StorageTest, ReturningABatchKeepsNamesAndDeletingRemovesThem) {
    store(event());
    store(event());
    const auto before = names(eventDir(1001));
    auto b = batch(ZVRCORStorageEventSelector::eventSelectorForTarget(1001));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->events().size(), 2u);
    EXPECT_TRUE(names(eventDir(1001)).empty());
    settled(storage->removeBatchWithID(b->batchID(), false));
    EXPECT_EQ(names(eventDir(1001)), before);
    EXPECT_TRUE(names(ZVRCORFlatFileStorage::batchDataStoragePath()).empty());

    auto again = batch(ZVRCORStorageEventSelector::eventSelectorForTarget(1001));
    ASSERT_TRUE(again);
    settled(storage->removeBatchWithID(again->batchID(), true));
    EXPECT_TRUE(names(eventDir(1001)).empty());
    EXPECT_TRUE(names(ZVRCORFlatFileStorage::batchDataStoragePath()).empty());
}

// The batch expires 600 s after it was formed: at 599 s it still holds the event, and at 601 s the
// event is back. The counter has moved on, so the next batch gets ID 1.
TEST_F(StorageTest, ExpiredBatchesDissolveAndTheirEventsBatchAgain) {
    store(event());
    auto b = batch(ZVRCORStorageEventSelector::eventSelectorForTarget(1001), 600);
    ASSERT_TRUE(b);
    clock.advance(599);
    storage->checkForExpirations();
    drain();
    EXPECT_TRUE(names(eventDir(1001)).empty()) << "not yet expired";
    clock.advance(2);
    storage->checkForExpirations();
    drain();
    EXPECT_EQ(names(eventDir(1001)).size(), 1u);
    auto again = batch(ZVRCORStorageEventSelector::eventSelectorForTarget(1001));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->batchID(), 1);
    EXPECT_EQ(again->events().size(), 1u);
}

// A hidden ".tmp-" file is removed at the first expiry check, even though it is fresh, while the
// real event stays.
TEST_F(StorageTest, ExpiredEventsAndLeftoverTemporariesAreDeleted) {
    store(event());
    const std::string leftover = eventDir(1001) + "/.ABC-3-1-137.tmp-q1w2e3";
    std::ofstream(leftover) << "half";
    storage->checkForExpirations();
    drain();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(names(eventDir(1001)).size(), 1u);
    // 604801 s is one second past seven days, which carries the event beyond its expiration.
    clock.advance(604801);
    storage->checkForExpirations();
    drain();
    EXPECT_TRUE(names(eventDir(1001)).empty());
}

// Asking about a target with no directory creates it and answers false; after one store it answers
// true.
TEST_F(StorageTest, HasEventsCreatesTheDirectoryAndAnswers) {
    auto p = settled(storage->hasEventsForTarget(1003));
    ASSERT_TRUE(p->isFulfilled());
    EXPECT_FALSE(p->value().value().boolValue());
    EXPECT_TRUE(fs::is_directory(eventDir(1003)));
    store(event(1003));
    EXPECT_TRUE(settled(storage->hasEventsForTarget(1003))->value().value().boolValue());
}

TEST_F(StorageTest, AnEventThatCannotBeMovedStaysOutOfTheBatch) {
    store(event());
    store(event());
    int failures = 0;
    // Only the first move fails, with EACCES; that event stays in the event directory and the
    // batch holds just the other one.
    storage->setMoveHook([&](const std::string&, const std::string&) { return failures++ == 0 ? EACCES : 0; });
    auto b = batch(ZVRCORStorageEventSelector::eventSelectorForTarget(1001));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->events().size(), 1u) << "only the moved event is uploaded";
    ASSERT_EQ(names(eventDir(1001)).size(), 1u);
    storage->setMoveHook(nullptr);
    auto next = batch(ZVRCORStorageEventSelector::eventSelectorForTarget(1001));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->events().size(), 1u);
    EXPECT_NE((*next->events().begin())->eventID(), (*b->events().begin())->eventID());
}

TEST_F(StorageTest, ABatchThatCannotAllMoveBackIsKeptAndRetried) {
    store(event());
    store(event());
    auto b = batch(ZVRCORStorageEventSelector::eventSelectorForTarget(1001));
    ASSERT_TRUE(b);
    int moves = 0;
    // Only the first move back fails, with EIO. One event returns and the batch directory keeps
    // the other until removeAllBatchesForTarget moves it too.
    storage->setMoveHook([&](const std::string&, const std::string&) { return moves++ == 0 ? EIO : 0; });
    settled(storage->removeBatchWithID(b->batchID(), false));
    EXPECT_EQ(names(eventDir(1001)).size(), 1u);
    auto dirs = names(ZVRCORFlatFileStorage::batchDataStoragePath());
    ASSERT_EQ(dirs.size(), 1u) << "the batch directory keeps what could not be moved";
    EXPECT_EQ(names(ZVRCORFlatFileStorage::batchDataStoragePath() + "/" + dirs[0]).size(), 1u);
    storage->setMoveHook(nullptr);
    settled(storage->removeAllBatchesForTarget(1001, false));
    EXPECT_EQ(names(eventDir(1001)).size(), 2u);
    EXPECT_TRUE(names(ZVRCORFlatFileStorage::batchDataStoragePath()).empty());
}

TEST_F(StorageTest, AnUrgentSenderBlockingTheMainThreadGetsItsCompletion) {
    // The crash reporter sends from the main thread and waits there: nothing on the way to
    // the completion may need the main queue.
    registrar->registerStorage(storage, 1002);
    auto transformer = std::make_shared<ZVRCORTransformer>(app, registrar);
    auto transport = ZVRCORTransport::make("1206", {}, 1002);
    transport->setTransformerInstance(transformer);
    auto e = transport->eventForTransport();
    e->setDataObject(std::make_shared<rztest::Bytes>());
    e->setQosTier(4);
    ASSERT_TRUE(dispatch::Queue::main().isCurrent());
    // Only the first call sets the promise, because a second set_value would throw; the counter
    // still catches any extra call.
    std::promise<bool> done;
    std::atomic<int> calls{0};
    auto q = storage->storageQueue();
    transport->sendDataEvent(*e, [&](bool ok, std::optional<fnd::Error>) {
        EXPECT_TRUE(q.isCurrent());
        if (calls++ == 0) done.set_value(ok);
    });
    auto f = done.get_future();
    // The main thread blocks here, so the test fails if the completion needs the main queue.
    ASSERT_EQ(f.wait_for(lktest::allowingForLoad(60)), std::future_status::ready) << "main thread held, no completion";
    EXPECT_TRUE(f.get());
    drain();
    EXPECT_EQ(calls.load(), 1);
}

// Hidden files are not counted, additions outside the directory are ignored, and a removal larger
// than the cached size drops the cache. The next read then recounts from disk: 8 − 1000 would
// underflow, and the recount finds only "a", giving 5.
TEST(ZVRCORDirectorySizeTrackerTest, NeverUnderflows) {
    rztest::Sandbox sandbox;
    const std::string dir = sandbox.path() + "/t";
    fs::create_directories(dir);
    std::ofstream(dir + "/a") << "12345";
    std::ofstream(dir + "/.hidden") << "1234567890";
    ZVRCORDirectorySizeTracker tracker(dir);
    EXPECT_EQ(tracker.directoryContentSize(), 5u) << "hidden files are not counted";
    tracker.fileWasAddedAtPath(dir + "/b", 3);
    EXPECT_EQ(tracker.directoryContentSize(), 8u);
    tracker.fileWasAddedAtPath("/elsewhere/c", 100);
    EXPECT_EQ(tracker.directoryContentSize(), 8u);
    tracker.fileWasRemovedAtPath(dir + "/a", 1000);
    EXPECT_FALSE(tracker.cachedSizeBytes()) << "an impossible removal asks for a recount";
    EXPECT_EQ(tracker.directoryContentSize(), 5u);
}

// Twenty stores are queued without draining. appWillTerminate must return only after every
// completion has run once and all 20 files exist.
TEST_F(StorageTest, TerminateWaitsForQueuedWrites) {
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 20; ++i) {
        auto o = std::make_shared<Outcome>();
        outcomes.push_back(o);
        storage->storeEvent(event(), [o](bool ok, std::optional<fnd::Error>) {
            ++o->calls;
            o->written = ok;
        });
    }
    storage->appWillTerminate(app);
    for (auto& o : outcomes) EXPECT_EQ(o->calls, 1);
    EXPECT_EQ(names(eventDir(1001)).size(), 20u);
}

}  // namespace
