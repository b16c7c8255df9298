/*
 * Checks the state transfer between PVPeerStateSender on the app side and PVPeerStateReceiver on
 * the hub side over a WiredPair, using a virtual clock and a sandbox folder for each test. Sender
 * tests either drive nextMessage and didSendMessage by hand or run the sender's own loop. Receiver
 * tests feed the receiver hub-signed pushes directly and read the re-requests that endpoint b sent
 * back. Timing tests advance the clock in steps to count silences, and several tests count the
 * "state-" files under the test's folder to show that every ending removes them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pavirel/resources/PVPeerStateReceiver.h"
#include "pavirel/resources/PVPeerStateSender.h"
#include "pavirel/resources/testing/TestBytes.h"
#include "pavirel/resources/testing/WiredEndpoints.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVSignedMessages.h"
#include "pavirel/util/testing/HubSigner.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

namespace {

namespace fs = std::filesystem;
using pvtest::WiredPair;
using Bytes = std::vector<uint8_t>;

// Step 13 plus the high-byte term gives neighbouring positions different bytes, so a segment
// placed at the wrong offset shows up as unequal data.
Bytes statePattern(size_t n, uint8_t seed = 3) {
    return pvtest::patternBytes(n, seed, 13);
}

// The hub's form of a state segment: the same header and data, signed.
Bytes signedPush(const Bytes& segment19) {
    // Keeps every header field and the data of the type-19 segment and only adds the hub
    // signature, so the receiver sees what a hub would forward.
    auto s = PVReadStateSegment(segment19);
    return PVWriteStatePush(s->isResource, s->partCount, s->partIndex, s->segmentCount, s->segmentIndex,
                            s->data, [](PVBytes c) { return pvtest::hubSign(c); });
}
Bytes push(bool resource, uint16_t parts, uint16_t part, uint32_t count, uint32_t index, const Bytes& data) {
    return PVWriteStatePush(resource, parts, part, count, index, data,
                            [](PVBytes c) { return pvtest::hubSign(c); });
}

struct StateTest : ::testing::Test {
    dispatch::VirtualClock clock;
    fnd::LogCapture log;
    // The path holds the process ID and the test's name, so parallel processes and different tests
    // do not share a folder.
    fs::path root =
        fs::temp_directory_path() / ("pv-state-" + std::to_string(getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    WiredPair wire;
    static std::shared_ptr<PVSignatureValidator> validator() {
        // A function-local static: one validator, built once from the hub's public key, is shared
        // by every test.
        static auto v = std::make_shared<PVSignatureValidator>(pvtest::hubPublicKeyDer());
        return v;
    }

    void SetUp() override {
        // Clears leftovers from an earlier run before the sandbox root is pointed into this
        // folder.
        fs::remove_all(root);
        fnd::FileManager::setSandboxRoot((root / "home").string());
        // Endpoint a is the app ("App") and b the hub ("Pavirel"). Packets are 8192 bytes unless a
        // test lowers the peer's maximum, which gives 8192 - 19 = 8173 stream bytes per segment.
        wire = WiredPair::make(8192, "App", "Pavirel");
    }
    void TearDown() override {
        // The override is set through the class rather than an instance, so it is reset here and
        // not left behind for the next test.
        PVPeerStateReceiver::setFreeSpaceOverride(std::nullopt);
        fnd::FileManager::setSandboxRoot("");
        fs::remove_all(root);
    }
    size_t stateFiles() {
        size_t n = 0;
        std::error_code ec;
        // The error_code overload leaves the iterator at its end when the folder is missing, so a
        // removed root counts as zero files. rfind at position 0 is a starts-with test on the file
        // name.
        for (const auto& e : fs::recursive_directory_iterator(root, ec))
            if (e.path().filename().string().rfind("state-", 0) == 0) ++n;
        return n;
    }
    struct Result {
        int calls = 0;
        std::optional<fnd::Dictionary> dictionary;
        std::optional<fnd::Error> error;
    };
    // A receiver on the hub side of the wire (its peer is the app).
    std::shared_ptr<PVPeerStateReceiver> receiver(Result& r) {
        auto rec = PVPeerStateReceiver::make(wire.aOnB, wire.b, validator());
        // The block captures r by reference, so the Result must outlive the receiver's last
        // callback. Each call overwrites both fields and bumps the count.
        rec->setCompletionBlock([&r](std::optional<fnd::Dictionary> d, std::optional<fnd::Error> e) {
            ++r.calls;
            r.dictionary = std::move(d);
            r.error = std::move(e);
        });
        return rec;
    }
    // Starts the receiver with its first push and lets the process settle.
    void start(const std::shared_ptr<PVPeerStateReceiver>& rec, const Bytes& first) {
        rec->startLoadWithFirstPacket(first.data(), first.size());
        clock.runUntilIdle();
    }
    void toReceiver(const std::shared_ptr<PVPeerStateReceiver>& rec, const Bytes& m) {
        // Calls the receiver's delegate method directly, bypassing the main queue, as if b had
        // just received m from the app's peer.
        rec->endpoint(*wire.b, m.data(), m.size(), wire.aOnB);
    }
    std::vector<PVStateRerequest> rerequests() {
        std::vector<PVStateRerequest> out;
        for (const auto& m : wire.b->sent())
            if (auto r = PVReadStateRerequest(m)) out.push_back(*r);
        return out;
    }
    // Every message the sender builds, driving its loop by hand.
    static std::vector<PVStateSegment> drain(PVPeerStateSender& s, std::vector<Bytes>& keep) {
        std::vector<PVStateSegment> out;
        // Builds and acknowledges each segment in turn, as the loop would but without its thread
        // or waits, until the sender answers null past the last part.
        while (auto m = s.nextMessage()) {
            keep.push_back(*m);
            s.didSendMessage();
        }
        // The segments are parsed only after the loop, from the copies held in the caller's keep
        // vector.
        for (const auto& m : keep) out.push_back(*PVReadStateSegment(m));
        return out;
    }
};

TEST_F(StateTest, LargeValuesBecomePartsFrom2049Bytes) {
    fnd::Dictionary state;
    state.set("small", fnd::Value(fnd::Data(statePattern(2048))));
    state.set("large", fnd::Value(fnd::Data(statePattern(2049))));
    state.set("title", fnd::Value(std::string("Etude")));
    auto s = PVPeerStateSender::make(wire.bOnA, state, wire.a);
    ASSERT_NE(s, nullptr);
    // Only the 2049-byte value exceeds kLargeValue (2048). The 2048-byte data and the string stay
    // in the dictionary.
    EXPECT_EQ(s->resourceIdentifiers(), std::vector<std::string>{"large"});
    EXPECT_TRUE(s->stateDictionary().contains("small"));
    EXPECT_FALSE(s->stateDictionary().contains("large"));
    // A key whose name block cannot fit one segment stays in the dictionary.
    wire.bOnA->setMaxPacketSize(40);
    fnd::Dictionary longKey;
    // With 40-byte packets a segment carries 40 - 19 = 21 bytes, fewer than the 30-byte key alone,
    // so this 3000-byte value cannot become a part.
    longKey.set(std::string(30, 'k'), fnd::Value(fnd::Data(statePattern(3000))));
    auto t = PVPeerStateSender::make(wire.bOnA, longKey, wire.a);
    EXPECT_TRUE(t->resourceIdentifiers().empty());
}

TEST_F(StateTest, NamedPartOf10000BytesTakesTwoSegments) {
    fnd::Dictionary state;
    state.set("a", fnd::Value(fnd::Data(statePattern(10000))));
    auto s = PVPeerStateSender::make(wire.bOnA, state, wire.a);
    std::vector<Bytes> keep;
    auto segs = drain(*s, keep);
    // One segment holds part 0's small dictionary, then two segments hold part 1.
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].partIndex, 0);
    EXPECT_EQ(segs[1].partIndex, 1);
    EXPECT_EQ(segs[1].segmentCount, 2u);
    // The name block for "a" plus the 10000 bytes make 10006 bytes. The first segment carries 8173
    // of them, leaving 1833 for the second.
    EXPECT_EQ(segs[1].data.size(), 8173u);
    EXPECT_EQ(segs[2].data.size(), 10006u - 8173u);
    // The part count includes part 0, so one large value gives 2.
    EXPECT_EQ(segs[1].partCount, 2);
    EXPECT_TRUE(segs[1].isResource);
    auto block = PVReadStateNameBlock(segs[1].data);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->name, "a");
}

TEST_F(StateTest, ReRequestMovesTheSenderBack) {
    wire.bOnA->setMaxPacketSize(119);  // 100 stream bytes a segment
    // Twenty string entries make the part 0 plist span several 100-byte segments, so segment 3
    // exists. The two data values over 2048 bytes become parts 1 and 2.
    fnd::Dictionary state;
    for (int i = 0; i < 20; ++i)
        state.set("key" + std::to_string(i), fnd::Value(std::string(20, char('a' + i))));
    state.set("r1", fnd::Value(fnd::Data(statePattern(2100))));
    state.set("r2", fnd::Value(fnd::Data(statePattern(2200))));
    auto s = PVPeerStateSender::make(wire.bOnA, state, wire.a);
    std::vector<Bytes> keep;
    for (;;) {
        auto m = s->nextMessage();
        ASSERT_TRUE(m);
        // Stops with the first segment of part 2 built but not yet acknowledged, so the re-request
        // lands between building a segment and advancing past it.
        if (PVReadStateSegment(*m)->partIndex == 2) break;
        s->didSendMessage();
    }
    const auto rr = PVWriteStateRerequest(0, 3);
    s->endpoint(*wire.a, rr.data(), rr.size(), wire.bOnA);
    s->didSendMessage();  // the segment built before the request: its advance must not undo the move
    auto next = PVReadStateSegment(*s->nextMessage());
    EXPECT_EQ(next->partIndex, 0);
    EXPECT_EQ(next->segmentIndex, 3u);
}

TEST_F(StateTest, ReRequestAfterTheLastSegmentIsAnsweredAtOnce) {
    fnd::Dictionary state;
    state.set("x", fnd::Value(fnd::Data(statePattern(9000))));
    auto sender = PVPeerStateSender::make(wire.bOnA, state, wire.a);
    int done = 0;
    sender->setCompletionBlock([&](const auto&) { ++done; });
    sender->start();
    clock.runUntilIdle();  // everything sent; the sender waits for an acknowledgement
    const size_t sent = wire.a->sentCount();
    // Part 1 holds the name block and 9000 bytes, more than 8173, so it takes two segments after
    // part 0's one.
    EXPECT_EQ(sent, 3u);
    const auto rr = PVWriteStateRerequest(1, 1);
    // The re-request for part 1, segment 1 arrives during the 0.5 s end wait and ends that wait at
    // once.
    sender->endpoint(*wire.a, rr.data(), rr.size(), wire.bOnA);
    // No time passes; the woken loop thread is given a bounded number of chances to send.
    for (int i = 0; i < 100000 && wire.a->sentCount() == sent; ++i) {
        clock.runUntilIdle();
        std::this_thread::yield();
    }
    ASSERT_EQ(wire.a->sentCount(), sent + 1);
    EXPECT_EQ(PVReadStateSegment(wire.a->sent().back())->segmentIndex, 1u);
    // Answering the re-request does not finish the transfer, so completion has not run.
    EXPECT_EQ(done, 0);
    const auto ack = PVWriteStateWait();
    // The acknowledgement ends the wait that follows the resend, and the completion block runs
    // once.
    sender->endpoint(*wire.a, ack.data(), ack.size(), wire.bOnA);
    clock.runUntilIdle();
    EXPECT_EQ(done, 1);
}

TEST_F(StateTest, SenderAgainstReceiverDeliversTheWholeState) {
    fnd::Dictionary state;
    state.set("tempo", fnd::Value(int64_t(96)));
    state.set("song", fnd::Value(fnd::Data(statePattern(50000))));
    state.set("loop", fnd::Value(fnd::Data(statePattern(3000, 9))));
    // Type-19 segments leaving the app are rewritten as signed pushes, as a hub would forward
    // them. Byte 2 is the message type, and other messages pass unchanged.
    wire.a->setTransform(
        [](const Bytes& m) { return m.size() > 2 && m[2] == PVMessageTypeStateSegment ? signedPush(m) : m; });
    Result r;
    std::shared_ptr<PVPeerStateReceiver> rec;
    // The controller's part: the first push makes the receiver.
    struct FirstPush : DBLocalEndpointReceiveDelegate {
        std::function<void(const uint8_t*, uint64_t)> onFirst;
        bool seen = false;
        void endpoint(DBLocalEndpoint&, const uint8_t* b, uint64_t n,
                      const std::shared_ptr<DBPeer>&) override {
            // Only the first push makes and starts the receiver. The seen flag keeps later pushes
            // from making another one.
            if (!seen && n > 2 && b[2] == PVMessageTypeStatePush) {
                seen = true;
                onFirst(b, n);
            }
        }
    };
    auto first = std::make_shared<FirstPush>();
    first->onFirst = [&](const uint8_t* b, uint64_t n) {
        rec = receiver(r);
        rec->startLoadWithFirstPacket(b, n);
    };
    wire.b->addReceiveDelegate(first);
    auto sender = PVPeerStateSender::make(wire.bOnA, state, wire.a);
    int sent = 0;
    // Success adds 1 and an error adds 100, so a final value of 1 means exactly one completion and
    // no error.
    sender->setCompletionBlock([&](const auto& e) { sent += e ? 100 : 1; });
    sender->start();
    clock.runUntilIdle();
    ASSERT_EQ(r.calls, 1);
    EXPECT_FALSE(r.error);
    ASSERT_TRUE(r.dictionary);
    // The ternary supplies an empty Value when the key is missing, so the comparison fails instead
    // of dereferencing null.
    EXPECT_EQ(*r.dictionary->find("song"), state.find("song") ? *state.find("song") : fnd::Value());
    EXPECT_EQ(r.dictionary->find("loop")->data(), statePattern(3000, 9));
    EXPECT_EQ(r.dictionary->find("tempo")->integerValue(), 96);
    clock.advance(0.5);  // the ack ended the sender's wait early, or the wait ends now
    EXPECT_EQ(sent, 1);
    // After a successful load the receiver leaves no temporary state file behind.
    EXPECT_EQ(stateFiles(), 0u);
}

TEST_F(StateTest, OneReRequestPerGapAndRepeatsIgnored) {
    Result r;
    auto rec = receiver(r);
    const Bytes d(100, 7);
    start(rec, push(false, 1, 0, 5, 0, d));
    toReceiver(rec, push(false, 1, 0, 5, 1, d));
    toReceiver(rec, push(false, 1, 0, 5, 0, d));  // again after 0 and 1: nothing
    toReceiver(rec, push(false, 1, 0, 5, 3, d));  // a gap
    toReceiver(rec, push(false, 1, 0, 5, 4, d));  // still awaiting: no second re-request
    clock.runUntilIdle();
    auto rr = rerequests();
    ASSERT_EQ(rr.size(), 1u);
    EXPECT_EQ(rr[0].resourceIndex, 0);
    // The single re-request names the first missing segment, 2, in part 0.
    EXPECT_EQ(rr[0].segmentIndex, 2u);
    EXPECT_EQ(r.calls, 0);
    rec->cancel();
}

TEST_F(StateTest, FourSilencesTimeOutAndStateWaitStretchesOne) {
    Result r;
    auto rec = receiver(r);
    start(rec, push(false, 1, 0, 3, 0, Bytes(50, 1)));
    toReceiver(rec, PVWriteStateWait());
    // The wait message stretches the first silence, so there is no re-request by 9.9 s.
    clock.advance(9.9);
    EXPECT_TRUE(rerequests().empty());
    clock.advance(0.2);
    // The first re-request fires between 9.9 s and 10.1 s after the wait message.
    EXPECT_EQ(rerequests().size(), 1u);
    clock.advance(0.35);
    // Two more ordinary silences pass within 0.35 s, each with its own re-request.
    EXPECT_EQ(rerequests().size(), 3u);
    EXPECT_EQ(r.calls, 0);
    clock.advance(0.2);
    // The fourth silence ends the load with a time-out instead of a fourth re-request.
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.error->code(), 0);
    EXPECT_EQ(r.error->localizedDescription(), "Timed out");
    EXPECT_TRUE(log.contains("Timed out loading state from"));
}

// Three silences in all: segments arriving between them do not renew the allowance.
TEST_F(StateTest, ThreeSilencesInAllEvenWithProgressBetween) {
    Result r;
    auto rec = receiver(r);
    const Bytes d(50, 1);
    start(rec, push(false, 1, 0, 4, 0, d));
    clock.advance(0.45);  // two silences: two re-requests
    EXPECT_EQ(rerequests().size(), 2u);
    // This segment arrives after two silences, yet only one more re-request is allowed afterwards.
    toReceiver(rec, push(false, 1, 0, 4, 1, d));
    clock.advance(0.25);  // the third silence: the last re-request
    EXPECT_EQ(rerequests().size(), 3u);
    toReceiver(rec, push(false, 1, 0, 4, 2, d));
    EXPECT_EQ(r.calls, 0);
    clock.advance(0.25);  // the fourth silence ends the load
    ASSERT_EQ(r.calls, 1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), 0);
    EXPECT_EQ(rerequests().size(), 3u);
}

TEST_F(StateTest, ZeroPartsIsNoStateWithoutError) {
    Result r;
    auto rec = receiver(r);
    // Zero parts and zero segments: completion runs during start, with neither a dictionary nor an
    // error.
    start(rec, push(false, 0, 0, 0, 0, {}));
    ASSERT_EQ(r.calls, 1);
    EXPECT_FALSE(r.dictionary);
    EXPECT_FALSE(r.error);
}

TEST_F(StateTest, RefusedPushesAbortWithCodeOneAndTheCancelRequest) {
    const Bytes d(100, 2);
    Bytes named = PVWriteStateNameBlock("big");
    named.insert(named.end(), d.begin(), d.end());
    Bytes bigNamed = PVWriteStateNameBlock("big");
    // The name block is padded with bytes of 1 to 3000 bytes, for a part that declares a million
    // segments.
    bigNamed.resize(3000, 1);
    Bytes unsignedSegment = PVWriteStateSegment(false, 1, 0, 1, 0, d);
    Bytes unsignedPush = push(false, 1, 0, 1, 0, d);
    unsignedPush.resize(unsignedPush.size() - 96);  // nothing after the data
    Bytes tampered = push(false, 1, 0, 1, 0, d);
    // One flipped bit is enough for the signature check to fail.
    tampered[25] ^= 1;
    struct Case {
        const char* name;
        std::vector<Bytes> messages;
        std::optional<uint64_t> freeSpace = std::nullopt;
    };
    // Every case must end the load with code 1. The cases are: 5000 parts, segment 5 of 2,
    // 3,000,000 segments, a 3000-byte first segment of a million-segment part, free space forced
    // to 1 MiB, and the name "big" given to two parts.
    std::vector<Case> cases = {
        {"unsigned type 19", {unsignedSegment}},
        {"no signature", {unsignedPush}},
        {"tampered", {tampered}},
        {"too many parts", {push(false, 5000, 0, 1, 0, d)}},
        {"index past the count", {push(false, 1, 0, 2, 5, d)}},
        {"too many segments", {push(false, 2, 0, 1, 0, d), push(true, 2, 1, 3'000'000, 0, named)}},
        {"part too large for the budget",
         {push(false, 2, 0, 1, 0, d), push(true, 2, 1, 1'000'000, 0, bigNamed)}},
        {"no free space", {push(false, 2, 0, 1, 0, d), push(true, 2, 1, 3, 0, named)}, uint64_t(1) << 20},
        {"repeated name",
         {push(false, 3, 0, 1, 0, d), push(true, 3, 1, 1, 0, named), push(true, 3, 2, 1, 0, named)}},
        {"bad name block", {push(false, 2, 0, 1, 0, d), push(true, 2, 1, 1, 0, Bytes{5, 200, 0, 3, 0, 'a'})}},
    };
    for (const auto& c : cases) {
        PVPeerStateReceiver::setFreeSpaceOverride(c.freeSpace);
        // Clears b's record, so only this case's messages are counted.
        wire.b->clearSent();
        Result r;
        auto rec = receiver(r);
        rec->startLoadWithFirstPacket(c.messages[0].data(), c.messages[0].size());
        for (size_t i = 1; i < c.messages.size(); ++i) toReceiver(rec, c.messages[i]);
        clock.runUntilIdle();
        ASSERT_EQ(r.calls, 1) << c.name;
        ASSERT_TRUE(r.error) << c.name;
        EXPECT_EQ(r.error->code(), 1) << c.name;
        auto rr = rerequests();
        // A refused load sends exactly one message, the cancel request.
        ASSERT_EQ(rr.size(), 1u) << c.name;
        EXPECT_TRUE(rr[0].isCancel()) << c.name;
        EXPECT_EQ(stateFiles(), 0u) << c.name;
    }
}

TEST_F(StateTest, NoTemporaryFileSurvivesAnyEnding) {
    const Bytes d(100, 4);
    Bytes named = PVWriteStateNameBlock("clip");
    named.insert(named.end(), d.begin(), d.end());
    const auto part0 = push(false, 2, 0, 1, 0, d);
    // Success.
    {
        fnd::Dictionary dict;
        dict.set("x", fnd::Value(int64_t(1)));
        // Part 0 must be a real binary plist here, because this load completes.
        const auto plist = *fnd::plist::serialize(fnd::Value(dict), fnd::plist::Format::Binary);
        Result r;
        auto rec = receiver(r);
        const auto p0 = push(false, 2, 0, 1, 0, plist);
        rec->startLoadWithFirstPacket(p0.data(), p0.size());
        // Part 1 comes in two segments: the name block plus d, then d alone, so the value is d
        // twice.
        toReceiver(rec, push(true, 2, 1, 2, 0, named));
        clock.runUntilIdle();
        EXPECT_EQ(stateFiles(), 1u);  // while the part arrives
        toReceiver(rec, push(true, 2, 1, 2, 1, d));
        clock.runUntilIdle();
        ASSERT_EQ(r.calls, 1);
        ASSERT_TRUE(r.dictionary);
        Bytes expected = d;
        expected.insert(expected.end(), d.begin(), d.end());
        EXPECT_EQ(r.dictionary->find("clip")->data(), expected);
        EXPECT_EQ(stateFiles(), 0u);
    }
    // Time-out mid-part, and cancel mid-part.
    for (bool cancel : {false, true}) {
        Result r;
        auto rec = receiver(r);
        rec->startLoadWithFirstPacket(part0.data(), part0.size());
        // Part 1 declares three segments but only the first arrives, which leaves its temporary
        // file in place.
        toReceiver(rec, push(true, 2, 1, 3, 0, named));
        clock.runUntilIdle();
        EXPECT_EQ(stateFiles(), 1u);
        if (cancel)
            rec->cancel();
        else
            clock.advance(1.0);
        EXPECT_EQ(stateFiles(), 0u);
        // Cancelling ends the load without calling the completion block, while the time-out calls
        // it once.
        EXPECT_EQ(r.calls, cancel ? 0 : 1);
    }
}

}  // namespace
