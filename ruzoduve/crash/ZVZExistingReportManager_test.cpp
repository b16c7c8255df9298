/*
 * Exercises ZVZExistingReportManager against real report folders in a scratch sandbox, with a fake
 * transformer in place of the transport's store. Each test lays out folders with makeReport in the
 * active, processing and prepared stages, runs collection and sending on the work queue, and then
 * checks three things: the payloads the transformer kept, what is left on disk, and the log lines.
 * newLaunch rebuilds the uploader and manager over the same folders, queue and transport, so a
 * second launch can be played against what the first left behind. The transformer can refuse, hold
 * completions or alter an event before storing, which drives the failure and blocking paths.
 */
#include "ruzoduve/crash/ZVZExistingReportManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crash/ElfImage.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/utilities/VDULogger.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

// Stands in for the telemetry transport's store: keeps each event's payload, refuses an
// event without one (as the storage does) or every event when told, and calls the
// completion on a thread of its own, at once or when the test releases it.
class ZVZExistingReportTestTransformer : public ZVRCORTransformer {
  public:
    void transformEvent(std::shared_ptr<ZVRCOREvent> event,
                        const std::vector<std::shared_ptr<ZVRCOREventTransformer>>&,
                        Completion completion) override {
        // The lock covers beforeStore and the recording, so the sender's thread and the test's
        // thread see consistent vectors; it is dropped before a completion runs.
        std::unique_lock lock(mutex_);
        if (beforeStore) beforeStore(event);
        // An event counts as written only when it has bytes and refuse is off. Tiers and targets
        // are recorded for every event, but payloads only for written ones, so a refused event
        // leaves no payload.
        const bool written = event->serializedDataObjectBytes().has_value() && !refuse;
        if (written)
            payloads.push_back(std::string(event->serializedDataObjectBytes()->begin(),
                                           event->serializedDataObjectBytes()->end()));
        tiers.push_back(event->qosTier());
        targets.push_back(event->target());
        if (hold) {
            // The completion is kept with its outcome already decided; notify wakes waitForHeld,
            // which counts held completions.
            held_.push_back([completion, written] { completion(written, std::nullopt); });
            changed_.notify_all();
            return;
        }
        lock.unlock();
        // Runs the completion on a fresh thread and joins it, so transformEvent returns only after
        // the completion has finished, and never runs the completion on the caller's thread.
        std::thread([completion, written] { completion(written, std::nullopt); }).join();
    }
    // Waits (in real time: the sender is another thread) until n completions are held. The
    // report is prepared first, which takes seconds under a sanitizer on a busy machine: the
    // bound only limits how long a failing run takes.
    bool waitForHeld(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, lktest::allowingForLoad(120), [&] { return held_.size() >= n; });
    }
    // Stops holding and completes whatever is held, so a sender blocked on it returns.
    void releaseAll() {
        std::vector<std::function<void()>> all;
        {
            std::lock_guard lock(mutex_);
            // Holding stops before the swap, so an event that arrives after release completes at
            // once instead of being held with nobody left to release it.
            hold = false;
            // The held completions are taken under the lock and run outside it: a completion may
            // lead the sender straight into transformEvent for its next report, which needs
            // mutex_.
            all.swap(held_);
        }
        for (auto& next : all) std::thread(next).join();
    }
    void releaseOne() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            // Completes the oldest held completion, in the order stored; the tests call this only
            // after waitForHeld has seen one.
            next = held_.front();
            held_.erase(held_.begin());
        }
        std::thread(next).join();
    }
    size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

    // Gets the event by reference before its bytes are read, so it may swap in another event that
    // is then stored instead.
    std::function<void(std::shared_ptr<ZVRCOREvent>&)> beforeStore;
    bool refuse = false;
    bool hold = false;
    std::vector<std::string> payloads;
    std::vector<int> tiers;
    std::vector<int64_t> targets;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> held_;
};

class ZVZExistingReportTestInstallID : public ZVZInstallIDSource {
  public:
    // A fixed ID that every payload is checked to carry; checks counts regenerate calls, which the
    // send test expects exactly once.
    std::optional<std::string> installID() const override { return "stored-install-uuid"; }
    void regenerateInstallIDIfNeeded() override { ++checks; }
    std::atomic<int> checks{0};
};

class ZVZExistingReportManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VDULoggerForceDebug();
        dir_ = zvz_test::makeScratchDirectory("existing");
        // Points the sandbox, and therefore the caches directory that holds the report tree,
        // inside dir_, which TearDown removes.
        fnd::FileManager::setSandboxRoot((dir_ / "home").string());
        std::filesystem::create_directories(dir_ / "bundle");
        fnd::Dictionary info{{"CFBundleIdentifier", fnd::Value("com.example.player")}};
        auto bytes = fnd::plist::serialize(fnd::Value(info), fnd::plist::Format::Xml);
        ASSERT_TRUE(bytes);
        std::ofstream(dir_ / "bundle" / "Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        // The bundle with its identifier must be in place before the file manager is made at the
        // next step, because the root path, and the namespace from the bundle identifier in it,
        // are fixed at construction.
        fnd::Bundle::setMainResourcePath((dir_ / "bundle").string());

        files_ = std::make_shared<ZVZFileManager>();
        ASSERT_TRUE(files_->createReportDirectories());
        queue_ =
            std::make_shared<dispatch::OperationQueue>("com.vodade.ruzoduve.zerozidevez.ios.work-queue", 1);
        transformer_ = std::make_shared<ZVZExistingReportTestTransformer>();
        transport_ = ZVRCORTransport::make("1206", {}, ZVRCORTargetCSH);
        transport_->setTransformerInstance(transformer_);
        installID_ = std::make_shared<ZVZExistingReportTestInstallID>();
        newLaunch();
    }
    void TearDown() override {
        // Queued deletions and sends must finish before the folders and sandbox root go away
        // beneath them.
        queue_->waitUntilAllOperationsAreFinished();
        fnd::Bundle::setMainResourcePath("");
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(dir_);
        VDULoggerResetForTesting();
    }
    // The objects a launch makes, over the same folders.
    void newLaunch() {
        // The callback records the crash time passed for each report sent; the send test expects
        // 2005 and 505, the start times 2000 and 500 plus the 5 seconds crashfacts adds.
        uploader_ =
            std::make_shared<ZVZReportUploader>(queue_, files_, transport_, installID_, "1:99:ios:app",
                                                [this](double t) { crashTimes_.push_back(t); });
        manager_ = std::make_shared<ZVZExistingReportManager>(files_, uploader_, queue_);
    }

    // Crash writes binary image and signal records, ErrorsOnly an error record, LogOnly nothing
    // beyond the log record (collection drops it as not worth sending), and NoMetadata leaves out
    // the metadata file.
    enum class Kind { Crash, ErrorsOnly, LogOnly, NoMetadata };
    // A report folder in a stage directory, started at `started` (seconds since 1970).
    std::string makeReport(const std::string& stageDir, const std::string& id, double started,
                           Kind kind = Kind::Crash) {
        const std::string folder = stageDir + "/" + id;
        std::filesystem::create_directories(folder);
        auto write = [&](const char* name, const std::string& text) {
            std::ofstream(folder + "/" + name) << text;
        };
        if (kind != Kind::NoMetadata) {
            std::ostringstream meta;
            // started_at is truncated to whole seconds. The kept active reports come out newest
            // first by this time: in the first test r6, r5, r4, r3 for 6000 down to 3000.
            meta << R"({"identity":{"session_id":")" << id << R"(","started_at":)" << uint64_t(started)
                 << R"(,"build_version":"18.6.0"}})"
                 << "\n"
                 << R"({"host":{"platform":"ios"}})"
                 << "\n";
            write("metadata.zvzrecord", meta.str());
        }
        write("log_a.zvzrecord", R"({"log":{"msg":"6869"}})"
                                 "\n");
        if (kind == Kind::Crash) {
            crashfacts(folder, started + 5);
        } else if (kind == Kind::ErrorsOnly) {
            write("errors_a.zvzrecord", R"({"error":{"domain":"64"}})"
                                        "\n");
        }
        return folder;
    }
    void crashfacts(const std::string& folder, double time) {
        // Facts about the running test executable, so the stack frame below, the address of
        // finish, falls inside a listed image; that is what lets processing write the
        // signal.zvzrecord.symbolicated file the send test looks for.
        crashrt::ImageFacts self;
        ASSERT_TRUE(crashrt::mainExecutableFacts(self));
        std::ofstream(folder + "/binary_images.zvzrecord")
            << R"({"load":{"path":"/opt/tests","uuid":")" << self.uuidText << R"(","base":)" << self.base
            << R"(,"size":)" << self.size << "}}\n";
        std::ofstream(folder + "/signal.zvzrecord")
            << R"({"signal":{"number":11,"time":)" << uint64_t(time) << "}}\n"
            << R"({"threads":[{"stacktrace":[)"
            << reinterpret_cast<uint64_t>(&ZVZExistingReportManagerTest::finish) << "]}]}\n";
    }
    std::vector<std::string> entries(const std::string& stageDir) {
        std::vector<std::string> names;
        // Names are sorted so the comparisons do not depend on listing order; dot entries are
        // listed here, unlike ZVZFileManager's enumeration.
        for (const auto& e : std::filesystem::directory_iterator(stageDir))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static void finish() {}
    bool logged(const std::string& text) {
        // Pending log writes are flushed first, or a line written by a queue operation could still
        // be missing from the capture.
        VDULoggerWaitForWrites();
        return log_.contains(text);
    }
    // Which report a payload carries, and whether it was symbolicated.
    static bool carries(const std::string& payload, const std::string& text) {
        return payload.find(text) != std::string::npos;
    }

    std::filesystem::path dir_;
    std::shared_ptr<ZVZFileManager> files_;
    std::shared_ptr<dispatch::OperationQueue> queue_;
    std::shared_ptr<ZVZExistingReportTestTransformer> transformer_;
    std::shared_ptr<ZVRCORTransport> transport_;
    std::shared_ptr<ZVZExistingReportTestInstallID> installID_;
    std::shared_ptr<ZVZReportUploader> uploader_;
    std::shared_ptr<ZVZExistingReportManager> manager_;
    std::vector<double> crashTimes_;
    fnd::LogCapture log_;
};

TEST_F(ZVZExistingReportManagerTest, KeepsTheFourNewestActiveReportsWorthSending) {
    const std::string active = files_->activePath();
    // Six crash reports r1..r6 started at 1000..6000. With the limit of 4, r1 and r2 are over it,
    // which gives the "2 unsent reports" line. logonly is newer than all of them but has no
    // events, and nometa has no readable metadata.
    for (int i = 1; i <= 6; ++i) makeReport(active, "r" + std::to_string(i), 1000.0 * i);
    makeReport(active, "logonly", 9000, Kind::LogOnly);
    makeReport(active, "nometa", 9500, Kind::NoMetadata);
    manager_->collectExistingReports();
    // Deletions found at collection run as queue operations, so the disk is checked only after the
    // queue drains.
    queue_->waitUntilAllOperationsAreFinished();

    EXPECT_EQ(manager_->existingUnemptyActiveReportPaths(),
              (std::vector<std::string>{active + "/r6", active + "/r5", active + "/r4", active + "/r3"}));
    EXPECT_EQ(manager_->unsentReportsCount(), 4u);
    ASSERT_TRUE(manager_->newestInternalReport());
    EXPECT_EQ(manager_->newestInternalReport()->identifier(), "r6");
    EXPECT_TRUE(
        logged("Deleting 2 unsent reports over the limit of 4 to prevent disk space from filling up."));
    EXPECT_TRUE(logged("Deleting report folder without readable metadata: " + active + "/nometa"));
    EXPECT_EQ(entries(active), (std::vector<std::string>{"r3", "r4", "r5", "r6"}))
        << "the two oldest, the one without events and the unreadable one are gone";
    EXPECT_TRUE(transformer_->payloads.empty()) << "collecting sends nothing";
}

TEST_F(ZVZExistingReportManagerTest, SendsActiveThenProcessingThenPreparedAndRemovesEachOnceStored) {
    makeReport(files_->activePath(), "older", 1000, Kind::ErrorsOnly);
    makeReport(files_->activePath(), "newer", 2000);
    makeReport(files_->processingPath(), "leftover", 500);
    // Deleted when the leftovers are sent, not at collection; the log line below checks this.
    makeReport(files_->processingPath(), "unreadable", 450, Kind::NoMetadata);
    // A processing leftover was interrupted before its .symbolicated file was complete: it goes as it is.
    makeReport(files_->preparedPath(), "packaged", 400, Kind::ErrorsOnly);
    manager_->collectExistingReports();
    // Non-urgent, so every report is sent by an operation on the queue, and the checks wait for
    // the queue first.
    manager_->sendUnsentReportsWithToken(ZVZDataCollectionToken::validToken(), false);
    queue_->waitUntilAllOperationsAreFinished();

    ASSERT_EQ(transformer_->payloads.size(), 4u);
    const auto& p = transformer_->payloads;
    EXPECT_TRUE(carries(p[0], "\"newer\"") && carries(p[0], "signal.zvzrecord.symbolicated"))
        << "newest first, processed";
    EXPECT_TRUE(carries(p[1], "\"older\""));
    EXPECT_TRUE(carries(p[2], "\"leftover\"") && !carries(p[2], ".symbolicated")) << "sent unsymbolicated";
    EXPECT_TRUE(carries(p[3], "\"packaged\""));
    for (const auto& payload : p) EXPECT_TRUE(carries(payload, "stored-install-uuid"));
    EXPECT_EQ(transformer_->tiers, (std::vector<int>(4, 4)));
    EXPECT_EQ(transformer_->targets, (std::vector<int64_t>(4, 1002)));
    EXPECT_EQ(installID_->checks.load(), 1) << "once, before the first report";
    EXPECT_EQ(crashTimes_, (std::vector<double>{2005, 505}))
        << "\"_ae\" only for the crashes, at their crash time";
    for (auto stage : {files_->activePath(), files_->processingPath(), files_->preparedPath()})
        EXPECT_TRUE(entries(stage).empty()) << stage;
    EXPECT_TRUE(logged("Completed report submission with id: newer"));
    EXPECT_TRUE(logged("Deleting report folder without readable metadata: " + files_->processingPath() +
                       "/unreadable"));
}

TEST_F(ZVZExistingReportManagerTest, AFailedStoreKeepsPreparedForTheNextLaunch) {
    makeReport(files_->activePath(), "refused", 1000);
    // Both fail to store on the first launch and move to prepared; the name only matters on the
    // second launch, where beforeStore picks this report out by its session ID.
    makeReport(files_->activePath(), "unencodable", 900);
    transformer_->refuse = true;
    manager_->collectExistingReports();
    manager_->sendUnsentReportsWithToken(ZVZDataCollectionToken::validToken(), false);
    queue_->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(entries(files_->preparedPath()), (std::vector<std::string>{"refused", "unencodable"}));
    EXPECT_TRUE(logged("Failed to send crash report due to failure writing ZirodeVevaRuderarud event"));

    // Next launch: the packaged folders are offered again without processing. One of them
    // fails to encode (a record file vanished after it was listed): no bytes, so the store
    // refuses it and it stays; the other is stored and removed.
    transformer_->refuse = false;
    // Were it processed again, this file would come back.
    ASSERT_TRUE(std::filesystem::remove(files_->preparedPath() + "/refused/signal.zvzrecord.symbolicated"));
    transformer_->beforeStore = [&](std::shared_ptr<ZVRCOREvent>& event) {
        const auto& bytes = event->serializedDataObjectBytes();
        // The log file is removed only the first time; once it is gone, remove returns false and
        // the event is left as it is.
        if (bytes && carries(std::string(bytes->begin(), bytes->end()), "\"unencodable\"") &&
            std::filesystem::remove(files_->preparedPath() + "/unencodable/log_a.zvzrecord"))
            event = event->copy();  // asks the adapter for its bytes again
    };
    // A fresh manager and uploader, as at the next launch, must find both folders in prepared.
    newLaunch();
    manager_->collectExistingReports();
    EXPECT_EQ(manager_->preparedReportPaths().size(), 2u);
    manager_->sendUnsentReportsWithToken(ZVZDataCollectionToken::validToken(), false);
    queue_->waitUntilAllOperationsAreFinished();
    // The re-encoded unencodable event has no bytes, so written is false and only the other
    // report's payload is kept.
    ASSERT_EQ(transformer_->payloads.size(), 1u);
    EXPECT_FALSE(carries(transformer_->payloads[0], ".symbolicated"))
        << "offered as packaged, not processed again";
    EXPECT_EQ(entries(files_->preparedPath()), (std::vector<std::string>{"unencodable"}));
    EXPECT_TRUE(logged("Error in nanopb encoding for size"));
}

TEST_F(ZVZExistingReportManagerTest, AnUrgentSendBlocksUntilEachReportIsStored) {
    makeReport(files_->activePath(), "first", 2000);
    makeReport(files_->activePath(), "second", 1000);
    // Set before sending, so each report's completion waits for the test to release it.
    transformer_->hold = true;
    manager_->collectExistingReports();
    std::atomic<bool> returned{false};
    // An urgent send blocks its caller until every report is stored, so it runs on its own thread
    // while the test steps through it.
    std::thread starter([&] {
        manager_->sendUnsentReportsWithToken(ZVZDataCollectionToken::validToken(), true);
        returned = true;
    });
    // A failed check below must not leave the sender blocked on a held completion.
    struct Unblock {
        ZVZExistingReportTestTransformer& transformer;
        std::thread& starter;
        // After a normal join the thread is no longer joinable and this does nothing; it acts only
        // when a failed ASSERT leaves the test early.
        ~Unblock() {
            if (!starter.joinable()) return;
            transformer.releaseAll();  // and holds nothing more
            starter.join();
        }
    } unblock{*transformer_, starter};
    // The first report is prepared and offered, and its completion is held; the second has not
    // been offered yet.
    ASSERT_TRUE(transformer_->waitForHeld(1));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(transformer_->payloads.size(), 1u) << "the second waits for the first's completion";
    // Completing the first report lets the sender offer the second, which is held in turn.
    transformer_->releaseOne();
    ASSERT_TRUE(transformer_->waitForHeld(1));
    EXPECT_EQ(transformer_->payloads.size(), 2u);
    EXPECT_FALSE(returned.load());
    transformer_->releaseOne();
    starter.join();
    EXPECT_TRUE(returned.load());
    // first, started at 2000, is newer than second, so it goes first.
    EXPECT_TRUE(carries(transformer_->payloads[0], "\"first\""));
    EXPECT_TRUE(entries(files_->preparedPath()).empty()) << "each removed once stored";
    // Any operations the sends queued finish before TearDown removes the folders.
    queue_->waitUntilAllOperationsAreFinished();
}

TEST_F(ZVZExistingReportManagerTest, DeletingSparesTheCurrentRunsFolder) {
    makeReport(files_->activePath(), "a", 1000);
    makeReport(files_->activePath(), "b", 2000, Kind::ErrorsOnly);
    makeReport(files_->processingPath(), "p", 500);
    makeReport(files_->preparedPath(), "q", 400);
    manager_->collectExistingReports();
    // Made after collection, so the lists do not include it, and deleteUnsentReports leaves it in
    // place.
    const std::string current = makeReport(files_->activePath(), "current", 3000);
    manager_->deleteUnsentReports();
    queue_->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(entries(files_->activePath()), (std::vector<std::string>{"current"}));
    EXPECT_TRUE(entries(files_->processingPath()).empty());
    EXPECT_TRUE(entries(files_->preparedPath()).empty());
    // A count of 2 is the active reports a and b; the processing and prepared leftovers do not
    // count.
    EXPECT_EQ(manager_->unsentReportsCount(), 2u) << "the lists keep their contents";
    EXPECT_TRUE(transformer_->payloads.empty());
}

TEST_F(ZVZExistingReportManagerTest, WithoutAValidTokenNothingMoves) {
    const std::string folder = makeReport(files_->activePath(), "a", 1000);
    // With no valid token the uploader's own entry points do nothing, called directly and through
    // the manager alike; the folder stays and nothing is offered to the transformer.
    uploader_->prepareAndSubmitReport(ZVZInternalReport::reportWithPath(folder), nullptr, true, true);
    uploader_->uploadPackagedReportAtPath(folder, nullptr, true);
    manager_->collectExistingReports();
    manager_->sendUnsentReportsWithToken(nullptr, true);
    queue_->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(logged("Data collection disabled and report will not be submitted"));
    EXPECT_TRUE(logged("A report upload was requested with an invalid data collection token."));
    EXPECT_EQ(entries(files_->activePath()), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(transformer_->payloads.empty());
}

}  // namespace
