#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBPeerIP.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/databus/testing/MappableRegistry.h"
#include "pavirel/util/PVRejectionLog.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Log.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/UdpSocket.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Received {
    Bytes bytes;
    std::shared_ptr<DBPeer> peer;
    bool onMainThread = false;
};

struct Recorder : DBLocalEndpointReceiveDelegate {
    std::mutex mutex;
    std::vector<Received> messages;
    void endpoint(DBLocalEndpoint&, const uint8_t* b, uint64_t n,
                  const std::shared_ptr<DBPeer>& peer) override {
        std::lock_guard lock(mutex);
        messages.push_back({Bytes(b, b + n), peer, dispatch::isMainThread()});
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

class Endpoints : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static std::string home =
            (std::filesystem::temp_directory_path() / ("databus-test-" + std::to_string(getpid()))).string();
        setenv("LARKSPAN_HOME", home.c_str(), 1);
    }
    void SetUp() override {
        a_ = DBLocalEndpointIP::make("Alpha");
        b_ = DBLocalEndpointIP::make("Beta");
        registry_ = pvtest::MappableRegistry::make(a_);
        a_->setRegistry(registry_);
        recorder_ = std::make_shared<Recorder>();
        a_->addReceiveDelegate(recorder_);
    }
    // A peer of A standing for B at its IPv4 address, known to A's registry.
    std::shared_ptr<DBPeer> knownPeerB() {
        auto peer = DBPeer::make(b_);
        peer->setName("Beta");
        peer->setType(DBPeerTypeLocal);
        peer->setAddress(net::SocketAddress::loopbackV4(uint16_t(b_->socketPort())).keyBytes());
        test_map(peer);
        return peer;
    }
    void test_map(const std::shared_ptr<DBPeer>& p) { registry_->mapAddress(p->address(), p); }
    // A's address as B sends to it.
    std::shared_ptr<DBPeer> peerOfBForA() {
        auto peer = DBPeer::make(b_);
        peer->setType(DBPeerTypeLocal);
        peer->setName("Alpha");
        peer->setAddress(net::SocketAddress::loopbackV4(uint16_t(a_->socketPort())).keyBytes());
        return peer;
    }
    // Bounded wait: deliveries on the listener thread do not wake the main loop, so it is
    // polled in short passes.
    bool waitFor(const std::function<bool()>& done, double seconds = 10.0) {
        const double end = dispatch::Clock::now() + seconds;
        while (!done() && dispatch::Clock::now() < end) dispatch::RunLoop::main().runOnce(0.005);
        return done();
    }
    std::shared_ptr<DBLocalEndpointIP> a_, b_;
    std::shared_ptr<pvtest::MappableRegistry> registry_;
    std::shared_ptr<Recorder> recorder_;
};

TEST_F(Endpoints, BindBothFamiliesOnOnePort) {
    EXPECT_GT(a_->socketPort(), 0);
    EXPECT_TRUE(a_->hasSocket());
    EXPECT_TRUE(a_->hasSocketv6());
    EXPECT_NE(a_->socketPort(), b_->socketPort());
    EXPECT_EQ(a_->uniqueID(), b_->uniqueID());  // one installation, one ID
    EXPECT_FALSE(a_->uniqueID().empty());
}

TEST_F(Endpoints, DatagramsFromKnownPeersReachDelegatesOnMainAndMarkThemPresent) {
    auto peerB = knownPeerB();
    ASSERT_FALSE(peerB->present());
    int appeared = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kDBRegistryPeerDidAppearNotification, registry_.get(), [&](const fnd::Notification& n) {
            ++appeared;
            EXPECT_EQ(DBRegistry::peerOf(n), peerB);
            EXPECT_EQ(n.userInfo.objectAs<DBPeer>("peer"), peerB);
            EXPECT_EQ(recorder_->count(), 0u);  // before the delegates see the message
        });
    auto toA = peerOfBForA();
    const Bytes msg = {3, 3, 9, 42};
    EXPECT_EQ(DBPeerSendMessage(toA, msg.data(), msg.size()), kDBSendStatusSent);
    ASSERT_TRUE(waitFor([&] { return recorder_->count() == 1; }));
    EXPECT_EQ(recorder_->messages[0].bytes, msg);
    EXPECT_EQ(recorder_->messages[0].peer, peerB);
    EXPECT_TRUE(recorder_->messages[0].onMainThread);
    EXPECT_TRUE(peerB->present());
    EXPECT_EQ(appeared, 1);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(Endpoints, UnknownSendersAndEmptyDatagramsAreDropped) {
    auto stranger = net::UdpSocket::open(net::Family::V4);
    ASSERT_TRUE(stranger->bindWildcard(0));
    const uint8_t msg[] = {3, 3, 9};
    stranger->send(msg, net::SocketAddress::loopbackV4(uint16_t(a_->socketPort())));
    auto peerB = knownPeerB();
    auto toA = peerOfBForA();
    EXPECT_EQ(a_->sendSocketMessage(nullptr, 0, toA->address()), 0);  // empty: ignored, socket kept
    const Bytes after = {3, 3, 10};
    const int port = a_->socketPort();
    EXPECT_EQ(DBPeerSendMessage(toA, after.data(), after.size()), 0);
    ASSERT_TRUE(waitFor([&] { return recorder_->count() == 1; }));
    EXPECT_EQ(recorder_->messages[0].bytes, after);
    EXPECT_EQ(a_->socketPort(), port);
}

TEST_F(Endpoints, BrokenSocketIsRebuiltOnTheSamePort) {
    auto peerB = knownPeerB();
    auto toA = peerOfBForA();
    const int port = a_->socketPort();
    fnd::LogCapture logs;
    PVUTLogger::setDebugLevel(10);
    a_->simulateReceiveFailureForTesting();
    const Bytes first = {3, 3, 1};
    DBPeerSendMessage(toA, first.data(), first.size());  // consumed by the simulated failure
    ASSERT_TRUE(waitFor([&] { return logs.contains("Network receive socket gone - recreating"); }));
    EXPECT_EQ(a_->socketPort(), port);
    // The log line is posted before the new sockets are bound, so the second message is
    // repeated until the rebuilt socket takes it in.
    const Bytes second = {3, 3, 2};
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(DBPeerSendMessage(toA, second.data(), second.size()), 0);
        waitFor([&] { return recorder_->count() >= 1; }, 0.05);
        return recorder_->count() >= 1;
    }));
    EXPECT_EQ(recorder_->messages.back().bytes, second);
    PVUTLogger::setDebugLevel(0);
}

TEST_F(Endpoints, LoopbackReachesEveryDelegateOnceOnTheListenerThread) {
    auto second = std::make_shared<Recorder>();
    a_->addReceiveDelegate(second);
    a_->addReceiveDelegate(second);  // once only
    auto self = a_->selfPeer();
    EXPECT_EQ(self->type(), DBPeerTypeSelf);
    EXPECT_TRUE(self->present());
    EXPECT_EQ(self->uniqueID(), a_->uniqueID());
    const Bytes msg = {3, 3, 22, 1};
    EXPECT_EQ(DBPeerSendMessage(self, msg.data(), msg.size()), 0);
    ASSERT_TRUE(waitFor([&] { return recorder_->count() == 1 && second->count() == 1; }));
    EXPECT_FALSE(recorder_->messages[0].onMainThread);
    EXPECT_EQ(recorder_->messages[0].peer, self);
    a_->removeReceiveDelegate(second.get());
    EXPECT_EQ(a_->receiveDelegates().size(), 1u);
}

// Statuses of the send paths.
TEST_F(Endpoints, SendStatuses) {
    auto peerB = knownPeerB();
    Bytes big(65537, 0);
    EXPECT_EQ(a_->sendSocketMessage(big.data(), big.size(), peerB->address()), kDBSendStatusTooLong);
    Bytes max(65536, 0);  // handed to the socket (which refuses what no UDP datagram can hold)
    EXPECT_NE(a_->sendSocketMessage(max.data(), max.size(), peerB->address()), kDBSendStatusTooLong);

    auto noAddress = DBPeer::make(a_);
    noAddress->setType(DBPeerTypeLocal);
    fnd::LogCapture logs;
    PVUTLogger::setDebugLevel(10);
    const Bytes msg = {3, 3, 9};
    EXPECT_EQ(DBPeerSendMessage(noAddress, msg.data(), msg.size()), kDBSendStatusNoAddress);
    EXPECT_TRUE(logs.lines().empty());

    Bytes full(kSendBufferLength, 7);
    EXPECT_EQ(DBPeerSendMessage(peerB, full.data(), full.size()), kDBSendStatusSent);

    // A family that has no socket: refused, logged once per streak.
    auto weird = DBPeer::make(a_);
    weird->setType(DBPeerTypeRemote);
    weird->setName("Weird");
    Bytes oddAddress = net::SocketAddress::loopbackV4(9).keyBytes();
    oddAddress[1] = 7;  // neither 2 nor 30
    weird->setAddress(oddAddress);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(DBPeerSendMessage(weird, msg.data(), msg.size()), kDBSendStatusRefused);
    EXPECT_EQ(logs.count("Couldn't send message to <Peer Weird"), 1u);
    weird->setAddress(peerB->address());
    EXPECT_EQ(DBPeerSendMessage(weird, msg.data(), msg.size()), kDBSendStatusSent);
    weird->setAddress(oddAddress);
    EXPECT_EQ(DBPeerSendMessage(weird, msg.data(), msg.size()), kDBSendStatusRefused);
    EXPECT_EQ(logs.count("Couldn't send message to <Peer Weird"), 2u);
    PVUTLogger::setDebugLevel(0);
}

TEST_F(Endpoints, FullBufferRearmsTheWriteEventEveryTime) {
    auto peerB = knownPeerB();
    int canSend = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kDBPeerCanSendNotification, peerB.get(), [&](const fnd::Notification&) { ++canSend; });
    const Bytes msg = {3, 3, 9};
    // Each of B's sockets reports once that it can send as soon as B's listener first runs.
    // On a starved machine that may be late and land inside a round below, where it would
    // count as the round's report (or come in one pass with it): take them first.
    const int startupReports = int(b_->hasSocket()) + int(b_->hasSocketv6());
    ASSERT_TRUE(waitFor([&] { return canSend == startupReports; }));
    for (int round = 1; round <= 2; ++round) {
        canSend = 0;
        b_->simulateFullSendBufferForTesting(1);
        fnd::LogCapture logs;
        PVUTLogger::setDebugLevel(10);
        EXPECT_EQ(DBPeerSendMessage(peerB, msg.data(), msg.size()), kDBSendStatusNoSpace);
        EXPECT_TRUE(logs.lines().empty());  // a full buffer is never logged
        PVUTLogger::setDebugLevel(0);
        ASSERT_TRUE(waitFor([&] { return canSend == 1; })) << round;
        EXPECT_TRUE(b_->hasSocketSendBufferSpace());
        EXPECT_TRUE(peerB->hasSocketSendSpace());
    }
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

// A peer that sends faster than the main thread takes its datagrams: past the queue's cap
// the rest are dropped, counted, and said in the log once per interval, not once per
// datagram; what did queue is delivered whole, and the peer is heard again as soon as the
// queue has room.
TEST_F(Endpoints, AFloodingPeerLosesWhatIsPastItsQueueAndTheLogSaysSoOncePerInterval) {
    auto peerB = knownPeerB();
    auto toA = peerOfBForA();
    fnd::LogCapture logs;
    const Bytes msg = {3, 3, 9, 7};
    // The main loop is not run: every datagram the listener takes waits for it. Datagrams
    // the kernel drops while the listener is behind do not count; send until the queue
    // itself has refused enough of them.
    auto floodUntilDropped = [&](uint64_t dropped) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (peerB->droppedDeliveries() < dropped && std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 32; ++i) (void)DBPeerSendMessage(toA, msg.data(), msg.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return peerB->droppedDeliveries() >= dropped;
    };
    ASSERT_TRUE(floodUntilDropped(1));
    const auto firstDrop = std::chrono::steady_clock::now();
    ASSERT_TRUE(floodUntilDropped(peerB->droppedDeliveries() + 200));
    const std::string line = "Datagrams of peer Beta dropped: " + std::to_string(DBPeer::kMaximumQueuedDeliveries) +
                             " of its datagrams wait already";
    const auto intervals = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstDrop).count() /
                           PVRejectionLog::kInterval;
    EXPECT_GE(logs.count(line), 1u);
    EXPECT_LE(double(logs.count(line)), 1 + intervals);

    // Datagrams still in the socket when the main loop runs again may queue after the
    // first ones; a last, different one shows the peer is heard again.
    const Bytes after = {3, 3, 10};
    ASSERT_TRUE(waitFor([&] { return recorder_->count() >= DBPeer::kMaximumQueuedDeliveries; }));
    ASSERT_EQ(DBPeerSendMessage(toA, after.data(), after.size()), kDBSendStatusSent);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(recorder_->mutex);
        return !recorder_->messages.empty() && recorder_->messages.back().bytes == after;
    }));
    std::lock_guard lock(recorder_->mutex);
    for (size_t i = 0; i + 1 < recorder_->messages.size(); ++i) EXPECT_EQ(recorder_->messages[i].bytes, msg) << i;
}

TEST_F(Endpoints, OverlongPeerMessageStopsTheProcess) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer refuses death tests (they fork a threaded process)";
#endif
    auto peerB = knownPeerB();
    Bytes over(kSendBufferLength + 1, 0);
    EXPECT_DEATH(DBPeerSendMessage(peerB, over.data(), over.size()), "length <= kSendBufferLength");
}

TEST(DBLocalEndpoint, MetadataAcceptsStringsAndDataOnly) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer refuses death tests (they fork a threaded process)";
#endif
    auto e = DBLocalEndpoint::make("Gamma");
    fnd::Dictionary ok;
    ok.set("displayName", fnd::Value("Gamma"));
    ok.set("icon", fnd::Value(fnd::Data{1, 2}));
    e->setMetadata(ok);
    EXPECT_EQ(e->metadata(), ok);
    fnd::Dictionary bad;
    bad.set("version", fnd::Value(int64_t(3)));
    EXPECT_DEATH(e->setMetadata(bad), "Error: all values in metadata need to be of type NSString or NSData!");
}

TEST(DBLocalEndpoint, LaunchURLIsTheLastPavirelScheme) {
    auto info = fnd::Value::dictionary(
        {{"CFBundleURLTypes",
          fnd::Value::array({fnd::Value::dictionary({{"CFBundleURLSchemes",
                                                      fnd::Value::array({"larkspan", "larkspan.pavirel"})}}),
                             fnd::Value(int64_t(5)),
                             fnd::Value::dictionary(
                                 {{"CFBundleURLSchemes", fnd::Value::array({"larkspan2.pavirel", 7})}})})}});
    fnd::LogCapture logs;
    EXPECT_EQ(DBLocalEndpoint::findLaunchURL(info.dictionary()), "larkspan2.pavirel://");
    EXPECT_TRUE(logs.contains("Warning: More than one Pavirel URL found in your Info.plist."));
    EXPECT_EQ(DBLocalEndpoint::findLaunchURL(fnd::Dictionary()), std::nullopt);
}

}  // namespace

namespace {

// The endpoint's last owner lets go of it inside a loopback delivery, on the listener
// thread itself: the endpoint goes away without waiting for its own thread.
TEST(DBLocalEndpointIPLife, LastReferenceDroppedInsideALoopbackDelivery) {
    struct Dropper : DBLocalEndpointReceiveDelegate {
        std::shared_ptr<DBLocalEndpointIP> held;
        std::atomic<bool> done{false};
        void endpoint(DBLocalEndpoint&, const uint8_t*, uint64_t, const std::shared_ptr<DBPeer>&) override {
            held.reset();
            done = true;
        }
    };
    auto endpoint = DBLocalEndpointIP::make("Dropper");
    auto dropper = std::make_shared<Dropper>();
    dropper->held = endpoint;
    endpoint->addReceiveDelegate(dropper);
    auto self = endpoint->selfPeer();
    std::weak_ptr<DBLocalEndpointIP> weak = endpoint;
    endpoint.reset();
    const uint8_t msg[] = {3, 3, 1};
    EXPECT_EQ(DBPeerSendMessage(self, msg, sizeof msg), 0);
    const double end = dispatch::Clock::now() + 10;
    while (!(dropper->done && weak.expired()) && dispatch::Clock::now() < end)
        dispatch::RunLoop::main().runOnce(0.005);
    EXPECT_TRUE(dropper->done);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(DBPeerSendMessage(self, msg, sizeof msg), kDBSendStatusRefused);  // no endpoint any more
}

TEST(DBEndpoint, SendingThroughAPeerWhoseEndpointIsGoneGoesNowhere) {
    // A thread that still holds a remote peer (the level meter's) while the app quits.
    auto endpoint = DBLocalEndpointIP::make("Quitting");
    auto peer = DBPeerIP::makeLoopback("Listener", endpoint);
    peer->setType(DBPeerTypeLocal);  // another app on this device
    endpoint.reset();
    const uint8_t msg[] = {3, 3, 25};
    EXPECT_EQ(DBPeerSendMessage(*peer, msg, sizeof msg), kDBSendStatusRefused);
}

}  // namespace

// The listener asks for real-time priority within the platform's range; an app without the
// right to it says nothing on standard output (the SDK log has it, once, at debug level).
TEST_F(Endpoints, ListenerPriorityLeavesStandardOutputAlone) {
    ::testing::internal::CaptureStdout();
    auto c = DBLocalEndpointIP::make("PriorityProbe");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(c);
    EXPECT_EQ(out.find("Failed to change priority"), std::string::npos) << out;
}
