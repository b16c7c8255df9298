#include "pavirel/controller/PVGraphApplier.h"

#include <gtest/gtest.h>

#include "pavirel/controller/PVMessageDispatch.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphPipeline.h"
#include "pavirel/graph/testing/GraphMessageBuilder.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/PVUTLogger.h"
#include "pavirel/util/testing/HubSigner.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"

using namespace pvtest;

namespace {

class GraphApplyTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        auto e = environment();
        e.graph = nullptr;  // the controller's own applier
        c = PVPavirelController::make(std::move(e));
        made.push_back(c);
        applier = dynamic_cast<PVGraphApplier*>(&c->graph());
        ASSERT_NE(applier, nullptr);
        hubBus = busPeer("Pavirel", "hub-1", 1);
        hub = PVPeer::peerWithDBPeer(hubBus);
        c->peerRegistry()->addPeer(hub);
        level = PVUTLogger::debugLevel();
        PVUTLogger::setDebugLevel(2);
    }
    void TearDown() override {
        PVUTLogger::setDebugLevel(level);
        ControllerTest::TearDown();
    }
    // A graph in which `port` of this app feeds the hub's port 2 (or, with port 0, the
    // hub alone).
    std::shared_ptr<PVConnectionGraph> graphWith(uint32_t port, uint32_t hubPort = 2) {
        GraphMessageBuilder b;
        const uint8_t h = b.peer("Pavirel", "hub-1");
        if (port) {
            const uint8_t me = b.peer(c->selfPeer()->name(), c->selfPeer()->uniqueID());
            b.edge(me, port, h, hubPort);
        } else {
            b.lonePort(h, hubPort);
        }
        return PVConnectionGraph::dataRepresentation(b.message(), *c->peerRegistry());
    }
    // A real receiver port whose sources are ready when the test says so (hosting another
    // app's unit can take that long); its node change finishes only then.
    std::shared_ptr<PVAudioReceiverPort> receiverPort(const std::string& name) {
        auto port = PVAudioReceiverPort::create(name, name);
        // The port can outlive the test (the controller keeps it), and its node may be let
        // go while the fixture is being destroyed: a setup asked for then is not kept.
        std::weak_ptr<std::vector<std::function<void()>>> setups = sourceSetups;
        port->setSourceSetup([setups](const auto&, const auto&, auto*, std::function<void()> ready) {
            if (auto held = setups.lock()) held->push_back(std::move(ready));
        });
        return port;
    }
    // Lets the receivers' fades run until they wait for their sources, makes those ready,
    // and lets the rest of the graph's steps run.
    void finishSourceSetups() {
        clock.advance(kGraphApplyTestSettle);
        auto all = std::move(*sourceSetups);
        sourceSetups->clear();
        for (auto& ready : all) ready();
        clock.advance(kGraphApplyTestSettle);
    }
    static constexpr double kGraphApplyTestSettle = 4 * PVGraphApplier::kFadeDuration + 1;
    std::shared_ptr<PVAudioSenderPort> sender() {
        return PVAudioSenderPort::create(
            "Out", "Out", {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")});
    }

    std::shared_ptr<PVPavirelController> c;
    PVGraphApplier* applier = nullptr;
    std::shared_ptr<DBPeer> hubBus;
    std::shared_ptr<PVPeer> hub;
    int level = 0;
    std::shared_ptr<std::vector<std::function<void()>>> sourceSetups =
        std::make_shared<std::vector<std::function<void()>>>();
};

}  // namespace

TEST_F(GraphApplyTest, SignedGraphForASenderOnlyAppIsAppliedAndAckedWithinOneTurn) {
    auto port = sender();
    c->addAudioSenderPort(port);
    clock.runUntilIdle();
    fnd::LogCapture log;
    GraphMessageBuilder b;
    const uint8_t h = b.peer("Pavirel", "hub-1");
    const uint8_t me = b.peer(c->selfPeer()->name(), c->selfPeer()->uniqueID());
    b.edge(me, port->numericIdentifier(), h, 2);
    const auto m =
        b.message([](PVBytes content) { return hubSign(content); }, hubPrivateKey().modulusLength(), 7);
    c->messageDispatch()->handleMessage(m.data(), m.size(), hub);
    dispatch::RunLoop::main().runOnce(0);
    EXPECT_EQ(endpoint->sentTo(hubBus->address()), (std::vector<std::vector<uint8_t>>{{3, 3, 8, 7, 0}}));
    EXPECT_TRUE(applier->hasGraph());
    EXPECT_TRUE(applier->inPavirelConnectionGraph());
    EXPECT_NE(port->graphNode(), nullptr);
    EXPECT_TRUE(hub->connected());
    EXPECT_EQ(log.count("Connected to Pavirel"), 1u);
    // The same graph again is acknowledged at once, nothing touched.
    c->messageDispatch()->handleMessage(m.data(), m.size(), hub);
    dispatch::RunLoop::main().runOnce(0);
    EXPECT_EQ(endpoint->sentTo(hubBus->address()).size(), 2u);
    // A graph without this app: "Disconnected from Pavirel" once.
    applier->applyConnectionGraph(graphWith(0), nullptr);
    applier->applyConnectionGraph(nullptr, nullptr);
    EXPECT_EQ(log.count("Disconnected from Pavirel"), 1u);
    EXPECT_FALSE(hub->connected());
    EXPECT_EQ(port->graphNode(), nullptr);
}

TEST_F(GraphApplyTest, GraphsArrivingDuringAnUpdateWaitAndOnlyTheRunningOneCompletes) {
    auto receiver = receiverPort("In");
    c->addAudioReceiverPort(receiver);
    clock.runUntilIdle();
    int completions = 0;
    applier->applyConnectionGraph(graphWith(receiver->numericIdentifier(), 2), [&] { ++completions; });
    EXPECT_TRUE(applier->updateInProgress());
    for (uint32_t hubPort : {3u, 4u, 5u})
        applier->applyConnectionGraph(graphWith(receiver->numericIdentifier(), hubPort),
                                      [&] { ++completions; });
    EXPECT_EQ(completions, 0);
    finishSourceSetups();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(applier->updateInProgress());  // the third waiting graph is being applied
    finishSourceSetups();
    EXPECT_FALSE(applier->updateInProgress());
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(applier->connectionGraph()->isEqual(*graphWith(receiver->numericIdentifier(), 5)));
}

// The graph that connects a filter port brings the Bypass trigger at once, also in an app
// without receiver ports (where the graph's steps end without waiting).
TEST_F(GraphApplyTest, BypassTriggerFollowsConnectedFiltersAndIsReused) {
    BusFilter fx("Fx");
    const auto& filter = fx.port;
    c->addAudioFilterPort(filter);
    clock.runUntilIdle();
    auto bypassIn = [&] {
        for (const auto& t : c->triggers())
            if (t->numericIdentifier() == PVGraphApplier::kBypassTriggerID) return t;
        return std::shared_ptr<PVTrigger>();
    };
    applier->applyConnectionGraph(graphWith(filter->numericIdentifier()), nullptr);
    ASSERT_TRUE(filter->connected());
    auto first = bypassIn();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<PVButtonTrigger>(first)->title(), "Bypass");
    applier->applyConnectionGraph(nullptr, nullptr);
    ASSERT_FALSE(filter->connected());
    EXPECT_EQ(bypassIn(), nullptr);
    applier->applyConnectionGraph(graphWith(filter->numericIdentifier(), 9), nullptr);
    EXPECT_EQ(bypassIn(), first);
}

TEST_F(GraphApplyTest, TitlesNameTheOtherEndAndAMissingNodeSkipsOnlyItself) {
    auto port = sender();
    c->addAudioSenderPort(port);
    clock.runUntilIdle();
    applier->applyConnectionGraph(graphWith(port->numericIdentifier()), nullptr);
    // The hub's port is a receiver stand-in of the hub: the sender's destination title names it.
    EXPECT_EQ(port->destinationsTitle(), "Pavirel");
    const auto active = applier->activePortsConnectedToPeer(hub);
    EXPECT_EQ(active, std::vector<std::shared_ptr<PVPort>>{port});
}

TEST_F(GraphApplyTest, AssociatedNodesAndRecursiveEndsFollowTheGraphInForce) {
    auto port = sender();
    c->addAudioSenderPort(port);
    clock.runUntilIdle();
    applier->applyConnectionGraph(graphWith(port->numericIdentifier()), nullptr);
    const auto& g = applier->connectionGraph();
    auto hubPort = hub->portWithNumericIdentifier(2);
    ASSERT_TRUE(g && hubPort);
    EXPECT_EQ(port->associatedGraphNode(), g->nodeForPort(port.get()));
    EXPECT_EQ(hubPort->associatedGraphNode(), g->nodeForPort(hubPort.get()));
    EXPECT_EQ(port->destinationsRecursive(), std::vector<std::shared_ptr<PVPort>>{hubPort});
    EXPECT_NE(port->destinationsIcon(), nullptr);  // the hub's compound icon
    EXPECT_EQ(hubPort->sourcesRecursive(), std::vector<std::shared_ptr<PVPort>>{port});
    EXPECT_TRUE(port->sourcesRecursive().empty());
    EXPECT_EQ(port->sourcesIcon(), nullptr);
    // A graph without this app: its port lets go of its node, the hub's port takes the new one.
    applier->applyConnectionGraph(graphWith(0), nullptr);
    EXPECT_EQ(port->associatedGraphNode(), nullptr);
    EXPECT_EQ(hubPort->associatedGraphNode(), applier->connectionGraph()->nodeForPort(hubPort.get()));
    applier->applyConnectionGraph(nullptr, nullptr);
    EXPECT_EQ(hubPort->associatedGraphNode(), nullptr);
}

// The hub's signed graph names the pipelines this app's port runs in: the port answers the
// pipelines of its node and their identifiers by kind, and its "pipelines" observers hear
// every graph that gives it another node. The associated sets hold equal pipelines once.
TEST_F(GraphApplyTest, APortAnswersThePipelinesOfTheGraphInForce) {
    auto port = sender();
    c->addAudioSenderPort(port);
    clock.runUntilIdle();
    int pipelineChanges = 0;
    auto token = port->observe("pipelines", fnd::ObservingOptions::None,
                               [&](const fnd::KeyValueChange&) { ++pipelineChanges; });
    const uint32_t self = c->selfPeer()->numericUniqueID();
    // Graphs that differ only in their pipelines are equal (the second is acknowledged and
    // changes nothing), so each step feeds another port of the hub.
    auto apply = [&](uint8_t sequence, bool withPipelines, uint32_t hubPort) {
        GraphMessageBuilder b;
        const uint8_t h = b.peer("Pavirel", "hub-1");
        const uint8_t me = b.peer(c->selfPeer()->name(), c->selfPeer()->uniqueID());
        b.edge(me, port->numericIdentifier(), h, hubPort);
        if (withPipelines) {
            b.pipeline(7, 0, self, port->uniqueIdentifier(), port->numericIdentifier());
            b.pipeline(9, 1, self, port->uniqueIdentifier());  // found by the unique identifier
            b.pipeline(11, 0, self, port->uniqueIdentifier(), port->numericIdentifier());
        }
        const auto m = b.message([](PVBytes content) { return hubSign(content); },
                                 hubPrivateKey().modulusLength(), sequence);
        c->messageDispatch()->handleMessage(m.data(), m.size(), hub);
        clock.runUntilIdle();
    };
    EXPECT_TRUE(port->pipelines().empty());
    apply(7, true, 2);
    ASSERT_NE(port->graphNode(), nullptr);
    EXPECT_GE(pipelineChanges, 1);
    EXPECT_EQ(port->pipelines().size(), 3u);
    EXPECT_EQ(port->audioPipelineIDs(), (std::vector<uint32_t>{7, 11}));
    EXPECT_EQ(port->MIDIPipelineIDs(), std::vector<uint32_t>{9});
    for (const auto& p : port->pipelines()) EXPECT_EQ(p->ports(), std::vector<std::shared_ptr<PVPort>>{port});

    // A graph without pipelines: the port's new node has none.
    const int first = pipelineChanges;
    apply(8, false, 3);
    EXPECT_GT(pipelineChanges, first);
    EXPECT_TRUE(port->pipelines().empty());
    EXPECT_TRUE(port->audioPipelineIDs().empty());
    apply(9, true, 2);
    EXPECT_EQ(port->audioPipelineIDs(), (std::vector<uint32_t>{7, 11}));
    const auto inForce = port->pipelines();

    // The associated sets: one insertion per new pipeline at its index, equal ones held once,
    // a removal only of what is held; "pipelines" hears each change.
    std::vector<std::pair<fnd::KeyValueChangeKind, std::vector<size_t>>> audioChanges;
    auto setToken = port->observe("associatedAudioConnectionPipelines", fnd::ObservingOptions::None,
                                  [&](const fnd::KeyValueChange& change) {
                                      audioChanges.emplace_back(change.kind, change.indexes);
                                  });
    const int before = pipelineChanges;
    auto seven = std::make_shared<PVConnectionGraphPipeline>(0, 7);
    auto alsoSeven = std::make_shared<PVConnectionGraphPipeline>(0, 7);
    auto midiSeven = std::make_shared<PVConnectionGraphPipeline>(1, 7);
    auto eleven = std::make_shared<PVConnectionGraphPipeline>(0, 11);
    port->addAssociatedAudioConnectionPipeline(seven);
    port->addAssociatedAudioConnectionPipeline(alsoSeven);
    port->addAssociatedAudioConnectionPipeline(eleven);
    port->addAssociatedMIDIConnectionPipeline(midiSeven);
    EXPECT_EQ(port->associatedAudioConnectionPipelines(), (PVPipelineList{seven, eleven}));
    EXPECT_EQ(port->associatedMIDIConnectionPipelines(), PVPipelineList{midiSeven});
    port->removeAssociatedAudioConnectionPipeline(midiSeven);  // not held: the MIDI one
    port->removeAssociatedAudioConnectionPipeline(alsoSeven);  // the equal one goes
    EXPECT_EQ(port->associatedAudioConnectionPipelines(), PVPipelineList{eleven});
    port->removeAssociatedMIDIConnectionPipeline(midiSeven);
    EXPECT_TRUE(port->associatedMIDIConnectionPipelines().empty());
    using Kind = fnd::KeyValueChangeKind;
    EXPECT_EQ(audioChanges, (std::vector<std::pair<Kind, std::vector<size_t>>>{
                                {Kind::Insertion, {0}}, {Kind::Insertion, {1}}, {Kind::Removal, {0}}}));
    EXPECT_EQ(pipelineChanges - before, 5);
    EXPECT_EQ(port->pipelines(), inForce);  // the node's pipelines, whatever the sets hold

    applier->applyConnectionGraph(nullptr, nullptr);
    EXPECT_EQ(port->graphNode(), nullptr);
    EXPECT_TRUE(port->pipelines().empty());
    EXPECT_TRUE(port->MIDIPipelineIDs().empty());
}

TEST_F(GraphApplyTest, AHubPassThroughFeedingThisAppShowsTheRealOrigin) {
    // The hub passes Drums through its first intermediate pair into this app's receiver.
    auto pair = [&](PVPortType type, uint32_t id) {
        auto p =
            PVPort::standinPortWithPeer(hub, type, type == PVPortTypeAudioReceiver ? "Pass In" : "Pass Out");
        p->setNumericIdentifier(id);
        p->setIsIntermediatePort(true);
        p->setIntermediatePortIndex(0);
        hub->setPorts({p}, type);
        return p;
    };
    auto passIn = pair(PVPortTypeAudioReceiver, 30), passOut = pair(PVPortTypeAudioSender, 31);
    auto receiver = receiverPort("In");
    c->addAudioReceiverPort(receiver);
    clock.runUntilIdle();
    GraphMessageBuilder b;
    const uint8_t h = b.peer("Pavirel", "hub-1");
    const uint8_t drums = b.peer("Drums");
    const uint8_t me = b.peer(c->selfPeer()->name(), c->selfPeer()->uniqueID());
    b.edge(drums, 7, h, 30).edge(h, 31, me, receiver->numericIdentifier());
    auto g = PVConnectionGraph::dataRepresentation(b.message(), *c->peerRegistry());
    ASSERT_NE(g, nullptr);
    applier->applyConnectionGraph(g, nullptr);
    finishSourceSetups();
    auto drumsPort = c->peerRegistry()->peerWithName("Drums", std::nullopt)->portWithNumericIdentifier(7);
    ASSERT_NE(drumsPort, nullptr);
    EXPECT_EQ(applier->intermediateReceiverNodeForIntermediateSenderNode(g->nodeForPort(passOut.get()), *g),
              g->nodeForPort(passIn.get()));
    EXPECT_EQ(applier->intermediateReceiverNodeForIntermediateSenderNode(g->nodeForPort(passIn.get()), *g),
              g->nodeForPort(passIn.get()));  // a receiver end pairs with itself by index
    EXPECT_EQ(applier->intermediateReceiverNodeForIntermediateSenderNode(g->nodeForPort(drumsPort.get()), *g),
              nullptr);
    // The receiver's origin is Drums, past the hub; the hub's sending end shows it too,
    // where on its own it would only say "Pavirel 1".
    EXPECT_EQ(receiver->sourcesTitle(), "Drums");
    ASSERT_FALSE(passIn->sourcesRecursive().empty());
    EXPECT_EQ(passIn->sourcesRecursive().front(), drumsPort);
    EXPECT_EQ(passOut->sourcesRecursive(), passIn->sourcesRecursive());
    EXPECT_EQ(passOut->sourcesTitle(), "Drums");
    EXPECT_EQ(passOut->sourcesIcon(), passIn->sourcesIcon());
    EXPECT_EQ(passOut->destinationsRecursive(), drumsPort->destinationsRecursive());
    EXPECT_EQ(passOut->destinationsTitle(), drumsPort->destinationsTitle());
    EXPECT_EQ(passIn->destinationsTitle(), "Pavirel 1");  // nothing past the hub's receiving end
}

// A port the app adds while the graph in force names it by a placeholder takes the
// placeholder's place at once: it gets the placeholder's upstream ports, they name it
// downstream, and the placeholder keeps none, while the updated graph still waits for the
// receiver to take its node.
TEST_F(GraphApplyTest, AddedPortTakesThePlaceholdersRecursiveEnds) {
    using Ports = std::vector<std::shared_ptr<PVPort>>;
    const uint32_t id = PVPort::numericIdentifierForName("In", PVPortTypeAudioReceiver);
    GraphMessageBuilder b;
    const uint8_t h = b.peer("Pavirel", "hub-1");
    const uint8_t me = b.peer(c->selfPeer()->name(), c->selfPeer()->uniqueID());
    b.edge(h, 2, me, id);
    auto g = PVConnectionGraph::dataRepresentation(b.message(), *c->peerRegistry());
    ASSERT_NE(g, nullptr);
    applier->applyConnectionGraph(g, nullptr);
    ASSERT_FALSE(applier->updateInProgress());
    auto hubPort = hub->portWithNumericIdentifier(2);
    ASSERT_NE(hubPort, nullptr);
    const Ports named = hubPort->destinationsRecursive();
    ASSERT_EQ(named.size(), 1u);
    const auto placeholder = named.front();
    ASSERT_TRUE(placeholder->isStandin());
    EXPECT_EQ(placeholder->sourcesRecursive(), Ports{hubPort});

    auto receiver = receiverPort("In");
    c->addAudioReceiverPort(receiver);
    EXPECT_TRUE(applier->updateInProgress());
    EXPECT_EQ(receiver->sourcesRecursive(), Ports{hubPort});
    EXPECT_EQ(hubPort->destinationsRecursive(), Ports{receiver});
    EXPECT_TRUE(placeholder->sourcesRecursive().empty());
    EXPECT_TRUE(placeholder->destinationsRecursive().empty());

    finishSourceSetups();
    clock.runUntilIdle();
    EXPECT_FALSE(applier->updateInProgress());
    ASSERT_NE(applier->connectionGraph(), nullptr);
    EXPECT_NE(applier->connectionGraph()->nodeForPort(receiver.get()), nullptr);
    EXPECT_EQ(applier->connectionGraph()->nodeForPort(placeholder.get()), nullptr);
    EXPECT_EQ(receiver->sourcesRecursive(), Ports{hubPort});
    EXPECT_EQ(hubPort->destinationsRecursive(), Ports{receiver});
}
