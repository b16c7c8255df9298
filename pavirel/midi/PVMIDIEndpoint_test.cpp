/*
 * Tests PVMIDIEndpoint against a midi client. The fixture creates a client, an output port, an
 * "opposite" destination that records whatever the endpoint sends, and a receiver port whose block
 * records whatever reaches it, then binds a new endpoint to that port. deliver pushes lists into
 * the endpoint's own destination the way another sender would, while sendOut pushes lists outward
 * through sendToOpposite. Time runs on a VirtualClock, so each test calls runUntilIdle or advance
 * before it checks what was recorded.
 */
#include "pavirel/midi/PVMIDIEndpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "pavirel/midi/PVMIDIControlMessage.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"

// Exposes the endpoint's private receiverBlockMutex_ so a test can hold it and make the receiver
// block look busy.
struct PVMIDIEndpointTestAccess {
    static std::mutex& receiverBlockMutex(PVMIDIEndpoint& e) { return e.receiverBlockMutex_; }
};

namespace {

using Bytes = std::vector<uint8_t>;

// Records the packet lists handed to a callback, under a mutex because delivery may come from
// another thread. lists keeps each list's packets grouped, and times holds every packet's
// timestamp in arrival order across all lists.
struct Packets {
    std::mutex mutex;
    std::vector<std::vector<Bytes>> lists;
    std::vector<uint64_t> times;
    void take(midi::PacketListRef list) {
        std::lock_guard lock(mutex);
        lists.emplace_back();
        midi::PacketWalker w(list);
        midi::Packet p;
        while (w.next(p)) {
            lists.back().emplace_back(p.data.begin(), p.data.end());
            times.push_back(p.timeStamp);
        }
    }
    // Joins the packets of all lists in delivery order, so a test can compare content without
    // caring how the packets were grouped.
    std::vector<Bytes> flat() {
        std::lock_guard lock(mutex);
        std::vector<Bytes> out;
        for (auto& l : lists) out.insert(out.end(), l.begin(), l.end());
        return out;
    }
};

// Builds a control message of the given kind in a 17-byte buffer, in the form compared against
// what the endpoint sends and receives.
Bytes control(uint8_t kind) {
    Bytes b(17);
    PVMIDIControlMessageMake(b.data(), kind);
    return b;
}

class MIDIEndpoint : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(midi::clientCreate("Other app", &client_), midi::kNoError);
        midi::outputPortCreate(client_, "out", &out_);
        midi::destinationCreate(
            client_, "opposite", [this](midi::PacketListRef l) { opposite_.take(l); }, &opposite_ref_);
        // The peer's name, "Synth", is the name the endpoint's own destination takes.
        peer_ = PVPeer::localStandInPeerWithName("Synth", std::nullopt, std::nullopt, "3.0");
        port_ = PVMIDIReceiverPort::make("Keys", "Keys", [this](PVPort* p, midi::PacketListRef l) {
            // The receiver block must be called with this port itself, not with a copy or another
            // port.
            EXPECT_EQ(p, port_.get());
            received_.take(l);
        });
        // Counts flush calls so the tests can check that a flush control message reached the port.
        port_->setMIDIFlushEventBlock([this](PVPort*) { ++flushes_; });
        port_->setPeer(peer_);
        endpoint_ = PVMIDIEndpoint::make(port_, client_, out_, 0);
        // The port keeps the endpoint, so a receiver block set on the port later also reaches the
        // endpoint.
        port_->setMIDIEndpoint(endpoint_);
    }
    void TearDown() override {
        port_->setMIDIEndpoint(nullptr);
        endpoint_.reset();
        // Drains work the endpoint left on the clock, such as disposing its destination, before
        // the client is disposed.
        clock_.runUntilIdle();
        midi::dispose(client_);
    }
    // Delivers a list to the endpoint's own destination, as another app would.
    void deliver(const std::vector<std::pair<uint64_t, Bytes>>& packets) {
        // The 4096-byte buffer bounds the whole list built from all the given packets.
        Bytes buf(4096);
        midi::PacketListBuilder b(buf.data(), buf.size());
        for (const auto& [t, d] : packets) b.add(t, d);
        // The endpoint's own destination is private, so it is addressed by its reference rather
        // than found in the destination list.
        ASSERT_EQ(midi::send(out_, endpoint_->ownDestinationEndpoint(), b.list()), midi::kNoError);
    }
    void sendOut(const Bytes& data, uint64_t t = 0) {
        Bytes buf(256);
        midi::PacketListBuilder b(buf.data(), buf.size());
        b.add(t, data);
        endpoint_->sendToOpposite(b.list());
    }

    dispatch::VirtualClock clock_;
    midi::ObjectRef client_ = 0, out_ = 0, opposite_ref_ = 0;
    Packets opposite_, received_;
    std::atomic<int> flushes_{0};
    std::shared_ptr<PVPeer> peer_;
    std::shared_ptr<PVMIDIReceiverPort> port_;
    std::shared_ptr<PVMIDIEndpoint> endpoint_;
};

TEST_F(MIDIEndpoint, OwnDestinationIsPrivateAndNamedAfterThePeer) {
    const midi::ObjectRef own = endpoint_->ownDestinationEndpoint();
    ASSERT_NE(own, 0u);
    int32_t v = 0;
    EXPECT_EQ(midi::integerProperty(own, midi::kPropertyPrivate, &v), midi::kNoError);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(midi::integerProperty(own, midi::kPropertyAdvanceScheduleTimeMuSec, &v), midi::kNoError);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(midi::name(own), "Synth");
    auto listed = midi::destinations();
    // The private destination is absent from the public destination list.
    EXPECT_EQ(std::find(listed.begin(), listed.end(), own), listed.end());
    // The message that names it: own reference, the peer's ID, the port's ID.
    auto m = PVReadMIDIDestinationEndpoint(PVBytes(endpoint_->createDestinationEndpointMessage()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->endpoint, own);
    EXPECT_EQ(m->peerID, peer_->numericUniqueID());
    EXPECT_EQ(m->portID, port_->numericIdentifier());
    // Letting the destination go disposes it in the background.
    endpoint_->disposeOwnDestinationEndpoint();
    EXPECT_EQ(endpoint_->ownDestinationEndpoint(), 0u);
    clock_.runUntilIdle();
    // Disposal happens only once the clock runs, after which the reference no longer names an
    // object.
    EXPECT_EQ(midi::name(own), "");
}

TEST_F(MIDIEndpoint, ALonePingIsAnsweredWithItsTimestamp) {
    endpoint_->setOppositeDestinationEndpoint(opposite_ref_);
    // The ping is scheduled 0.25 s ahead, and advance(0.5) passes that time so the delivery and
    // the reply both happen.
    const uint64_t at = dispatch::Clock::hostTime() + dispatch::Clock::secondsToHostTime(0.25);
    deliver({{at, control(PVMIDIControlPing)}});
    clock_.advance(0.5);
    ASSERT_EQ(opposite_.flat(), std::vector<Bytes>{control(PVMIDIControlPingReply)});
    // The reply carries the ping's timestamp unchanged.
    EXPECT_EQ(opposite_.times[0], at);
    EXPECT_TRUE(received_.flat().empty());

    // Among other packets a ping is ordinary MIDI: the whole list reaches the port.
    deliver({{0, {0x90, 60, 1}}, {0, control(PVMIDIControlPing)}});
    // A reply arriving here is ordinary MIDI too.
    deliver({{0, control(PVMIDIControlPingReply)}});
    clock_.runUntilIdle();
    // Two lists reached the port: the mixed list with both of its packets, and the lone reply.
    ASSERT_EQ(received_.lists.size(), 2u);
    EXPECT_EQ(received_.lists[0].size(), 2u);
    EXPECT_EQ(received_.lists[1][0], control(PVMIDIControlPingReply));
    // Still only the first reply, so neither later list was answered.
    EXPECT_EQ(opposite_.flat().size(), 1u);
}

TEST_F(MIDIEndpoint, AFlushGoesOnResetsTheTrackerAndReachesTheFlushBlock) {
    endpoint_->setOppositeDestinationEndpoint(opposite_ref_);
    sendOut({0x90, 60, 100});
    sendOut({0x80, 60, 0},
            dispatch::Clock::hostTime() + dispatch::Clock::secondsToHostTime(1.0));  // scheduled
    clock_.runUntilIdle();
    deliver({{0, control(PVMIDIControlFlush)}});
    clock_.runUntilIdle();
    EXPECT_EQ(flushes_.load(), 1);
    // Advancing past the note-off's time shows that it was dropped rather than only delayed.
    clock_.advance(2.0);
    // The note-on, then the flush passed on; the scheduled note-off was dropped.
    EXPECT_EQ(opposite_.flat(), (std::vector<Bytes>{{0x90, 60, 100}, control(PVMIDIControlFlush)}));
    // The tracker starts over: the same note-on passes without an inserted note-off.
    sendOut({0x90, 60, 100});
    clock_.runUntilIdle();
    EXPECT_EQ(opposite_.flat().back(), (Bytes{0x90, 60, 100}));
    EXPECT_TRUE(received_.flat().empty());
}

TEST_F(MIDIEndpoint, AFlushWithoutAnOppositeStillCallsTheFlushBlock) {
    deliver({{0, control(PVMIDIControlFlush)}});
    clock_.runUntilIdle();
    EXPECT_EQ(flushes_.load(), 1);
    EXPECT_TRUE(opposite_.flat().empty());
    // Nothing is sent without an opposite destination.
    sendOut({0x90, 60, 100});
    clock_.runUntilIdle();
    EXPECT_TRUE(opposite_.flat().empty());
}

TEST_F(MIDIEndpoint, ABusyReceiverBlockDropsTheList) {
    // While the test holds the mutex, the endpoint drops the delivered list instead of waiting for
    // the lock.
    std::unique_lock held(PVMIDIEndpointTestAccess::receiverBlockMutex(*endpoint_));
    deliver({{0, {0x90, 60, 1}}});
    clock_.runUntilIdle();
    held.unlock();
    EXPECT_TRUE(received_.flat().empty());
    deliver({{0, {0x90, 61, 1}}});
    clock_.runUntilIdle();
    EXPECT_EQ(received_.flat(), (std::vector<Bytes>{{0x90, 61, 1}}));
    // A new block on the port is taken over by the endpoint.
    std::atomic<int> second{0};
    port_->setMIDIReceiverBlock([&](PVPort*, midi::PacketListRef) { ++second; });
    deliver({{0, {0x90, 62, 1}}});
    clock_.runUntilIdle();
    EXPECT_EQ(second.load(), 1);
}

TEST_F(MIDIEndpoint, TheSameOppositeAgainChangesNothing) {
    int notified = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kPVMIDIEndpointOppositeEndpointRefChangedNotification, endpoint_.get(),
        [&](const fnd::Notification&) { ++notified; });
    endpoint_->setOppositeDestinationEndpoint(opposite_ref_);
    PVMIDITracker* first = endpoint_->currentTracker();
    endpoint_->setOppositeDestinationEndpoint(opposite_ref_);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(endpoint_->currentTracker(), first);
    endpoint_->setOppositeDestinationEndpoint(0);
    EXPECT_EQ(notified, 2);
    EXPECT_NE(endpoint_->currentTracker(), first);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    // A launch state other than 1 clears the opposite; a MIDI port always answers 1.
    endpoint_->setOppositeDestinationEndpoint(opposite_ref_);
    port_->setLaunchState(4);
    // The opposite stays set because this port's launch state reads 1 whatever is set.
    EXPECT_EQ(endpoint_->oppositeDestinationEndpoint(), opposite_ref_);
}

TEST_F(MIDIEndpoint, AListOnItsWayToAnEndpointThatIsGoneIsDropped) {
    const uint64_t later = dispatch::Clock::hostTime() + dispatch::Clock::secondsToHostTime(0.5);
    // The list is due 0.5 s from now, so it is still waiting when the endpoint is released below.
    deliver({{later, {0x90, 60, 1}}});
    // The endpoint goes while the list waits; its destination is disposed in the background.
    port_->setMIDIEndpoint(nullptr);
    endpoint_.reset();
    // One second passes the list's due time, yet nothing reaches the port.
    clock_.advance(1.0);
    EXPECT_TRUE(received_.flat().empty());
}

// The tracker is replaced on the main thread while the MIDI thread sends through it.
TEST_F(MIDIEndpoint, TrackerSwapsWhileTheMIDIThreadSends) {
    midi::ObjectRef second = 0;
    midi::destinationCreate(
        client_, "second", [this](midi::PacketListRef l) { opposite_.take(l); }, &second);
    endpoint_->setOppositeDestinationEndpoint(opposite_ref_);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        // Stands in for the MIDI thread's send path: one sending thread.
        Bytes buf(64);
        while (!stop.load()) {
            midi::PacketListBuilder b(buf.data(), buf.size());
            // Each list carries a note-on and its note-off in one packet, so any tracker sees a
            // balanced pair.
            const uint8_t on[] = {0x90, 60, 100, 0x80, 60, 0};
            b.add(0, on);
            endpoint_->sendToOpposite(b.list());
            ++sent;
        }
    });
    // At least 2000 swaps, and more until 500 lists have been sent, so the swapping and the
    // sending overlap.
    for (int i = 0; i < 2000 || sent.load() < 500; ++i)
        endpoint_->setOppositeDestinationEndpoint(i % 2 ? opposite_ref_ : second);
    stop = true;
    sender.join();
    clock_.runUntilIdle();
    EXPECT_GT(sent.load(), 0);
    // Every list came out whole and balanced, whichever tracker it met.
    for (const Bytes& p : opposite_.flat()) EXPECT_EQ(p, (Bytes{0x90, 60, 100, 0x80, 60, 0}));
    midi::dispose(second);
}

}  // namespace
