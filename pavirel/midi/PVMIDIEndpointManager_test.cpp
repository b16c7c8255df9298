/*
 * Drives the manager with a controller double and a bus endpoint that records each outgoing
 * datagram instead of sending it. The fixture gives the self peer "Test App" one MIDI sender "Out"
 * and one receiver "In", adds a hub peer, and installs the manager as the shared manager, which
 * apply expects. Work posted to the main queue runs only in clock_.runUntilIdle(), so a test can
 * compare the state during a call with the state after the queue drains.
 */
#include "pavirel/midi/PVMIDIEndpointManager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/types/PVMIDIEndpointList.h"
#include "pavirel/types/PVPeer.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/SocketAddress.h"

namespace {

// Everything this app puts on the wire, in order, beside the events the test notes.
struct Wire {
    // Guards both vectors, which a listener thread may fill.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::vector<uint8_t>> messages;
    void note(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
};

class WireEndpoint : public DBLocalEndpoint {
  public:
    static std::shared_ptr<WireEndpoint> make(std::shared_ptr<Wire> wire) {
        std::shared_ptr<WireEndpoint> e(new WireEndpoint);
        e->wire_ = std::move(wire);
        e->initWithName("Test App");
        return e;
    }
    int32_t sendSocketMessage(const uint8_t* bytes, uint64_t length, const DBAddress&) override {
        // Notes the datagram's third byte; the tests expect 36 for an endpoint list. Datagrams of
        // two bytes or fewer are noted as 0.
        wire_->note("sent " + std::to_string(length > 2 ? bytes[2] : 0));
        std::lock_guard lock(wire_->mutex);
        wire_->messages.emplace_back(bytes, bytes + length);
        return 0;
    }

  private:
    std::shared_ptr<Wire> wire_;
};

class ManagerControllerDouble : public PVMIDIEndpointManagerController {
  public:
    std::shared_ptr<PVPeer> selfPeer() const override { return self; }
    std::shared_ptr<PVPeer> controllerPeer() const override { return hub; }
    bool connected() const override { return connected_; }
    // Goes through setObservable, so the manager's "connected" observer runs during the call;
    // FollowsTheControllerPeerWhileConnected checks the result with no queue drain.
    void setConnected(bool v) { setObservable("connected", connected_, v); }
    std::shared_ptr<PVPeer> self, hub;

  private:
    bool connected_ = false;
};

class EndpointManager : public ::testing::Test {
  protected:
    void SetUp() override {
        endpoint_ = WireEndpoint::make(wire_);
        auto hubBus = DBPeer::make(endpoint_);
        hubBus->setName("Hub");
        hubBus->setAddress(net::SocketAddress::loopbackV4(9).keyBytes());
        controller_->hub = PVPeer::peerWithDBPeer(hubBus);
        controller_->self = PVPeer::localStandInPeerWithName("Test App", std::nullopt, std::nullopt, "3.0");
        sender_ = PVMIDISenderPort::make("Out", "Out");
        receiver_ = PVMIDIReceiverPort::make("In", "In", [](PVPort*, midi::PacketListRef) {});
        // Ports are set before make, so the manager finds both at once, the sender first in
        // allEndpoints.
        controller_->self->setPorts({sender_}, PVPortTypeMIDISender);
        controller_->self->setPorts({receiver_}, PVPortTypeMIDIReceiver);
        manager_ = PVMIDIEndpointManager::make(controller_);
        PVMIDIEndpointManager::setSharedManager(manager_);
    }
    void TearDown() override {
        // The shared manager is cleared and released before the drain, so leftover blocks find
        // their weak pointer expired and do nothing.
        PVMIDIEndpointManager::setSharedManager(nullptr);
        manager_.reset();
        clock_.runUntilIdle();
    }
    uint32_t selfID() const { return controller_->self->numericUniqueID(); }

    dispatch::VirtualClock clock_;
    std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
    std::shared_ptr<WireEndpoint> endpoint_;
    std::shared_ptr<ManagerControllerDouble> controller_ = std::make_shared<ManagerControllerDouble>();
    std::shared_ptr<PVMIDISenderPort> sender_;
    std::shared_ptr<PVMIDIReceiverPort> receiver_;
    std::shared_ptr<PVMIDIEndpointManager> manager_;
};

TEST_F(EndpointManager, MakesItsClientAndAnEndpointPerOwnMIDIPort) {
    EXPECT_EQ(midi::name(manager_->MIDIClient()), "Test App – Pavirel MIDI client");
    EXPECT_EQ(midi::name(manager_->MIDIInputPort()), "Test App – Pavirel MIDI input port");
    EXPECT_EQ(midi::name(manager_->MIDIOutputPort()), "Test App – Pavirel MIDI output port");
    ASSERT_EQ(manager_->allEndpoints().size(), 2u);
    EXPECT_EQ(sender_->MIDIEndpoint(), manager_->allEndpoints()[0]);
    EXPECT_EQ(receiver_->MIDIEndpoint(), manager_->allEndpoints()[1]);
    EXPECT_NE(receiver_->MIDIEndpoint()->ownDestinationEndpoint(), 0u);
    // A port leaving the list loses its endpoint.
    controller_->self->setPorts({}, PVPortTypeMIDISender);
    EXPECT_EQ(sender_->MIDIEndpoint(), nullptr);
    EXPECT_EQ(manager_->allEndpoints().size(), 1u);
}

TEST_F(EndpointManager, AListFromTheHubIsAnsweredBeforeItIsApplied) {
    // Notes "applied" into the same list as the sends, so the order of answering and applying is
    // visible.
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kPVMIDIEndpointOppositeEndpointRefChangedNotification, nullptr,
        [this](const fnd::Notification&) { wire_->note("applied"); });
    const midi::ObjectRef target = receiver_->MIDIEndpoint()->ownDestinationEndpoint();
    const std::vector<PVMIDIDestinationEndpoint> items = {
        {target, selfID(), sender_->numericIdentifier()},
        {4242, selfID() + 1, receiver_->numericIdentifier()},  // another peer's: ignored
    };
    manager_->didReceiveDestinationEndpoints(PVBytes(PVWriteMIDIEndpointList(items)), controller_->hub);
    // Nothing happens during the call; everything is posted to the main queue.
    EXPECT_TRUE(wire_->events.empty());  // on the main queue, not during the call
    clock_.runUntilIdle();
    // One "applied": only the first item names the self peer's ID.
    EXPECT_EQ(wire_->events, (std::vector<std::string>{"sent 36", "applied"}));
    EXPECT_EQ(sender_->MIDIEndpoint()->oppositeDestinationEndpoint(), target);
    EXPECT_EQ(receiver_->MIDIEndpoint()->oppositeDestinationEndpoint(), 0u);
    EXPECT_TRUE(manager_->wasSentEndpoints(controller_->hub));

    // The app's own list names both its ports' destinations.
    auto sent = PVReadMIDIEndpointList(PVBytes(wire_->messages[0]));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->endpoints.size(), 2u);
    EXPECT_EQ(sent->endpoints[0].endpoint, sender_->MIDIEndpoint()->ownDestinationEndpoint());
    EXPECT_EQ(sent->endpoints[0].portID, sender_->numericIdentifier());
    // The second entry is the receiver's own destination, the same value used as the target above.
    EXPECT_EQ(sent->endpoints[1].endpoint, target);
    EXPECT_EQ(sent->endpoints[1].peerID, selfID());

    // Every list is answered, even one whose entries change nothing.
    manager_->didReceiveDestinationEndpoints(PVBytes(PVWriteMIDIEndpointList(items)), controller_->hub);
    clock_.runUntilIdle();
    // The repeated entry sets the same destination again, which posts no notification, so only one
    // "sent 36" is added: 2 + 1 = 3.
    EXPECT_EQ(wire_->events.size(), 3u);
    EXPECT_EQ(wire_->events.back(), "sent 36");
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(EndpointManager, WithoutAControllerPeerNothingIsSentButTheListIsApplied) {
    controller_->hub = nullptr;
    // With no hub, transferDestinationEndpointsToPeer returns at once, yet the entry sets the
    // sender's opposite destination to 77.
    manager_->didReceiveDestinationEndpoints(
        PVBytes(PVWriteMIDIEndpointList(
            std::vector<PVMIDIDestinationEndpoint>{{77, selfID(), sender_->numericIdentifier()}})),
        nullptr);
    clock_.runUntilIdle();
    EXPECT_TRUE(wire_->messages.empty());
    EXPECT_EQ(sender_->MIDIEndpoint()->oppositeDestinationEndpoint(), 77u);
}

TEST_F(EndpointManager, ALoopbackMessageIsAppliedOnTheMainQueue) {
    std::thread::id appliedOn;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kPVMIDIEndpointOppositeEndpointRefChangedNotification, nullptr,
        [&](const fnd::Notification&) { appliedOn = std::this_thread::get_id(); });
    const auto message = PVWriteMIDIDestinationEndpoint({99, selfID(), receiver_->numericIdentifier()});
    // The listener thread is not the main queue, so the message is posted rather than applied
    // during the call.
    std::thread listener(
        [&] { manager_->parseAndEvaluateEndpointMessage(PVBytes(message), controller_->self); });
    listener.join();
    EXPECT_EQ(receiver_->MIDIEndpoint()->oppositeDestinationEndpoint(), 0u);
    clock_.runUntilIdle();
    EXPECT_EQ(receiver_->MIDIEndpoint()->oppositeDestinationEndpoint(), 99u);
    EXPECT_EQ(appliedOn, std::this_thread::get_id());
    // Short and foreign messages change nothing.
    auto shortMessage = message;
    // At 16 bytes the message no longer reads, so parsing drops it.
    shortMessage.resize(16);
    manager_->parseAndEvaluateEndpointMessage(PVBytes(shortMessage), nullptr);
    manager_->parseAndEvaluateEndpointMessage(
        PVBytes(PVWriteMIDIDestinationEndpoint({5, selfID() ^ 1, receiver_->numericIdentifier()})), nullptr);
    clock_.runUntilIdle();
    EXPECT_EQ(receiver_->MIDIEndpoint()->oppositeDestinationEndpoint(), 99u);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(EndpointManager, TwoPortsWithOneNameShareOneRegistration) {
    auto first = PVMIDISenderPort::make("Dup", "Dup");
    auto second = PVMIDISenderPort::make("Dup", "Dup");
    // "Dup" is registered for `first`; `second` finds the name taken and is skipped.
    controller_->self->setPorts({sender_, first, second}, PVPortTypeMIDISender);
    ASSERT_NE(first->MIDIEndpoint(), nullptr);
    EXPECT_EQ(second->MIDIEndpoint(), nullptr);
    EXPECT_EQ(manager_->endpoint("Test App", "Dup"), first->MIDIEndpoint());
    auto e = manager_->createEndpointForPort(second);
    EXPECT_EQ(manager_->endpoint("Test App", "Dup"), e);
    EXPECT_EQ(first->MIDIEndpoint(), nullptr);  // the earlier one is let go
    // The sender, the receiver and `first` make 3; replacing `first` with `second` removes one and
    // adds one, leaving 3.
    EXPECT_EQ(manager_->allEndpoints().size(), 3u);
}

TEST_F(EndpointManager, FollowsTheControllerPeerWhileConnected) {
    auto hubPort = PVPort::standinPortWithPeer(controller_->hub, PVPortTypeMIDIReceiver, "Hub In");
    controller_->hub->setPorts({hubPort}, PVPortTypeMIDIReceiver);
    EXPECT_FALSE(manager_->isKnownPeer("Hub"));
    // Connecting registers the hub at once, giving its port an endpoint beside the self peer's
    // two.
    controller_->setConnected(true);
    EXPECT_TRUE(manager_->isKnownPeer("Hub"));
    ASSERT_NE(hubPort->MIDIEndpoint(), nullptr);
    EXPECT_EQ(manager_->allEndpoints().size(), 3u);
    controller_->setConnected(false);
    EXPECT_FALSE(manager_->isKnownPeer("Hub"));
    EXPECT_EQ(hubPort->MIDIEndpoint(), nullptr);
    EXPECT_EQ(manager_->allEndpoints().size(), 2u);
}

}  // namespace
