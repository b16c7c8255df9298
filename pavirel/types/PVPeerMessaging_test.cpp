// Peers talking over loopback datagrams: message dictionaries, ping replies, named requests
// between two apps in this process, and the exit sequence against a scripted app.
#include <gtest/gtest.h>

#include <mutex>
#include <semaphore>
#include <thread>

#include "pavirel/databus/testing/LoopbackPair.h"
#include "pavirel/ports/PVPortRecord.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/types/testing/PeerRecords.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StableHash.h"

namespace {

// Collects every datagram an endpoint receives; hands each to `onMessage` on main, the way
// the controller's dispatcher does.
struct Inbox : DBLocalEndpointReceiveDelegate {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> messages;
    std::function<void(const std::vector<uint8_t>&)> onMessage;
    void endpoint(DBLocalEndpoint&, const uint8_t* b, uint64_t n, const std::shared_ptr<DBPeer>&) override {
        std::vector<uint8_t> copy(b, b + n);
        {
            std::lock_guard lock(mutex);
            messages.push_back(copy);
        }
        if (onMessage) dispatch::Queue::main().async([this, copy] { onMessage(copy); });
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
    std::vector<uint8_t> at(size_t i) {
        std::lock_guard lock(mutex);
        return messages.at(i);
    }
};

// Pumps the main queue until `done` or a real-time bound passes (the bound only ends a
// failing run: sanitizer builds on a busy machine take seconds for a loopback datagram).
template <typename F>
bool waitFor(dispatch::VirtualClock& clock, F done, double seconds = 60.0) {
    const double end = dispatch::Clock::realNow() + seconds;
    while (dispatch::Clock::realNow() < end) {
        clock.runUntilIdle();
        if (done()) return true;
        std::this_thread::yield();
    }
    clock.runUntilIdle();
    return done();
}

std::optional<fnd::Dictionary> dictionaryOf(const std::vector<uint8_t>& message,
                                            PVMessageDictionaryMessage* header = nullptr) {
    auto read = PVReadMessageDictionary(message);
    if (!read) return std::nullopt;
    if (header) *header = *read;
    auto value = fnd::plist::parse(read->propertyList.data(), read->propertyList.size());
    if (!value.ok() || !value->isDictionary()) return std::nullopt;
    return value->dictionary();
}

class PVPeerMessagingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pair = pvtest::LoopbackPair::make("Receiver", "Sender", "peer-messaging");
        pair.receiver->addReceiveDelegate(inbox);
        pair.peer->setPresent(true);
        receiver = PVPeer::peerWithDBPeer(pair.peer);
    }
    dispatch::VirtualClock clock;
    pvtest::LoopbackPair pair;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::shared_ptr<PVPeer> receiver;  // the receiving app, as the sender sees it

    // Lets the sender's endpoint take datagrams from the receiver (a known address).
    void answerBack(const std::shared_ptr<Inbox>& senderInbox) {
        senderRegistry = pvtest::MappableRegistry::make(pair.sender);
        pair.sender->setRegistry(senderRegistry);
        senderRegistry->mapAddress(pair.peer->address(), pair.peer);
        pair.sender->addReceiveDelegate(senderInbox);
    }
    std::shared_ptr<pvtest::MappableRegistry> senderRegistry;
};

TEST_F(PVPeerMessagingTest, PingReplyEchoesTheStamp) {
    const uint64_t stamp = 0x0102030405060708ull;
    PVPeer::sendPingReplyToPeer(*pair.peer, stamp);
    ASSERT_TRUE(waitFor(clock, [&] { return inbox->count() == 1; }));
    auto m = inbox->at(0);
    ASSERT_EQ(m.size(), 19u);
    EXPECT_EQ((std::vector<uint8_t>(m.begin(), m.begin() + 3)), (std::vector<uint8_t>{3, 3, 10}));
    uint64_t echoed = 0;
    for (int i = 0; i < 8; ++i) echoed |= uint64_t(m[3 + i]) << (8 * i);
    EXPECT_EQ(echoed, stamp);
    auto reply = PVReadPingReply(m);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->hostTime, dispatch::Clock::hostTime());  // virtual host time, in ns
}

TEST_F(PVPeerMessagingTest, PostNotificationIsATypeThirtySevenDictionaryWithoutSender) {
    ASSERT_TRUE(receiver->postNotificationName("Hello", fnd::Value("world")));
    ASSERT_TRUE(waitFor(clock, [&] { return inbox->count() == 1; }));
    PVMessageDictionaryMessage header;
    auto d = dictionaryOf(inbox->at(0), &header);
    ASSERT_TRUE(d);
    EXPECT_EQ(header.senderID, 0u);
    EXPECT_FALSE(header.isPublic);
    EXPECT_EQ(header.addressedID, fnd::stableHash32("Receiver"));
    EXPECT_EQ((*d)["postNotification"]["name"].string(), "Hello");
    EXPECT_EQ((*d)["postNotification"]["object"].string(), "world");
}

TEST_F(PVPeerMessagingTest, LargestDictionaryFitsOneMessageAndOneByteMoreIsRefused) {
    // A dictionary whose binary property list is exactly n bytes.
    auto sized = [](size_t n) {
        for (size_t data = n; data > 0; --data) {
            fnd::Dictionary d{{"k", fnd::Value(fnd::Data(data, 0x5A))}};
            auto bytes = fnd::plist::serialize(fnd::Value(d), fnd::plist::Format::Binary);
            if (bytes->size() == n) return d;
            if (bytes->size() < n) break;
        }
        ADD_FAILURE() << "no dictionary of " << n << " bytes";
        return fnd::Dictionary{};
    };
    ASSERT_TRUE(receiver->sendMessageDictionary(sized(16368), nullptr, false));
    ASSERT_TRUE(waitFor(clock, [&] { return inbox->count() == 1; }));
    EXPECT_EQ(inbox->at(0).size(), 16384u);

    fnd::LogCapture log;
    EXPECT_FALSE(receiver->sendMessageDictionary(sized(16369), nullptr, false));
    EXPECT_TRUE(log.contains("Failed sending message dictionary to Receiver: error -1"));
}

TEST_F(PVPeerMessagingTest, SendMessageOnlyToAPresentBusPeer) {
    const uint8_t bytes[] = {3, 3, 25, 1};
    EXPECT_EQ(PVPeerSendMessage(receiver.get(), bytes, sizeof bytes), 0);
    ASSERT_TRUE(waitFor(clock, [&] { return inbox->count() == 1; }));
    pair.peer->setPresent(false);
    EXPECT_EQ(PVPeerSendMessage(receiver.get(), bytes, sizeof bytes), 0);
    // A dictionary still goes out to a bus peer that is not present.
    EXPECT_TRUE(receiver->sendMessageDictionary({{"a", 1}}, nullptr, false));
    ASSERT_TRUE(waitFor(clock, [&] { return inbox->count() == 2; }));
    EXPECT_EQ(inbox->at(1)[2], 37);
}

// Two apps in this process, each with its registry and request manager; the receive path
// finds the sending peer by the sender ID of the dictionary, as the controller does.
struct AppSide : PVRequestResponseController {
    std::shared_ptr<PVPeer> self;
    std::shared_ptr<PVRegistry> registry;
    std::shared_ptr<PVRequestResponseManager> manager;
    std::shared_ptr<PVRequestPeer> selfPeer() const override { return self; }
    void receive(const std::vector<uint8_t>& m) {
        PVMessageDictionaryMessage header;
        auto d = dictionaryOf(m, &header);
        if (!d) return;
        auto from = registry->peerWithUniqueNumericID(header.senderID);
        if (!from) return;
        if (const fnd::Value* r = d->find("request")) manager->didReceiveRequest(r->dictionary(), from);
        if (const fnd::Value* r = d->find("response")) manager->didReceiveResponse(r->dictionary(), from);
    }
};

struct Doubler : PVRequestListenerDelegate {
    std::optional<fnd::Value> didReceiveRequest(const std::string&, const std::optional<std::string>&,
                                                const fnd::Value& data) override {
        return fnd::Value(data["n"].integerValue() * 2);
    }
};

TEST_F(PVPeerMessagingTest, RequestsBetweenTwoAppsOverLoopback) {
    auto senderInbox = std::make_shared<Inbox>();
    answerBack(senderInbox);
    auto a = std::make_shared<AppSide>();  // the sending app
    auto b = std::make_shared<AppSide>();  // the receiving app
    a->self = PVPeer::localStandInPeerWithName("Sender", std::nullopt, std::nullopt, "3.0");
    b->self = PVPeer::localStandInPeerWithName("Receiver", std::nullopt, std::nullopt, "3.0");
    a->registry = std::make_shared<PVRegistry>(a->self);
    b->registry = std::make_shared<PVRegistry>(b->self);
    a->manager = PVRequestResponseManager::make(a);
    b->manager = PVRequestResponseManager::make(b);
    pair.senderSeenByReceiver->setName("Sender");
    pair.senderSeenByReceiver->setPresent(true);
    auto senderAtB = PVPeer::peerWithDBPeer(pair.senderSeenByReceiver);
    a->registry->addPeer(receiver);
    b->registry->addPeer(senderAtB);
    inbox->onMessage = [b](const std::vector<uint8_t>& m) { b->receive(m); };
    senderInbox->onMessage = [a](const std::vector<uint8_t>& m) { a->receive(m); };
    auto doubler = std::make_shared<Doubler>();
    b->manager->addListener(doubler, "double", std::nullopt);

    struct Outcome {
        int calls = 0;
        std::optional<fnd::Value> data;
        std::optional<fnd::Error> error;
    } answered, unknown, forged;
    auto record = [](Outcome& o) {
        return [&o](const std::optional<fnd::Value>& d, const std::optional<fnd::Error>& e) {
            ++o.calls;
            o.data = d;
            o.error = e;
        };
    };
    a->manager->sendRequest("double", std::nullopt, fnd::Value::dictionary({{"n", 21}}), receiver,
                            record(answered));
    a->manager->sendRequest("nobody", std::nullopt, std::nullopt, receiver, record(unknown));
    ASSERT_TRUE(waitFor(clock, [&] { return answered.calls == 1 && unknown.calls == 1; }));
    EXPECT_EQ(answered.data->integerValue(), 42);
    EXPECT_FALSE(answered.error);
    EXPECT_FALSE(unknown.data);
    EXPECT_FALSE(unknown.error);

    // A third app forges the answer to a request that went to the receiver: ignored, and the
    // request times out because the receiver never answers (nobody routes it there).
    inbox->onMessage = nullptr;
    auto third = PVPeer::localStandInPeerWithName("Third", std::nullopt, std::nullopt, "3.0");
    a->registry->addPeer(third);
    const uint64_t id = a->manager->nextMessageID();
    a->manager->sendRequest("double", std::nullopt, fnd::Value::dictionary({{"n", 1}}), receiver,
                            record(forged));
    a->manager->didReceiveResponse(fnd::Dictionary{{"name", "double"}, {"data", 999}, {"messageID", id}},
                                   third);
    clock.advance(0.49);
    EXPECT_EQ(forged.calls, 0);
    clock.advance(0.02);
    ASSERT_EQ(forged.calls, 1);
    EXPECT_FALSE(forged.data);
    ASSERT_TRUE(forged.error);
    EXPECT_EQ(forged.error->code(), 1);
    // A controller and its manager hold each other for the life of an app; here the apps end.
    inbox->onMessage = nullptr;
    senderInbox->onMessage = nullptr;
    a->manager.reset();
    b->manager.reset();
}

// The scripted app answers every request it gets with success, and records them.
TEST_F(PVPeerMessagingTest, ExitSequenceAgainstAScriptedApp) {
    pvtest::DebugLevel level(2);
    struct Self : PVRequestResponseController {
        std::shared_ptr<PVPeer> self =
            PVPeer::localStandInPeerWithName("Sender", std::nullopt, std::nullopt, "3.0");
        std::shared_ptr<PVRequestPeer> selfPeer() const override { return self; }
    };
    // The exit requests go through the process's default manager.
    auto manager = PVRequestResponseManager::defaultManager();
    if (!manager) manager = PVRequestResponseManager::make(std::make_shared<Self>());

    pair.senderSeenByReceiver->setName("Sender");
    pair.senderSeenByReceiver->setPresent(true);
    auto senderAtScripted = PVPeer::peerWithDBPeer(pair.senderSeenByReceiver);
    auto senderInbox = std::make_shared<Inbox>();
    answerBack(senderInbox);
    senderInbox->onMessage = [&](const std::vector<uint8_t>& m) {
        if (auto d = dictionaryOf(m))
            if (const fnd::Value* r = d->find("response"))
                manager->didReceiveResponse(r->dictionary(), receiver);
    };
    std::vector<std::string> requests;
    inbox->onMessage = [&](const std::vector<uint8_t>& m) {
        auto d = dictionaryOf(m);
        if (!d || !d->contains("request")) return;
        const fnd::Dictionary& r = (*d)["request"].dictionary();
        requests.push_back(r["name"].string());
        fnd::Dictionary response{{"name", r["name"]}, {"messageID", r["messageID"]}};
        senderAtScripted->sendMessageDictionary({{"response", fnd::Value(response)}}, nullptr, false);
    };

    fnd::LogCapture log;
    int terminated = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kPVPeerDidTerminateNotification, nullptr, [&](const fnd::Notification& n) {
            if (n.objectRef.get() == static_cast<fnd::Object*>(static_cast<PVPortPeer*>(receiver.get())))
                ++terminated;
        });
    int done = 0;
    std::optional<fnd::Error> result{fnd::Error("unset", 0)};
    receiver->requestExitWithMessage(std::string("Bye"), [&](const std::optional<fnd::Error>& e) {
        ++done;
        result = e;
    });
    EXPECT_TRUE(receiver->pendingClose());
    EXPECT_FALSE(receiver->present());
    ASSERT_TRUE(waitFor(clock, [&] { return done == 1; }));
    EXPECT_EQ(requests, (std::vector<std::string>{"PVWillTerminatePeer", "PVDoTerminatePeer"}));
    EXPECT_FALSE(result);
    EXPECT_EQ(terminated, 1);
    EXPECT_TRUE(log.contains("Requesting exit from Receiver"));
    EXPECT_TRUE(log.contains("Receiver confirmed exit request"));

    // The app leaves within 15 s: "went away", pending close ends.
    pair.peer->setPresent(false);
    EXPECT_NE(PVUTLogger::sharedInstance().log().find("Peer Receiver went away as expected"),
              std::string::npos);
    EXPECT_FALSE(receiver->pendingClose());

    // Asked again, it stays: "still active" after 15 s.
    pair.peer->setPresent(true);
    receiver->requestExitWithMessage(std::nullopt, nullptr);
    ASSERT_TRUE(waitFor(clock, [&] { return requests.size() == 4; }));
    clock.advance(15.1);
    EXPECT_TRUE(log.contains("Peer Receiver still active after being marked as pending close"));
    EXPECT_FALSE(receiver->pendingClose());
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace

namespace {

// The metering thread sends to a peer while main sends dictionaries and the peer's metadata
// changes (ports rebuilt). Under ThreadSanitizer this is the data-race check of the peer.
// Each round lets the metering thread send a few levels, so the process can settle between
// rounds: a sender that never stops keeps the peer's listener busy for ever.
TEST_F(PVPeerMessagingTest, SecondThreadSendsWhileMainSendsAndUpdatesMetadata) {
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::counting_semaphore<> levels(0);
    std::thread metering([&] {
        const uint8_t level[] = {3, 3, 25, 2};
        while (!stop.load()) {
            if (!levels.try_acquire_for(std::chrono::milliseconds(5))) continue;
            int32_t status = PVPeerSendMessage(receiver.get(), level, sizeof level);
            if (status != kDBSendStatusSent && status != kDBSendStatusNoSpace) ++failures;
        }
    });
    for (int i = 0; i < 200; ++i) {
        levels.release(8);
        PVPortRecord r;
        r.name = "Out " + std::to_string(i % 3);
        pair.peer->setMetadata({{"outputs[0]", fnd::Value(fnd::Data(PVWritePortRecord(r)))}});
        (void)receiver->sendMessageDictionary({{"i", i}}, nullptr, false);
        if (i % 50 == 0) pair.peer->setPresent(i % 100 == 0);
        clock.runUntilIdle();
    }
    stop = true;
    metering.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(receiver->audioSenderPorts().size(), 1u);
}

}  // namespace
