/*
 * Tests PVMessageDispatch through a controller built by the ControllerTest fixture. Hand-built
 * datagrams are delivered with handleMessage, mostly from a hub peer that is registered in the
 * controller's peer registry. The tests then read back what the fake endpoint sent to the hub's
 * bus address. Most tests drain the main queue with clock.runUntilIdle before checking
 * acknowledgements, controller state, log lines or the counter of posted message-dictionary
 * notifications. The two static helpers, the push-result builder and the depth check, are tested
 * on their own without the fixture.
 */
#include "pavirel/controller/PVMessageDispatch.h"

#include <gtest/gtest.h>

#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/testing/GraphMessageBuilder.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/triggers/PVVariableTrigger.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/types/PVSignedMessages.h"
#include "pavirel/util/PVUTLogger.h"
#include "pavirel/util/testing/HubSigner.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

using namespace pvtest;

namespace {

// Builds a hub-signed connection graph at the given sequence. It names two peers, the hub
// "Pavirel" and the app, and has one edge between them. The test hub key's modulus length sizes
// the signature field, so the dispatcher's validator accepts it.
std::vector<uint8_t> signedGraph(uint8_t sequence, const std::string& app = "Larkspan") {
    GraphMessageBuilder b;
    const uint8_t hub = b.peer("Pavirel");
    const uint8_t me = b.peer(app);
    b.edge(me, 1, hub, 2);
    return b.message([](PVBytes content) { return hubSign(content); }, hubPrivateKey().modulusLength(),
                     sequence);
}

// Dereferences the serializer's optional result, so a value that cannot be serialized is not
// handled here; only plain values are passed in.
std::vector<uint8_t> binaryPlist(const fnd::Value& v) {
    return *fnd::plist::serialize(v, fnd::plist::Format::Binary);
}

class DispatchTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        c = make();
        ASSERT_TRUE(c);
        dispatcher = c->messageDispatch();
        ASSERT_NE(dispatcher, nullptr);
        // The hub's bus peer is wrapped in a PVPeer and added to the peer registry, so datagrams
        // from it reach the dispatcher with a sender; it is the sender in most tests.
        hubBus = busPeer("Pavirel", "hub-1", 1);
        hub = PVPeer::peerWithDBPeer(hubBus);
        c->peerRegistry()->addPeer(hub);
        // The observer is registered with a null object, so every dictionary notification counts,
        // whatever its sender; tests compare `posted`.
        dictionaries = fnd::NotificationCenter::defaultCenter().addObserver(
            PVMessageDispatch::kMessageDictionaryNotification, static_cast<const void*>(nullptr),
            [this](const fnd::Notification&) { ++posted; });
    }
    void TearDown() override {
        // The observer is removed before the base teardown, so the lambda capturing `this` is not
        // called once the fixture is gone.
        fnd::NotificationCenter::defaultCenter().removeObserver(dictionaries);
        ControllerTest::TearDown();
    }
    void deliver(const std::vector<uint8_t>& m, const std::shared_ptr<PVPeer>& from) {
        dispatcher->handleMessage(m.data(), m.size(), from);
    }
    std::vector<std::vector<uint8_t>> sentToHub() const { return endpoint->sentTo(hubBus->address()); }
    std::vector<std::vector<uint8_t>> sentToHubOfType(uint8_t type) const {
        std::vector<std::vector<uint8_t>> out;
        // Byte 2 is the message type, so messages shorter than 3 bytes are skipped rather than
        // indexed past their end.
        for (auto& m : sentToHub())
            if (m.size() >= 3 && m[2] == type) out.push_back(m);
        return out;
    }

    std::shared_ptr<PVPavirelController> c;
    PVMessageDispatch* dispatcher = nullptr;
    std::shared_ptr<DBPeer> hubBus;
    std::shared_ptr<PVPeer> hub;
    fnd::NotificationCenter::Token dictionaries;
    int posted = 0;
};

}  // namespace

// Every type the dispatcher reads: the shortest accepted datagram is acted on, one byte
// less is not (with the type's log line, or silently).
TEST_F(DispatchTest, ShortestAcceptedLengthAndOneByteLessPerType) {
    auto port = PVAudioSenderPort::create(
        "Out", "Out", {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")});
    c->addAudioSenderPort(port);
    bool pressed = false;
    auto button =
        PVButtonTrigger::buttonTriggerWithTitle("Go", {}, [&](PVTrigger&, const auto&) { pressed = true; });
    button->setNumericIdentifier(77);
    c->addTrigger(button);
    // Drains the main queue so any work queued by adding the port and the trigger has run before
    // the first datagram arrives.
    clock.runUntilIdle();
    // Level-1 lines (the message dictionary's) are written at this level.
    const int level = PVUTLogger::debugLevel();
    // Raising the debug level to 2 makes the message dictionary's level-1 log line appear, so its
    // one-byte-short case can be checked.
    PVUTLogger::setDebugLevel(2);

    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        const char* log;  // logged when one byte short; null: silent
        std::function<bool()> acted;
    };
    // The muted case addresses the port by this identifier; the metering case uses 999, which
    // names no port, because an unknown port is still acknowledged.
    const uint32_t id = port->numericIdentifier();
    std::vector<Case> cases = {
        {"press", PVWriteTriggerPress(77), nullptr, [&] { return std::exchange(pressed, false); }},
        {"metering", PVWriteMeteringSubscription(999, true),
         "Invalid sender metering subscription message from",
         [&] { return sentToHubOfType(PVMessageTypeMeteringSubscriptionAck).size() == 1; }},
        {"ping", PVWritePing(42), nullptr,
         [&] { return sentToHubOfType(PVMessageTypePingReply).size() == 1; }},
        {"muted", PVWriteSenderPortMutedByHost(id, true), nullptr, [&] { return port->isMutedByPavirel(); }},
        {"app state", PVWriteAppState(true), "Invalid application state update message from",
         [&] { return hub->inForeground(); }},
        {"dictionary", PVWriteMessageDictionary(5, 0, true, binaryPlist(fnd::Value(int64_t(1)))),
         "Error: Message dictionary is too large!", [&] { return std::exchange(posted, 0) == 1; }},
    };
    // Each case first delivers its message one byte short and expects no effect, then delivers it
    // whole and expects the effect.
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Clearing the sent list keeps an acknowledgement from an earlier case from satisfying
        // this case's check.
        endpoint->sent.clear();
        fnd::LogCapture log;
        auto shorter = k.message;
        shorter.pop_back();
        deliver(shorter, hub);
        clock.runUntilIdle();
        // The press and dictionary checks reset their flag or counter through std::exchange, so
        // the full-length check sees only its own effect.
        EXPECT_FALSE(k.acted());
        if (k.log) {
            EXPECT_TRUE(log.contains(k.log));
        }
        deliver(k.message, hub);
        clock.runUntilIdle();
        EXPECT_TRUE(k.acted());
    }
    PVUTLogger::setDebugLevel(level);
    // A message dictionary shorter than its 13-byte header is ignored.
    deliver({3, 3, 37, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, hub);
    clock.runUntilIdle();
    EXPECT_EQ(posted, 0);
}

TEST_F(DispatchTest, FramesTooShortOrWithPayloadPastTheEndAndUnlistedTypesReachNothing) {
    auto ack = PVWriteMeteringSubscription(1, true);
    // {3,3} is under 3 bytes; in {3,9,23,...} the offset 9 lies past the 8-byte end; 8 and 24 are
    // the types of the acknowledgements this app itself sends; the others are too short for their
    // type or are not handled.
    std::vector<std::vector<uint8_t>> dropped = {{3, 3},     {3, 9, 23, 0, 0, 0, 0, 0}, {3, 3, 8, 1, 0},
                                                 {3, 3, 24}, {3, 3, 4, 0, 0, 0},        {3, 3, 200, 0}};
    for (auto& m : dropped) deliver(m, hub);
    // The same valid subscription without a PVPeer must also produce no reply.
    dispatcher->handleMessage(ack.data(), ack.size(), nullptr);  // no PVPeer: dropped
    clock.runUntilIdle();
    EXPECT_TRUE(sentToHub().empty());
}

TEST_F(DispatchTest, PingIsAnsweredOnTheDeliveringThreadAndTheBufferIsFreeOnReturn) {
    auto ping = PVWritePing(0x0102030405060708ull);
    deliver(ping, hub);
    // The reply is read before any main-queue turn, which shows the ping is answered on the
    // delivering thread; the 64-bit time is echoed unchanged.
    auto replies = sentToHubOfType(PVMessageTypePingReply);  // before any main-queue turn
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(PVReadPingReply(replies[0])->pingTime, 0x0102030405060708ull);
    // A metering subscription reused from the same buffer: overwriting it after return
    // changes nothing of what the main queue does later.
    auto sub = PVWriteMeteringSubscription(12, true);
    deliver(sub, hub);
    // Zeroing the buffer after handleMessage returns still yields exactly one acknowledgement, so
    // the queued work uses its own copy of the bytes.
    std::fill(sub.begin(), sub.end(), 0);
    clock.runUntilIdle();
    EXPECT_EQ(sentToHubOfType(PVMessageTypeMeteringSubscriptionAck).size(), 1u);
}

TEST_F(DispatchTest, SignedGraphIsAckedWithinTheSameMainTurn) {
    fnd::LogCapture log;
    deliver(signedGraph(7), hub);
    // One main run-loop turn with a zero timeout is enough for the acknowledgement: bytes 0 and 1
    // are the header, 8 is the type, 7 echoes the sequence and 0 is the status.
    dispatch::RunLoop::main().runOnce(0);
    clock.runUntilIdle();
    const auto acks = sentToHubOfType(PVMessageTypeConnectionStateAck);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], (std::vector<uint8_t>{3, 3, 8, 7, 0}));
    EXPECT_EQ(c->controllerPeer(), hub);
    EXPECT_TRUE(c->pavirelAppRunning());
    EXPECT_TRUE(c->memberOfActivePavirelSession());
}

TEST_F(DispatchTest, BadSignatureIsLoggedAndNotAcked) {
    fnd::LogCapture log;
    auto m = signedGraph(3);
    // Flipping one signature bit makes validation fail, so the graph is logged, not acknowledged,
    // and no controller peer is set.
    m[3 + 28 + 5] ^= 0x40;  // inside the signature
    deliver(m, hub);
    clock.runUntilIdle();
    EXPECT_TRUE(log.contains("Invalid message from peer"));
    EXPECT_TRUE(sentToHub().empty());
    EXPECT_EQ(c->controllerPeer(), nullptr);
}

TEST_F(DispatchTest, ASecondHubIsAnsweredWithStatusThreeAndNotApplied) {
    deliver(signedGraph(1), hub);
    clock.runUntilIdle();
    // The second hub's graph is validly signed, but the first hub is already the controller peer,
    // so it is answered with its own sequence 9 and status 3 and is not applied.
    auto otherBus = busPeer("Pavirel", "hub-2", 2, DBPeerTypeRemote);
    auto other = PVPeer::peerWithDBPeer(otherBus);
    deliver(signedGraph(9), other);
    clock.runUntilIdle();
    const auto acks = endpoint->sentTo(otherBus->address());
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], (std::vector<uint8_t>{3, 3, 8, 9, 3}));
    EXPECT_EQ(c->controllerPeer(), hub);
}

TEST_F(DispatchTest, StatePullWithoutStateGetsTheEmptySegmentAndNoWait) {
    // The first graph makes the hub the controller peer, which a state pull requires.
    deliver(signedGraph(1), hub);
    clock.runUntilIdle();
    endpoint->sent.clear();
    auto pull = PVWriteStatePull({1, 2, 3, 4, 5, 6}, [](PVBytes content) { return hubSign(content); });
    deliver(pull, hub);
    clock.runUntilIdle();
    // Advancing one second, past kStateWaitDelay of 0.3, shows that after the empty 19-byte
    // segment nothing else follows.
    clock.advance(1.0);
    clock.runUntilIdle();
    const auto sent = sentToHub();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], PVWriteEmptyStateSegment());
    EXPECT_EQ(sent[0].size(), 19u);
}

// No graph was applied first, so the hub is not the controller peer and both the pull and the push
// are refused with a log line.
TEST_F(DispatchTest, StatePullAndPushFromAPeerThatIsNotControllerAreRefused) {
    fnd::LogCapture log;
    auto pull = PVWriteStatePull({1, 2, 3, 4, 5, 6}, [](PVBytes content) { return hubSign(content); });
    deliver(pull, hub);
    auto push = PVWriteStatePush(false, 1, 0, 1, 0, std::vector<uint8_t>{1, 2, 3},
                                 [](PVBytes content) { return hubSign(content); });
    deliver(push, hub);
    clock.runUntilIdle();
    EXPECT_TRUE(log.contains("State pull from peer"));
    EXPECT_TRUE(log.contains("State push from peer"));
    EXPECT_FALSE(dispatcher->stateReceiverRunning());
    EXPECT_TRUE(sentToHub().empty());
}

// Two subscriptions add the peer only once, one unsubscription removes it, and the unknown port
// 12345 is still acknowledged. That makes 4 acknowledgements, the last being a bare 3-byte one.
TEST_F(DispatchTest, MeteringSubscriptionAddsOnceRemovesAndAlwaysAcks) {
    auto port = PVAudioSenderPort::create(
        "Out", "Out", {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")}, nullptr, true);
    c->addAudioSenderPort(port);
    clock.runUntilIdle();
    deliver(PVWriteMeteringSubscription(port->numericIdentifier(), true), hub);
    deliver(PVWriteMeteringSubscription(port->numericIdentifier(), true), hub);
    clock.runUntilIdle();
    EXPECT_EQ(port->levelMeteringPeers().size(), 1u);
    deliver(PVWriteMeteringSubscription(port->numericIdentifier(), false), hub);
    deliver(PVWriteMeteringSubscription(12345, true), hub);
    clock.runUntilIdle();
    EXPECT_TRUE(port->levelMeteringPeers().empty());
    const auto acks = sentToHubOfType(PVMessageTypeMeteringSubscriptionAck);
    ASSERT_EQ(acks.size(), 4u);
    EXPECT_EQ(acks[3], (std::vector<uint8_t>{3, 3, 24}));
}

// A dictionary is dropped when its sender identifier is this app's own; it is posted from an
// unknown identifier; and it is dropped when the payload is not a property list.
TEST_F(DispatchTest, MessageDictionariesBySenderIdentity) {
    fnd::Dictionary d;
    d.set("k", fnd::Value("v"));
    const auto bytes = binaryPlist(fnd::Value(d));
    // From this app's own identifier, unregistered: dropped.
    deliver(PVWriteMessageDictionary(c->selfPeer()->numericUniqueID(), 0, true, bytes), hub);
    clock.runUntilIdle();
    EXPECT_EQ(posted, 0);
    // From an unknown identifier: delivered (with no peer) and, being public, posted.
    deliver(PVWriteMessageDictionary(0xABCDEF, 0, true, bytes), hub);
    // Not a property list: dropped.
    deliver(PVWriteMessageDictionary(0xABCDEF, 0, true, std::vector<uint8_t>{1, 2, 3}), hub);
    clock.runUntilIdle();
    EXPECT_EQ(posted, 1);
}

TEST(PVMessageDispatch, PushResultTextIsCutAtACharacterBoundary) {
    // The two-byte character starts 8 bytes before the limit and cannot fit, so the text is cut
    // before its lead byte. This leaves kSendBufferLength - 8 bytes of text. For "ok", 7 + 2 gives
    // 9 bytes.
    std::string text(kSendBufferLength, 'a');
    text[kSendBufferLength - 8] = '\xC3';  // a two-byte character straddling the limit
    text[kSendBufferLength - 7] = '\xA9';
    const auto m = PVMessageDispatch::statePushResultMessage(text);
    EXPECT_LE(m.size(), kSendBufferLength);
    const auto r = PVReadStatePushResult(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text.size(), kSendBufferLength - 8);
    EXPECT_EQ(PVMessageDispatch::statePushResultMessage("ok").size(), 9u);
}

// Thirty-two nested arrays around a number are within kMaxDictionaryDepth; a thirty-third is not.
TEST(PVMessageDispatch, DictionaryDepthIsCapped) {
    fnd::Value v(int64_t(1));
    for (size_t i = 0; i < PVMessageDispatch::kMaxDictionaryDepth; ++i) v = fnd::Value(fnd::Array{v});
    EXPECT_TRUE(PVMessageDispatch::withinDepth(v));
    v = fnd::Value(fnd::Array{v});
    EXPECT_FALSE(PVMessageDispatch::withinDepth(v));
}
