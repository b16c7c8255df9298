/*
 * Tests the peer resource path end to end under a virtual clock: the segment format, the host
 * serving registered and bundled resources, the loader putting segments together, re-requesting
 * gaps and timing out, the manager sharing, ordering, capping and caching loads, and the sender
 * pausing on a full socket buffer. Each test gets a fresh fixture with its own temporary root for
 * the sandbox home and main bundle, a log capture, and a new WiredPair whose `a` side plays the
 * host and `b` side the client. `aOnB` is the host as the client sees it, and `bOnA` is the client
 * as the host sees it. Tests drive the wire directly: deliverToDelegates feeds in a datagram,
 * sent() reads what a side sent, and setSpace and injectStatus shape the socket buffer. Nothing
 * timed happens until a test calls runUntilIdle or advance on the clock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "pavirel/databus/DBAnswerBudget.h"
#include "pavirel/resources/PVPeerResourceHost.h"
#include "pavirel/resources/PVPeerResourceLoader.h"
#include "pavirel/resources/PVPeerResourceManager.h"
#include "pavirel/resources/PVPeerResourceSender.h"
#include "pavirel/resources/PVResourceFileName.h"
#include "pavirel/resources/testing/TestBytes.h"
#include "pavirel/resources/testing/WiredEndpoints.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/ports/PVPortRecord.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "pavirel/types/testing/PeerRecords.h"
#include "pavirel/util/PVRejectionLog.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Image.h"

namespace {

namespace fs = std::filesystem;
using pvtest::WiredPair;
using Bytes = std::vector<uint8_t>;

using pvtest::patternBytes;
// Returns the shared test pattern of n bytes; it is used wherever the content only has to survive
// the transfer unchanged.
Bytes pattern(size_t n) {
    return patternBytes(n);
}

// Returns the PNG encoding of a blank w×h image. It dereferences the optional from pngData, so
// encoding has to succeed.
Bytes pngOf(int w, int h) {
    auto image = ui::Image::blank(w, h);
    return *image->pngData();
}

// Each test owns a root named after the process ID and the test name, so tests and concurrent runs
// never share a sandbox or bundle.
struct ResourcesTest : ::testing::Test {
    dispatch::VirtualClock clock;
    fnd::LogCapture log;
    fs::path root =
        fs::temp_directory_path() / ("pv-resources-" + std::to_string(getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path bundle = root / "bundle";
    WiredPair wire;

    // Clears leftovers from an earlier run before pointing the sandbox home and the main bundle
    // into this test's root. Tests that need a packet size or peer names other than the default
    // replace `wire` themselves.
    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(bundle);
        fnd::FileManager::setSandboxRoot((root / "home").string());
        fnd::Bundle::setMainResourcePath(bundle.string());
        wire = WiredPair::make();
    }
    // Resets the global sandbox and bundle paths before deleting the folder, so no later code
    // resolves paths into a removed directory.
    void TearDown() override {
        fnd::Bundle::setMainResourcePath("");
        fnd::FileManager::setSandboxRoot("");
        fs::remove_all(root);
    }
    // Creates parent folders first, so tests can place files deep inside the bundle or cache.
    void writeFile(const fs::path& p, const Bytes& b) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    // A loader on the client side, collecting what it delivers.
    struct Load {
        // Kept alive by the record; callers hold the record, not the loader.
        std::shared_ptr<PVPeerResourceLoader> loader;
        Bytes data;
        // The size of each delivered block, in order, so tests can check segment boundaries as
        // well as the total.
        std::vector<uint32_t> chunks;
        int completions = 0;
        std::optional<fnd::Error> error;
        // Virtual-clock time of the last completion, used to measure time-outs and pacing.
        double endedAt = 0;
    };
    // Makes a client-side loader for resource `id` from the host, wires its blocks into a new
    // record and starts it at once. Some loaders deliver data and request segments during start(),
    // so the record already shows it before the clock runs.
    std::shared_ptr<Load> load(uint32_t id) {
        auto l = std::make_shared<Load>();
        l->loader = PVPeerResourceLoader::make(wire.aOnB, id, wire.b);
        // The blocks hold the record weakly: it holds the loader, which holds them.
        std::weak_ptr<Load> weak = l;
        l->loader->setDataBlock([weak](const Bytes& d) {
            if (auto l = weak.lock()) {
                l->chunks.push_back(uint32_t(d.size()));
                l->data.insert(l->data.end(), d.begin(), d.end());
            }
        });
        // The completion block also captures the fixture to read the clock. Records must therefore
        // not outlive the test.
        l->loader->setCompletionBlock([weak, this](const std::optional<fnd::Error>& e) {
            if (auto l = weak.lock()) {
                ++l->completions;
                l->error = e;
                l->endedAt = clock.now();
            }
        });
        l->loader->start();
        return l;
    }
    // Hands the client a segment as if the host had sent it.
    void deliverToClient(const Bytes& m) { wire.b->deliverToDelegates(m.data(), m.size(), wire.aOnB); }
    // Parses every datagram the client sent and silently skips those that are not resource
    // requests; index 0 is the loader's first request.
    std::vector<PVResourceRequest> requestsSentByClient() {
        std::vector<PVResourceRequest> out;
        for (const auto& m : wire.b->sent())
            if (auto r = PVReadResourceRequest(m)) out.push_back(*r);
        return out;
    }
    // Returns `a`'s raw sent messages through `keep` and the parsed segments as the result.
    // keep[i] lines up with segments[i] only when every message parses, as in the not-found tests.
    std::vector<PVResourceSegment> segmentsSentByHost(std::vector<Bytes>& keep) {
        keep = wire.a->sent();
        std::vector<PVResourceSegment> out;
        for (const auto& m : keep)
            if (auto s = PVReadResourceSegment(m)) out.push_back(*s);
        return out;
    }
};

// With 1492-byte packets each segment carries 1472 bytes of data behind a 20-byte header. 10000
// bytes then make 6 full segments plus 1168 bytes, that is 7 segments, and the last message is
// 1168 + 20 = 1188 bytes.
TEST_F(ResourcesTest, SegmentSizesFollowThePacketSize) {
    const Bytes r = pattern(10000);
    std::vector<size_t> lengths;
    // Asks for segments by index until the builder returns nothing, which is how the end of the
    // resource shows.
    for (uint32_t i = 0;; ++i) {
        auto m = PVResourceSegmentMessage(9, r, 1492, i);
        if (!m) break;
        lengths.push_back(m->size());
        auto s = PVReadResourceSegment(*m);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->segmentCount, 7u);
        EXPECT_EQ(s->segmentIndex, i);
        EXPECT_EQ((*m)[3 + 5], 7);  // the 8-bit count is used below 256
    }
    ASSERT_EQ(lengths.size(), 7u);
    EXPECT_EQ(lengths.back(), 1188u);
    EXPECT_EQ(lengths.front(), 1492u);
    EXPECT_FALSE(PVResourceSegmentMessage(9, {}, 1492, 0));
    // A 20-byte packet is exactly the header with no data room.
    EXPECT_FALSE(PVResourceSegmentMessage(9, r, 20, 0));  // no room for data: nothing, no division by zero
    // 256 segments and more: the 8-bit fields are 0, the 32-bit ones carry the values.
    const Bytes big = pattern(256 * 100);
    // 120-byte packets leave 100 data bytes, so 25600 bytes make exactly 256 segments. Index 255
    // is the last one that exists.
    auto last = PVResourceSegmentMessage(9, big, 120, 255);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)[3 + 5], 0);
    // The byte after the 8-bit count, which holds the index below 256, is 0 as well here.
    EXPECT_EQ((*last)[3 + 6], 0);
    EXPECT_EQ(PVReadResourceSegment(*last)->segmentCount, 256u);
    EXPECT_EQ(PVReadResourceSegment(*last)->segmentIndex, 255u);
}

// Two app icons sit in the bundle; the host serves the larger one under ID 1.
TEST_F(ResourcesTest, IconLoadsFromHostToLoader) {
    const Bytes icon = pngOf(60, 60);
    writeFile(bundle / "AppIcon60x60@2x.png", icon);
    writeFile(bundle / "AppIcon20x20.png", pngOf(20, 20));
    auto host = PVPeerResourceHost::make(wire.a);
    // Registered with the host when it is made, straight from the bundle files.
    EXPECT_NE(host->contentBasedResourceIDOfAppIcon(), 0u);
    auto l = load(1);
    clock.runUntilIdle();
    EXPECT_EQ(l->completions, 1);
    EXPECT_FALSE(l->error);
    EXPECT_EQ(l->data, icon);  // the larger file wins
    EXPECT_FLOAT_EQ(l->loader->progress(), 1.0f);
}

// Rebuilds the wire with 1492-byte packets so the chunk sizes match the format test: six 1472-byte
// blocks and 1168, which add up to 10000.
TEST_F(ResourcesTest, LargeResourceInManySegmentsAcrossTheNetworkSize) {
    wire = WiredPair::make(1492);
    auto host = PVPeerResourceHost::make(wire.a);
    // Bytes that are no image are served as they are.
    auto registered = std::make_shared<const Bytes>(pattern(10000));
    const uint32_t id = host->addImageResource(registered);
    EXPECT_GE(id, 1000u);
    // Registering the same shared object twice does not create a second ID.
    EXPECT_EQ(host->addImageResource(registered), id);  // same object: same ID
    auto l = load(id);
    clock.runUntilIdle();
    ASSERT_EQ(l->completions, 1);
    EXPECT_EQ(l->data, *registered);
    EXPECT_EQ(l->chunks, (std::vector<uint32_t>{1472, 1472, 1472, 1472, 1472, 1472, 1168}));
}

// No host runs here: the test plays the host by handing the client segments itself and reading the
// client's requests.
TEST_F(ResourcesTest, OutOfOrderSegmentsCauseOneReRequestPerGap) {
    auto l = load(42);
    const Bytes r = pattern(30);
    auto seg = [&](uint32_t i) {
        return *PVResourceSegmentMessage(42, r, 30, i);
    };  // 10 bytes each, 3 segments
    deliverToClient(seg(0));
    // Skipping segment 1 opens a gap; the client answers with one re-request starting at 1, its
    // second request after the one made by start().
    deliverToClient(seg(2));
    deliverToClient(seg(2));  // still awaiting the re-request: no second one
    clock.runUntilIdle();
    auto requests = requestsSentByClient();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].firstSegment, 1u);
    deliverToClient(seg(1));
    deliverToClient(seg(1));  // a repeat: dropped
    // Segment 2 comes again after the gap is filled, as a host answering the re-request from
    // segment 1 would send it. The data then arrives in order as three 10-byte blocks.
    deliverToClient(seg(2));
    clock.runUntilIdle();
    EXPECT_EQ(l->completions, 1);
    EXPECT_EQ(l->data, r);
    EXPECT_EQ(l->chunks, (std::vector<uint32_t>{10, 10, 10}));
    // Filling the gap and the repeats bring no further request.
    EXPECT_EQ(requestsSentByClient().size(), 2u);
}

TEST_F(ResourcesTest, OversizedResourceIsRefused) {
    auto l = load(42);
    const Bytes chunk(8000, 1);
    // 3,000 segments of 8,000 bytes announced: beyond what an image may take.
    deliverToClient(PVWriteResourceSegment(42, 3000, 0, chunk));
    clock.runUntilIdle();
    ASSERT_EQ(l->completions, 1);
    // Code 2 is the loader's refusal of an oversized announcement, and no data block is delivered
    // before it.
    EXPECT_EQ(l->error->code(), 2);
    EXPECT_TRUE(l->data.empty());
}

TEST_F(ResourcesTest, SilenceGivesElevenRequestsThenTimedOut) {
    const double start = clock.now();
    auto l = load(7);
    // Stops just short of 5.5 s to prove the loader has not yet given up, then steps past it.
    clock.advance(5.4);
    EXPECT_EQ(l->completions, 0);
    clock.advance(0.2);
    EXPECT_EQ(requestsSentByClient().size(), 11u);
    ASSERT_EQ(l->completions, 1);
    EXPECT_EQ(l->error->code(), 0);
    EXPECT_EQ(l->error->localizedDescription(), "Timed out");
    EXPECT_NEAR(l->endedAt - start, 5.5, 1e-6);
    EXPECT_TRUE(log.contains("Timed out getting resource <7> from"));
}

// However many loads from one silent peer time out, their lines come at a fixed rate: one
// per interval, the next one with the count held back.
TEST_F(ResourcesTest, TimeOutLinesOfOnePeerComeAtAFixedRate) {
    // Fifty loads from the same silent peer all time out within the same 6 seconds.
    std::vector<std::shared_ptr<Load>> loads;
    for (uint32_t id = 100; id < 150; ++id) loads.push_back(load(id));
    clock.advance(6);
    for (const auto& l : loads) ASSERT_EQ(l->completions, 1);
    // Only the first time-out of the interval is logged.
    EXPECT_EQ(log.count("Timed out getting resource <"), 1u);
    clock.advance(PVRejectionLog::kInterval);
    // A load after the interval logs again and reports the 50 − 1 = 49 lines held back.
    auto last = load(7);
    clock.advance(6);
    ASSERT_EQ(last->completions, 1);
    EXPECT_EQ(log.count("Timed out getting resource <"), 2u);
    EXPECT_TRUE(log.contains("Timed out getting resource <7> from"));
    EXPECT_TRUE(log.contains("(49 more since)"));
}

// In Developer Mode every request is worth a line, but however many loads ask one peer
// again and again, its request lines come at most once per interval.
TEST_F(ResourcesTest, RequestLinesOfOnePeerComeAtAFixedRateInDeveloperMode) {
    // Raises the debug level for the test's lifetime and restores 0 even when an assertion returns
    // early.
    struct DeveloperMode {
        DeveloperMode() { PVUTLogger::setDebugLevel(10); }
        ~DeveloperMode() { PVUTLogger::setDebugLevel(0); }
    } developerMode;
    std::vector<std::shared_ptr<Load>> loads;
    for (uint32_t id = 200; id < 250; ++id) loads.push_back(load(id));
    clock.advance(6);
    for (const auto& l : loads) ASSERT_EQ(l->completions, 1);
    // 50 loads, each sending its 11 requests, give 550 requests, yet only one request line is
    // logged.
    EXPECT_EQ(requestsSentByClient().size(), 50u * 11u);
    EXPECT_EQ(log.count("(Requesting resource with ID: "), 1u);
    clock.advance(PVRejectionLog::kInterval);
    auto last = load(7);
    clock.runUntilIdle();
    EXPECT_EQ(log.count("(Requesting resource with ID: "), 2u);
    // The first request of load 7 comes after the interval and reports 550 − 1 = 549 held-back
    // lines.
    EXPECT_TRUE(log.contains("(Requesting resource with ID: 7 (PV002730)) (549 more since) (from "));
    // Lets load 7 run through its time-out before the test ends.
    clock.advance(6);
}

// The manager is allowed 3 attempts, but the host's not-found answer ends the load after one
// request with no retry.
TEST_F(ResourcesTest, UnknownResourceIsNotFoundWithoutRetry) {
    auto host = PVPeerResourceHost::make(wire.a);
    auto manager = PVPeerResourceManager::make(wire.b);
    auto peer = PVPeer::peerWithDBPeer(wire.aOnB);
    std::optional<fnd::Error> error;
    int calls = 0;
    manager->startLoadOfResourceWithID(
        5555, peer,
        [&](ui::ImagePtr image, const std::optional<fnd::Error>& e) {
            ++calls;
            EXPECT_EQ(image, nullptr);
            error = e;
        },
        3);
    // Thirty seconds covers any retries the 3 attempts could make, so a single request really
    // means no retry happened.
    clock.advance(30);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(error->domain(), kPVPeerResourceLoaderErrorDomain);
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(wire.b->sentOfType(PVMessageTypeResourceRequest), 1u);
    std::vector<Bytes> keep;
    auto segments = segmentsSentByHost(keep);
    ASSERT_EQ(segments.size(), 1u);
    // 20 bytes is the bare segment header: a not-found answer carries no data.
    EXPECT_EQ(keep[0].size(), 20u);
    EXPECT_TRUE(segments[0].notFound());
    EXPECT_TRUE(log.contains("Resource <5555> not found (requested by"));
}

// Two calls for one resource from one peer share a loader. Each completion runs once, in the order
// the calls were made, and each notification is posted once.
TEST_F(ResourcesTest, TwoCallersShareOneLoader) {
    auto host = PVPeerResourceHost::make(wire.a);
    const uint32_t id = host->addImageResource(std::make_shared<const Bytes>(pngOf(8, 8)));
    auto manager = PVPeerResourceManager::make(wire.b);
    auto peer = PVPeer::peerWithDBPeer(wire.aOnB);
    int willLoad = 0, didLoad = 0;
    // Observers capture locals by reference, so they are removed at the end before those locals
    // go.
    auto t1 = fnd::NotificationCenter::defaultCenter().addObserver(
        kPVPeerResourceManagerWillLoadResourceNotification, nullptr,
        [&](const fnd::Notification&) { ++willLoad; });
    auto t2 = fnd::NotificationCenter::defaultCenter().addObserver(
        kPVPeerResourceManagerDidLoadResourceNotification, nullptr, [&](const fnd::Notification& n) {
            ++didLoad;
            // The peer's name, which the default WiredPair gives as "Host", is also the prefix of
            // the cache file checked below.
            EXPECT_EQ(n.userInfo.find("peer")->string(), "Host");
            EXPECT_EQ(n.userInfo.objectAs<PVPeer>("peer"), peer);
        });
    std::vector<int> order;
    manager->startLoadOfResourceWithID(id, peer,
                                       [&](ui::ImagePtr i, const auto&) { order.push_back(i ? 1 : -1); });
    manager->startLoadOfResourceWithID(id, peer,
                                       [&](ui::ImagePtr i, const auto&) { order.push_back(i ? 2 : -2); });
    EXPECT_EQ(manager->loaderCount(), 1u);
    clock.runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(willLoad, 1);
    EXPECT_EQ(didLoad, 1);
    EXPECT_NE(manager->imageResourceWithID(id, peer), nullptr);
    // The cache file name is the peer name, the resource ID and ".png".
    EXPECT_TRUE(fs::exists(manager->cachePath() + "/Host." + std::to_string(id) + ".png"));
    EXPECT_FLOAT_EQ(manager->loadingProgressOfImageResourceWithID(id, peer), 1.0f);
    fnd::NotificationCenter::defaultCenter().removeObserver(t1);
    fnd::NotificationCenter::defaultCenter().removeObserver(t2);
}

// With serialized requests the first call starts at once. When it ends, the newest waiting call
// (C) goes before the older one (B).
TEST_F(ResourcesTest, SerializedRequestsTakeTheNewestNext) {
    auto host = PVPeerResourceHost::make(wire.a);
    std::vector<uint32_t> ids;
    for (int i = 1; i <= 3; ++i)
        ids.push_back(host->addImageResource(std::make_shared<const Bytes>(pngOf(4 + i, 4))));
    auto manager = PVPeerResourceManager::make(wire.b);
    manager->setSerializeRequests(true);
    auto peer = PVPeer::peerWithDBPeer(wire.aOnB);
    std::vector<char> order;
    for (int i = 0; i < 3; ++i)
        manager->startLoadOfResourceWithID(
            ids[i], peer, [&, i](ui::ImagePtr, const auto&) { order.push_back(char('A' + i)); });
    clock.runUntilIdle();
    EXPECT_EQ(order, (std::vector<char>{'A', 'C', 'B'}));
}

// A copy in the bundle's ResourceCache folder under the peer's file name is used instead of asking
// the host; no host is even made.
TEST_F(ResourcesTest, ShippedCopyTakesThePlaceOfADownload) {
    const Bytes png = pngOf(12, 12);
    writeFile(bundle / "ResourceCache" / "Host.77.png", png);
    auto l = load(77);
    // The data is delivered during start(), but the completion waits for the clock to run.
    EXPECT_EQ(l->data, png);  // handed over at once
    EXPECT_EQ(l->completions, 0);
    clock.runUntilIdle();
    EXPECT_EQ(l->completions, 1);
    EXPECT_FALSE(l->error);
    // Nothing goes out on the wire: not even the first request.
    EXPECT_EQ(wire.b->sent().size(), 0u);
    EXPECT_FLOAT_EQ(l->loader->progress(), 1.0f);
    EXPECT_EQ(l->chunks.size(), 1u);
}

// The inner block's manager goes out of scope before a new manager is made, so the pruning seen at
// the end comes from the second manager's setup.
TEST_F(ResourcesTest, StaleFilesAreIgnoredAndPruningKeepsTheNewest200) {
    auto peer = PVPeer::peerWithDBPeer(wire.aOnB);
    {
        auto manager = PVPeerResourceManager::make(wire.b);
        const std::string path = manager->pathForResourceWithID(1234, *peer);
        writeFile(path, pngOf(5, 5));
        (void)fnd::FileManager::defaultManager().setModificationDate(
            path, fnd::Date::fromUnix(fnd::Date::now().unixSeconds() - 6 * 86400));
        EXPECT_EQ(manager->imageResourceWithID(1234, peer), nullptr);
        EXPECT_FLOAT_EQ(manager->loadingProgressOfImageResourceWithID(1234, peer), 0.0f);
        manager->setCacheNeverOutdates(true);
        EXPECT_NE(manager->imageResourceWithID(1234, peer), nullptr);
        // Removes the 1234 file so the folder holds exactly the 250 files written next.
        fs::remove(path);
        for (int i = 0; i < 250; ++i) {
            const std::string p = manager->cachePath() + "/Peer." + std::to_string(2000 + i) + ".png";
            writeFile(p, {1});
            (void)fnd::FileManager::defaultManager().setModificationDate(p, fnd::Date::fromUnix(1'600'000'000.0 + i));
        }
    }
    auto manager = PVPeerResourceManager::make(wire.b);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(manager->cachePath()))
        left.push_back(e.path().filename().string());
    // Of 250 files the newest 200 stay: 2050 to 2249 are kept and 2000 to 2049 are deleted.
    EXPECT_EQ(left.size(), 200u);
    EXPECT_FALSE(fs::exists(manager->cachePath() + "/Peer.2049.png"));
    EXPECT_TRUE(fs::exists(manager->cachePath() + "/Peer.2050.png"));
}

TEST_F(ResourcesTest, HostilePeerNamesStayInTheCacheFolder) {
    // Slash, percent and NUL in a peer name are percent-encoded, so a name can neither climb out
    // of the cache folder nor cut the file name short.
    EXPECT_EQ(PVResourceFileName("Synth", 5), "Synth.5.png");
    EXPECT_EQ(PVResourceFileName("../../x", 5), "..%2F..%2Fx.5.png");
    EXPECT_EQ(PVResourceFileName("a/b%", 5), "a%2Fb%25.5.png");
    EXPECT_EQ(PVResourceFileName(std::string("n\0l", 3), 5), "n%00l.5.png");
    // Each pass gives the host a hostile name, loads one image and checks that the single PNG
    // under home sits directly in the cache folder.
    for (const std::string name : {"../../x", "a/b"}) {
        wire = WiredPair::make(8192, name, "Client");
        auto host = PVPeerResourceHost::make(wire.a);
        const uint32_t id = host->addImageResource(std::make_shared<const Bytes>(pngOf(6, 6)));
        auto manager = PVPeerResourceManager::make(wire.b);
        auto peer = PVPeer::peerWithDBPeer(wire.aOnB);
        bool loaded = false;
        manager->startLoadOfResourceWithID(id, peer,
                                           [&](ui::ImagePtr i, const auto&) { loaded = i != nullptr; });
        clock.runUntilIdle();
        EXPECT_TRUE(loaded) << name;
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(root / "home"))
            if (e.is_regular_file() && e.path().extension() == ".png") files.push_back(e.path().string());
        ASSERT_EQ(files.size(), 1u) << name;
        EXPECT_EQ(fs::path(files[0]).parent_path().string(), manager->cachePath()) << name;
        // Clears the home folder so the next name's check again finds exactly one file.
        fs::remove_all(root / "home");
    }
}

TEST_F(ResourcesTest, EmptyResourceSendsNothingAndCompletes) {
    auto sender = PVPeerResourceSender::make(wire.bOnA, 3, std::make_shared<const Bytes>(), wire.a);
    int done = 0;
    // A success adds 1 and an error adds 100, so a total of 1 means exactly one completion and no
    // error.
    sender->setCompletionBlock([&](const auto& e) { done += e ? 100 : 1; });
    sender->start();
    clock.runUntilIdle();
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(wire.a->sent().empty());
}

// The first send succeeds. The second meets a full buffer, so the loop ends and holds segment 1
// until the wire reports space again.
TEST_F(ResourcesTest, FullSocketBufferPausesUntilThePeerCanSend) {
    auto host = PVPeerResourceHost::make(wire.a);
    const Bytes big = pattern(40000);
    auto sender = PVPeerResourceSender::make(wire.bOnA, 2000, std::make_shared<const Bytes>(big), wire.a);
    wire.a->setSpace(false);
    wire.a->injectStatus(0);
    wire.a->injectStatus(kDBSendStatusNoSpace);  // the second segment meets a full buffer
    int done = 0;
    sender->setCompletionBlock([&](const auto& e) { done += e ? 100 : 1; });
    sender->start();
    clock.runUntilIdle();
    EXPECT_FALSE(sender->isRunning());
    EXPECT_EQ(done, 0);
    // The send that failed with the full-buffer status is not counted as sent.
    EXPECT_EQ(wire.a->sent().size(), 1u);  // segment 0 only
    wire.a->setSpace(true);                // "can send": the held segment goes, then the loop resumes there
    clock.runUntilIdle();
    EXPECT_EQ(done, 1);
    std::vector<Bytes> keep;
    auto segments = segmentsSentByHost(keep);
    // Segment 1 appears twice: once as the held datagram sent again, and once more because the
    // loop restarts at the position it stopped at.
    ASSERT_EQ(segments.size(), 6u);  // 0, 1 (held), 1 (resumed), 2, 3, 4
    EXPECT_EQ(segments[1].segmentIndex, 1u);
    EXPECT_EQ(segments[2].segmentIndex, 1u);
    EXPECT_EQ(segments[5].segmentIndex, 4u);
}

// A megabyte for a peer outside any connection: the budget's burst goes at once, the rest
// at the pace of the peer's byte budget, and the loader gets it whole, without a time-out
// or a second request.
TEST_F(ResourcesTest, ResourceOfAnySizeReachesAPeerOutsideAConnectionAtItsBudgetsPace) {
    // The client side starts outside any connection, so the host's answers are paced by the
    // per-peer answer budget.
    auto host = PVPeerResourceHost::make(wire.a);
    auto image = std::make_shared<const Bytes>(pattern(1u << 20));
    const uint32_t id = host->addImageResource(image);
    ASSERT_FALSE(wire.bOnA->answerBudget().inConnection());
    const double start = clock.now();
    auto l = load(id);
    // Advances in 0.05 s steps, at most 20 s of virtual time, until the load completes.
    for (int i = 0; i < 400 && l->completions == 0; ++i) clock.advance(0.05);
    ASSERT_EQ(l->completions, 1);
    EXPECT_FALSE(l->error);
    EXPECT_TRUE(l->data == *image);
    EXPECT_EQ(requestsSentByClient().size(), 1u);
    // The expected time is the bytes beyond the burst divided by the budget's rate, allowing 0.1 s
    // early or 0.5 s late for step size.
    const double paced =
        (double(image->size()) - DBAnswerBudget::kByteBurst) / DBAnswerBudget::kBytesPerSecond;
    EXPECT_GE(l->endedAt - start, paced - 0.1);
    EXPECT_LE(l->endedAt - start, paced + 0.5);
    // Pacing never pushed the budget into refusing an answer, which is why one request was enough.
    EXPECT_EQ(wire.bOnA->answerBudget().refused(), 0u);
}

TEST_F(ResourcesTest, RequestWhileRunningMovesTheRunningSender) {
    auto host = PVPeerResourceHost::make(wire.a);
    const uint32_t id = host->addImageResource(std::make_shared<const Bytes>(pattern(40000)));
    wire.a->setSpace(false);
    // Segments 0 to 2 go out; segment 3 meets the full buffer and the sender pauses holding it.
    for (int i = 0; i < 3; ++i) wire.a->injectStatus(0);
    wire.a->injectStatus(kDBSendStatusNoSpace);  // hold the transfer at segment 3
    const auto request = PVWriteResourceRequest(id, 0);
    wire.a->deliverToDelegates(request.data(), request.size(), wire.bOnA);
    clock.runUntilIdle();
    EXPECT_EQ(host->runningSenderCount(), 1u);
    // A second request for the same resource from segment 1 goes to the paused sender rather than
    // starting a new one.
    const auto again = PVWriteResourceRequest(id, 1);
    wire.a->deliverToDelegates(again.data(), again.size(), wire.bOnA);
    clock.runUntilIdle();
    EXPECT_EQ(host->runningSenderCount(), 1u);  // no second sender
    // Clears the record of sent messages so only what follows the new space is checked.
    wire.a->clearSent();
    wire.a->setSpace(true);
    clock.runUntilIdle();
    std::vector<Bytes> keep;
    auto segments = segmentsSentByHost(keep);
    ASSERT_GE(segments.size(), 2u);
    // Unlike the plain pause, the loop does not resume at segment 3 but at 1, where the request
    // moved it.
    EXPECT_EQ(segments[0].segmentIndex, 3u);  // the held segment
    EXPECT_EQ(segments[1].segmentIndex, 1u);  // then where the request moved it
    EXPECT_EQ(host->runningSenderCount(), 0u);
}

// Every running sender's first segment meets a full buffer, so each one pauses while running.
// Requests beyond the cap wait, four of the twelve here.
TEST_F(ResourcesTest, HostRunsABoundedNumberOfSendersAndQueuesTheRest) {
    auto host = PVPeerResourceHost::make(wire.a);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 12; ++i)
        ids.push_back(host->addImageResource(std::make_shared<const Bytes>(pngOf(3 + i, 3))));
    wire.a->setSpace(false);
    for (size_t i = 0; i < PVPeerResourceHost::kMaxRunningSenders; ++i)
        wire.a->injectStatus(kDBSendStatusNoSpace);
    for (uint32_t id : ids) host->sendResource(id, wire.bOnA, 0);
    clock.runUntilIdle();
    EXPECT_EQ(host->runningSenderCount(), PVPeerResourceHost::kMaxRunningSenders);
    EXPECT_EQ(host->waitingRequestCount(), 4u);
    wire.a->setSpace(true);
    clock.runUntilIdle();
    // Once space returns every sender finishes and the waiting requests are started in turn; all
    // twelve resources are served.
    EXPECT_EQ(host->runningSenderCount(), 0u);
    EXPECT_EQ(host->waitingRequestCount(), 0u);
    std::set<uint32_t> served;
    std::vector<Bytes> keep;
    for (const auto& s : segmentsSentByHost(keep)) served.insert(s.resourceID);
    EXPECT_EQ(served.size(), 12u);
}

TEST_F(ResourcesTest, ContentBasedIDs) {
    // SHA-1("abc") begins a9 99 3e 36: 0x363e99a9.
    EXPECT_EQ(PVPeerResourceHost::contentBasedIDFromData({'a', 'b', 'c'}), 0x363e99a9u);
    // SHA-1("img6006801") begins with 584 read little-endian: the ID is 1584.
    const std::string low = "img6006801";
    EXPECT_EQ(PVPeerResourceHost::contentBasedIDFromData(Bytes(low.begin(), low.end())), 1584u);
}

// No icon files are in the bundle, so ID 1 has no resource.
TEST_F(ResourcesTest, NoIconLogsOnceAndRequestsGetNotFound) {
    auto host = PVPeerResourceHost::make(wire.a);
    EXPECT_EQ(host->resourceWithID(1), nullptr);
    // The not-found answer is sent at once: the segments are read without running the clock.
    host->sendResource(1, wire.bOnA, 0);
    std::vector<Bytes> keep;
    auto segments = segmentsSentByHost(keep);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].notFound());
    // The missing-icon warning comes at most once however often it is looked up.
    EXPECT_LE(log.count("Your app icon could not be found by Pavirel."), 1u);
}

}  // namespace

// A peer's trigger buttons and its ports' icons show the images the manager holds for it
// (here: already in its cache), and a trigger made before the manager was handed over gets
// it too.
TEST_F(ResourcesTest, APeersTriggersAndPortIconsShowTheImagesItsManagerHolds) {
    // Both images are put straight into the manager's cache, so showing them needs no transfer.
    auto manager = PVPeerResourceManager::make(wire.b);
    auto peer = PVPeer::peerWithDBPeer(wire.aOnB);
    const Bytes trigger = pngOf(20, 20), port = pngOf(8, 8);
    writeFile(manager->pathForResourceWithID(4001, *peer), trigger);
    writeFile(manager->pathForResourceWithID(4002, *peer), port);
    fnd::Value button = pvtest::buttonRecord(7);
    fnd::Data record = button.data();
    // Writes resource ID 4001 little-endian into bytes 8 to 11 of the button record, where the
    // trigger reads its icon's resource ID.
    for (int i = 0; i < 4; ++i) record[8 + i] = uint8_t(4001u >> (8 * i));
    PVPortRecord out;
    out.name = "Out";
    out.iconID = 4002;
    wire.aOnB->setMetadata({{"triggers[0]", fnd::Value(record)},
                            {"outputs[0]", fnd::Value(fnd::Data(PVWritePortRecord(out)))}});
    ASSERT_EQ(peer->triggers().size(), 1u);
    ASSERT_EQ(peer->audioSenderPorts().size(), 1u);
    auto buttonTrigger = std::dynamic_pointer_cast<PVPeerButtonTrigger>(peer->triggers()[0]);
    ASSERT_TRUE(buttonTrigger);
    // Until the peer has a manager the trigger shows the blank image and the port shows no icon.
    const auto blank = ui::Image::named("Blank-Trigger");
    EXPECT_EQ(buttonTrigger->icon(), blank);
    EXPECT_EQ(peer->audioSenderPorts()[0]->icon(), nullptr);

    peer->setResourceManager(manager);
    ASSERT_NE(buttonTrigger->icon(), blank);
    // The icon is compared as re-encoded PNG: the trigger holds a decoded image, not the cached
    // bytes.
    EXPECT_EQ(*buttonTrigger->icon()->pngData(), *(*ui::Image::fromData(trigger.data(), trigger.size()))->pngData());
    ASSERT_NE(peer->audioSenderPorts()[0]->icon(), nullptr);
    EXPECT_EQ(*peer->audioSenderPorts()[0]->icon(), port);

    // Triggers that come later are made with the manager.
    fnd::Data second = pvtest::buttonRecord(8).data();
    for (int i = 0; i < 4; ++i) second[8 + i] = uint8_t(4001u >> (8 * i));
    // Setting the metadata again keeps trigger 0 and adds trigger 1, which must be made with the
    // manager already attached.
    wire.aOnB->setMetadata({{"triggers[0]", fnd::Value(record)}, {"triggers[1]", fnd::Value(second)}});
    ASSERT_EQ(peer->triggers().size(), 2u);
    EXPECT_EQ(peer->triggers()[1]->resourceManager(), manager);
}

namespace {

// A peer that never answers cannot make the manager run more than kMaxRunningLoads loads:
// the requests beyond them end at once with the too-many-requests error, without a retry.
TEST_F(ResourcesTest, RunningLoadsStopAtTheirCap) {
    auto manager = PVPeerResourceManager::make(wire.b);
    // Every load stays running because nothing answers and the clock only runs until idle without
    // advancing time.
    auto peer = PVPeer::peerWithDBPeer(wire.aOnB);  // nobody serves on the other side
    const size_t cap = PVPeerResourceManager::kMaxRunningLoads;
    size_t refused = 0, other = 0;
    for (uint32_t id = 1; id <= cap + 5; ++id)
        manager->startLoadOfResourceWithID(id, peer, [&](ui::ImagePtr, const std::optional<fnd::Error>& e) {
            // Each completion is sorted as either the cap's refusal or anything else.
            if (e && e->code() == PVPeerResourceManager::kTooManyRequestsError)
                ++refused;
            else
                ++other;
        }, 3);
    clock.runUntilIdle();
    EXPECT_EQ(manager->loaderCount(), cap);
    // Exactly the five loads beyond the cap are refused, and the running loads have not ended yet.
    EXPECT_EQ(refused, 5u);
    EXPECT_EQ(other, 0u);
    // Cancels the running loads before the manager and the peer are released.
    manager->cancelAll();
}

}  // namespace
