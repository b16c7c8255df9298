/*
 * Exercises the controller's MIDI side through a whole test controller. It covers a sender
 * prototype's copies joining and leaving with their endpoints and the shared endpoint manager. It
 * covers the hub's endpoint lists wiring a sender to a receiver, and the timed notes that then
 * pass between them. It covers the hub's per-port local-on messages. Messages are fed in as if
 * sent by a registered hub peer, and replies are read back from the test endpoint's sent messages.
 */
#include "pavirel/controller/PVControllerMIDI.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pavirel/controller/PVMessageDispatch.h"
#include "pavirel/controller/PVPortLists.h"
#include "pavirel/controller/PVSelfPeer.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/midi/PVMIDIEndpointManager.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/types/PVMIDIEndpointList.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVRegistry.h"

using namespace pvtest;

namespace {

// What reached a MIDI receiver port: each packet's bytes and timestamp, in arrival order.
struct PVControllerMIDITestInbox {
    // Guards packets; the test reads them under this same lock once the clock has run.
    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> packets;
    // The receiver callback walks every packet of the list and keeps only non-empty ones, copying
    // each packet's bytes together with its timestamp.
    PVMIDIReceiverBlock block() {
        return [this](PVPort*, midi::PacketListRef list) {
            std::lock_guard lock(mutex);
            midi::PacketWalker w(list);
            midi::Packet p;
            while (w.next(p))
                if (!p.data.empty()) packets.emplace_back(p.timeStamp, std::vector<uint8_t>(p.data.begin(), p.data.end()));
        };
    }
};

class PVControllerMIDITest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        c = make();
        ASSERT_TRUE(c);
        c->portLists().enableSendingCoreMIDIBlock = [](bool) {};
        c->portLists().enableReceivingCoreMIDIBlock = [](bool) {};
        // The hub is a bus peer put into the controller's peer registry before any message names
        // it as sender.
        hubBus = busPeer("Pavirel", "hub-1", 1);
        hub = PVPeer::peerWithDBPeer(hubBus);
        c->peerRegistry()->addPeer(hub);
    }
    void deliver(const std::vector<uint8_t>& m) {
        // Handles the bytes as if received from the hub, then runs queued work so replies and port
        // changes are visible when deliver returns.
        c->messageDispatch()->handleMessage(m.data(), m.size(), hub);
        clock.runUntilIdle();
    }
    std::vector<std::vector<uint8_t>> listsSentToHub() const {
        std::vector<std::vector<uint8_t>> out;
        // Byte 2 of a message holds its type; the size check keeps shorter messages from being
        // read past their end.
        for (auto& m : endpoint->sentTo(hubBus->address()))
            if (m.size() >= 3 && m[2] == PVMessageTypeMIDIEndpointList) out.push_back(m);
        return out;
    }

    std::shared_ptr<PVPavirelController> c;
    std::shared_ptr<DBPeer> hubBus;
    std::shared_ptr<PVPeer> hub;
};

}  // namespace

TEST_F(PVControllerMIDITest, APrototypesCopiesJoinTheListsGetEndpointsAndLeaveWithIt) {
    EXPECT_EQ(c->MIDIEndpointManager(), nullptr);  // no MIDI port, no manager
    int connectedCalls = 0;
    auto keys = PVMIDISenderPort::make(
        "Keys", "Keys", [&](const auto&) { ++connectedCalls; }, [](const auto&) {});
    // One sender prototype yields 16 sender ports, with copies named "Keys 1" to "Keys 15" at
    // indices 1 to 15. This first MIDI port also makes the endpoint manager, which becomes the
    // shared one.
    c->addMIDISenderPort(keys);

    ASSERT_EQ(c->MIDISenderPorts().size(), 16u);
    EXPECT_EQ(c->MIDISenderPorts()[1]->name(), "Keys 1");
    EXPECT_EQ(c->MIDISenderPorts()[15]->name(), "Keys 15");
    auto manager = c->MIDIEndpointManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(PVMIDIEndpointManager::sharedManager(), manager);
    for (const auto& p : c->MIDISenderPorts()) {
        auto port = std::dynamic_pointer_cast<PVMIDIPort>(p);
        ASSERT_TRUE(port);
        // Every copy, not only the prototype, is tied to the controller and owns a destination
        // endpoint with a non-zero reference.
        EXPECT_NE(port->pavirelController(), nullptr) << p->name();
        ASSERT_NE(p->MIDIEndpoint(), nullptr) << p->name();
        EXPECT_NE(p->MIDIEndpoint()->ownDestinationEndpoint(), 0u) << p->name();
    }
    EXPECT_EQ(c->ownPeer()->MIDISenderPorts().size(), 16u);
    // One endpoint per sender port: 16 so far.
    EXPECT_EQ(manager->allEndpoints().size(), 16u);

    // A second MIDI port joins the same manager.
    auto in = PVMIDIReceiverPort::make("In", "In", nullptr);
    c->addMIDIReceiverPort(in);
    EXPECT_EQ(c->MIDIEndpointManager(), manager);
    EXPECT_NE(in->MIDIEndpoint(), nullptr);

    // The copies leave with their prototype; their endpoints go.
    const auto copy = std::dynamic_pointer_cast<PVMIDIPort>(c->MIDISenderPorts()[3]);
    // Removing the prototype alone takes all 16 copies out. The receiver's endpoint is the one
    // left in the manager, and the sender's connected callback never ran.
    c->removeMIDISenderPort(keys);
    clock.runUntilIdle();
    EXPECT_TRUE(c->MIDISenderPorts().empty());
    EXPECT_EQ(copy->pavirelController(), nullptr);
    EXPECT_EQ(copy->MIDIEndpoint(), nullptr);
    EXPECT_EQ(manager->allEndpoints().size(), 1u);
    EXPECT_EQ(connectedCalls, 0);

    // invalidate() empties the process-wide slot because it still held this controller's manager.
    c->invalidate();
    EXPECT_EQ(PVMIDIEndpointManager::sharedManager(), nullptr);
}

TEST_F(PVControllerMIDITest, TheHubsListConnectsThePortsAndNotesArriveInOrderWithTheirTimes) {
    PVControllerMIDITestInbox inbox;
    auto out = PVMIDISenderPort::make("Out", "Out");
    auto in = PVMIDIReceiverPort::make("In", "In", inbox.block());
    c->addMIDISenderPort(out);
    c->addMIDIReceiverPort(in);
    ASSERT_TRUE(out->MIDIEndpoint() && in->MIDIEndpoint());
    const uint32_t self = c->ownPeer()->numericUniqueID();

    // Without a controller peer the list is applied but not answered.
    const midi::ObjectRef inRef = in->MIDIEndpoint()->ownDestinationEndpoint();
    // The route names the receiver's destination endpoint, this app's own peer ID and the sender's
    // numeric identifier.
    const PVMIDIDestinationEndpoint route{inRef, self, out->numericIdentifier()};
    deliver(PVWriteMIDIEndpointList(std::span<const PVMIDIDestinationEndpoint>(&route, 1)));
    // Without a controller peer no list goes back to the hub, yet the sender now points at the
    // receiver.
    EXPECT_TRUE(listsSentToHub().empty());
    EXPECT_EQ(out->MIDIEndpoint()->oppositeDestinationEndpoint(), inRef);

    // With the hub as controller peer every list is answered with this app's endpoints.
    c->setControllerPeer(hub);
    // Even an empty list is answered once with this app's endpoints: the sender first, by port and
    // peer ID, then the receiver's endpoint.
    deliver(PVWriteMIDIEndpointList(std::span<const PVMIDIDestinationEndpoint>()));
    ASSERT_EQ(listsSentToHub().size(), 1u);
    const auto items = PVMIDIEndpointListItems(PVBytes(listsSentToHub()[0]));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].portID, out->numericIdentifier());
    EXPECT_EQ(items[0].peerID, self);
    EXPECT_EQ(items[1].endpoint, inRef);

    // A destination message naming another app changes nothing.
    deliver(PVWriteMIDIDestinationEndpoint({1, self + 1, out->numericIdentifier()}));
    EXPECT_EQ(out->MIDIEndpoint()->oppositeDestinationEndpoint(), inRef);

    // Notes played through the sender come out of the receiver in order, at their times.
    const uint64_t t0 = dispatch::Clock::hostTime() + 1000000;
    std::vector<uint8_t> buffer(256);
    midi::PacketListBuilder b(buffer.data(), buffer.size());
    const uint8_t on[] = {0x90, 60, 100}, off[] = {0x80, 60, 0}, on2[] = {0x90, 64, 90};
    b.add(t0, {on, 3});
    b.add(t0 + 2000000, {on2, 3});
    b.add(t0 + 3000000, {off, 3});
    // Sends the list to the sender's opposite endpoint, which the hub's list set to the receiver.
    PVMIDIEndpointSendToOpposite(out->MIDIEndpoint().get(), b.list());
    clock.advance(0.01);
    clock.runUntilIdle();
    std::lock_guard lock(inbox.mutex);
    // All three packets arrive in the order sent, each with its bytes and its own timestamp
    // unchanged.
    ASSERT_EQ(inbox.packets.size(), 3u);
    EXPECT_EQ(inbox.packets[0], std::make_pair(t0, std::vector<uint8_t>(on, on + 3)));
    EXPECT_EQ(inbox.packets[1], std::make_pair(t0 + 2000000, std::vector<uint8_t>(on2, on2 + 3)));
    EXPECT_EQ(inbox.packets[2], std::make_pair(t0 + 3000000, std::vector<uint8_t>(off, off + 3)));
}

// The hub's local-on message reaches a real sender port; whatever it names, nothing throws.
TEST_F(PVControllerMIDITest, LocalOnPerPortAndForAll) {
    auto a = PVMIDISenderPort::make("A", "A"), b = PVMIDISenderPort::make("B", "B");
    c->addMIDISenderPort(a);
    c->addMIDISenderPort(b);
    // Only a switches off; b keeps local-on, which a new sender port starts with.
    deliver(PVWriteMIDISenderLocalOn(a->numericIdentifier(), false));
    EXPECT_FALSE(a->localOn());
    EXPECT_TRUE(b->localOn());
    // An identifier one past b's names no port here, and a message one byte short leaves b
    // unchanged, neither of them throwing.
    deliver(PVWriteMIDISenderLocalOn(b->numericIdentifier() + 1, false));  // no such port
    auto shortened = PVWriteMIDISenderLocalOn(b->numericIdentifier(), false);
    shortened.pop_back();
    deliver(shortened);
    EXPECT_TRUE(b->localOn());
    deliver(PVWriteMIDISenderLocalOn(b->numericIdentifier(), false));
    EXPECT_FALSE(b->localOn());
    deliver(PVWriteMIDISenderLocalOn(a->numericIdentifier(), true));
    EXPECT_TRUE(a->localOn());
    // Switches every sender port on: a, already on, and b.
    c->enableLocalOnForAllMIDISenderPorts();
    EXPECT_TRUE(a->localOn());
    EXPECT_TRUE(b->localOn());
}
