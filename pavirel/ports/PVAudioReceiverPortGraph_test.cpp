/*
 * Drives a real receiver port and a filter port of this app through the controller's own graph
 * applier, with a hub peer put in the controller's peer registry during set-up. Each test builds a
 * graph message in which the hub feeds the receiver (and, in one test, takes the filter's output),
 * turns it into a graph through that registry, applies it and advances the virtual clock past the
 * fades. It then checks the ports' node, sources, mute and connection state. Applying a null
 * graph, or removing the port from the controller, takes the port back out of the graph.
 */
#include <gtest/gtest.h>

#include "pavirel/controller/PVGraphApplier.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/testing/GraphMessageBuilder.h"
#include "pavirel/ports/PVAudioFilterPort.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/types/PVRegistry.h"

namespace {

// The controller's own graph applier drives a real receiver port and a filter port of
// this app: the hub feeds the receiver, and takes the filter's output.
class ReceiverPortGraphTest : public pvtest::ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        auto e = environment();
        // A null graph leaves the controller to make its own applier, which the cast below must
        // find as a PVGraphApplier.
        e.graph = nullptr;  // the controller's own applier
        c = PVPavirelController::make(std::move(e));
        made.push_back(c);
        applier = dynamic_cast<PVGraphApplier*>(&c->graph());
        ASSERT_NE(applier, nullptr);
        // The hub's name and unique ID match those graph() writes into its messages, so the
        // converted graph can find this peer in the registry.
        hubBus = busPeer("Pavirel", "hub-1", 1);
        hub = PVPeer::peerWithDBPeer(hubBus);
        c->peerRegistry()->addPeer(hub);
    }

    std::shared_ptr<PVConnectionGraph> graph(uint32_t receiverID, uint32_t filterID) {
        pvtest::GraphMessageBuilder b;
        const uint8_t h = b.peer("Pavirel", "hub-1");
        const uint8_t me = b.peer(c->selfPeer()->name(), c->selfPeer()->uniqueID());
        // The hub's port 2 feeds the receiver; the filter's output feeds the hub's port 3.
        b.edge(h, 2, me, receiverID);
        b.edge(me, filterID, h, 3);
        return PVConnectionGraph::dataRepresentation(b.message(), *c->peerRegistry());
    }

    std::shared_ptr<PVPavirelController> c;
    PVGraphApplier* applier = nullptr;
    std::shared_ptr<DBPeer> hubBus;
    std::shared_ptr<PVPeer> hub;
};

TEST_F(ReceiverPortGraphTest, ControllerAppliesTheGraphToReceiverAndFilterPorts) {
    auto receiver = PVAudioReceiverPort::create("In", "In");
    auto filter = PVAudioFilterPort::create(
        "Fx", "Fx", pvtest::effectComponent(),
        [](audio::BufferList*, uint32_t, const audio::TimeStamp*) {}, 0);
    // The applier can only drive the receiver through the PVGraphReceiverPort steps if the port is
    // one.
    ASSERT_NE(dynamic_cast<PVGraphReceiverPort*>(static_cast<PVPort*>(receiver.get())), nullptr);
    c->addAudioReceiverPort(receiver);
    c->addAudioFilterPort(filter);
    clock.runUntilIdle();
    // The header says a receiver starts muted, so only the applied graph's unmute step can clear
    // this.
    EXPECT_TRUE(receiver->audioMute()->shouldBeMuted());  // muted until a graph unmutes it
    EXPECT_EQ(filter->pavirelController(), c);
    EXPECT_EQ(receiver->pavirelController(), c);

    int completions = 0;
    applier->applyConnectionGraph(graph(receiver->numericIdentifier(), filter->numericIdentifier()),
                                  [&] { ++completions; });
    clock.advance(11);  // past every fade and the hosted sources' longest wait
    // Each applied graph calls its completion exactly once, so the count reaches 1 here and 2
    // after the null graph.
    EXPECT_EQ(completions, 1);
    EXPECT_NE(receiver->graphNode(), nullptr);
    EXPECT_TRUE(receiver->connected());
    EXPECT_EQ(receiver->sources().size(), 1u);
    EXPECT_FALSE(receiver->audioMute()->shouldBeMuted());
    EXPECT_TRUE(filter->pavirelConnected());
    EXPECT_EQ(filter->destinations().size(), 1u);
    EXPECT_TRUE(filter->connected());

    // A null graph takes every port out of the graph, so the receiver loses its node and the
    // filter is no longer connected.
    applier->applyConnectionGraph(nullptr, [&] { ++completions; });
    clock.advance(11);
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(receiver->graphNode(), nullptr);
    EXPECT_FALSE(filter->pavirelConnected());
    c->removePort(filter);
    EXPECT_EQ(filter->pavirelController(), nullptr);
}

// A receiver port taken out of the controller leaves the graph in force: no node, no
// sources, not connected; it can be added again.
TEST_F(ReceiverPortGraphTest, ARemovedReceiverLeavesTheGraph) {
    auto receiver = PVAudioReceiverPort::create("In", "In");
    c->addAudioReceiverPort(receiver);
    pvtest::GraphMessageBuilder b;
    const uint8_t h = b.peer("Pavirel", "hub-1");
    b.edge(h, 2, b.peer(c->selfPeer()->name(), c->selfPeer()->uniqueID()), receiver->numericIdentifier());
    // No completion is passed, so only the port's state after the clock advance is checked.
    applier->applyConnectionGraph(PVConnectionGraph::dataRepresentation(b.message(), *c->peerRegistry()), nullptr);
    clock.advance(11);
    ASSERT_NE(receiver->graphNode(), nullptr);
    ASSERT_EQ(receiver->sources().size(), 1u);
    c->removeAudioReceiverPort(receiver);
    clock.advance(11);
    EXPECT_EQ(receiver->pavirelController(), nullptr);
    EXPECT_EQ(receiver->graphNode(), nullptr);
    EXPECT_TRUE(receiver->sources().empty());
    EXPECT_FALSE(receiver->connected());
    // Adding the port again must give it the controller again after its removal.
    c->addAudioReceiverPort(receiver);
    EXPECT_EQ(receiver->pavirelController(), c);
}

}  // namespace
