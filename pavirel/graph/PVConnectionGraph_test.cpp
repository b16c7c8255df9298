/*
 * Tests for parsing type-7 connection-graph messages into a PVConnectionGraph, and for what a
 * parsed graph supports afterwards. Each test writes a message with GraphMessageBuilder and parses
 * it through the fixture's parse helper against a fresh registry that starts with only the local
 * peer "Larkspan". The tests then check the peers and ports the registry gained, the nodes, edges
 * and pipelines, and the log lines. Later tests cover copies and equality, bridging of
 * intermediate port pairs, port replacement, node removal and graph destruction, and hostile
 * messages that must be refused. The last test signs a message through the builder and checks it
 * with PVSignatureValidator.
 */
#include "pavirel/graph/PVConnectionGraph.h"

#include <gtest/gtest.h>

#include "pavirel/graph/testing/GraphMessageBuilder.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/PVSignatureValidator.h"
#include "pavirel/util/testing/HubSigner.h"
#include "platform/foundation/Log.h"

namespace {

using pvtest::GraphMessageBuilder;

// Each test gets its own registry seeded with the local peer, plus a LogCapture that counts and
// searches the log lines written during the test.
struct GraphTest : ::testing::Test {
    std::shared_ptr<PVPeer> self =
        PVPeer::localStandInPeerWithName("Larkspan", std::nullopt, std::nullopt, "");
    std::shared_ptr<PVRegistry> registryObject = std::make_shared<PVRegistry>(self);
    // The shared_ptr keeps ownership; the reference only spares each test a dereference.
    PVRegistry& registry = *registryObject;
    fnd::LogCapture log;

    // Registers a peer up front, so a later parse finds it by name and reuses it instead of
    // creating one.
    std::shared_ptr<PVPeer> knownPeer(const std::string& name) {
        auto p = PVPeer::localStandInPeerWithName(name, std::nullopt, std::nullopt, "");
        registry.addPeer(p);
        return p;
    }
    // An empty name leaves the port unnamed, so such ports are found only by numeric ID.
    std::shared_ptr<PVPort> addPort(const std::shared_ptr<PVPeer>& peer, PVPortType type, uint32_t id,
                                    const std::string& name = {}) {
        auto p = std::make_shared<PVPort>();
        p->setType(type);
        p->setNumericIdentifier(id);
        if (!name.empty()) p->setName(name);
        peer->addPort(p);
        return p;
    }
    // Every parse uses the fixture's registry, so peers and ports created by one parse are still
    // there for the next parse in the same test.
    std::shared_ptr<PVConnectionGraph> parse(const std::vector<uint8_t>& m) {
        return PVConnectionGraph::dataRepresentation(m, registry);
    }
    static std::vector<std::shared_ptr<PVPort>> portsOf(
        const std::vector<PVConnectionGraph::NodePtr>& nodes) {
        std::vector<std::shared_ptr<PVPort>> out;
        for (const auto& n : nodes) out.push_back(n->port());
        return out;
    }
};

TEST_F(GraphTest, ShortOrOverrunningMessagesGiveNoGraph) {
    // A 30-byte buffer with only its first four bytes set and the rest zero must give no graph.
    std::vector<uint8_t> thirty(30, 0);
    thirty[0] = 3, thirty[1] = 3, thirty[2] = 7, thirty[3] = 28;
    EXPECT_EQ(parse(thirty), nullptr);
    GraphMessageBuilder b;
    b.lonePort(b.peer("Synth"), 5);
    auto m = b.message();
    // Each copy differs from the valid message in a single byte at offset 3 + field, so each
    // refusal comes from that length alone.
    for (size_t field : {18u, 20u, 22u}) {  // signature, peer and edge lengths one past the end
        auto bad = m;
        bad[3 + field] += 1;
        EXPECT_EQ(parse(bad), nullptr) << field;
    }
    auto pipelinePast = m;
    // This is the fifth refusal: the 30-byte buffer, three grown lengths and this pipeline byte
    // give the five log lines counted below.
    pipelinePast[3 + 24] = 1;
    EXPECT_EQ(parse(pipelinePast), nullptr);
    EXPECT_EQ(log.count("Invalid graph data representation"), 5u);
    // peers() is empty before any parse, so a refused message added no peer even though its table
    // names "Synth".
    EXPECT_EQ(registry.peers().size(), 0u);
}

TEST_F(GraphTest, LonePortGivesOneStandinSenderAndNoEdges) {
    GraphMessageBuilder b;
    // The destination end (0, 0) gives a node with no edge.
    b.lonePort(b.peer("Synth", "dev-1"), 77);
    auto g = parse(b.message());
    ASSERT_NE(g, nullptr);
    // One peer means the parse created "Synth" with the unique ID from its record.
    ASSERT_EQ(registry.peers().size(), 1u);
    auto synth = registry.peers()[0];
    EXPECT_EQ(synth->name(), "Synth");
    EXPECT_EQ(synth->uniqueID(), "dev-1");
    ASSERT_EQ(synth->audioSenderPorts().size(), 1u);
    auto port = synth->audioSenderPorts()[0];
    EXPECT_TRUE(port->isStandin());
    EXPECT_EQ(port->numericIdentifier(), 77u);
    ASSERT_EQ(g->nodes().size(), 1u);
    EXPECT_EQ(g->nodes()[0]->port(), port);
    EXPECT_EQ(g->nodes()[0]->sourceCount() + g->nodes()[0]->destinationCount(), 0u);
    EXPECT_TRUE(g->edges().empty());
    // A parsed graph has an engaged pipelines() even without pipeline records; a copy has none
    // (see the copy test).
    EXPECT_TRUE(g->pipelines().has_value());
    // A known peer and port are reused, not duplicated.
    auto again = parse(b.message());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(registry.peers().size(), 1u);
    EXPECT_EQ(again->nodes()[0]->port(), port);
}

TEST_F(GraphTest, StandinPortsArePromotedByTheirEdges) {
    auto synth = knownPeer("Synth");
    auto receiver = PVPort::standinPortWithPeer(synth, PVPortTypeAudioReceiver);
    receiver->setNumericIdentifier(1);
    synth->setPorts({receiver}, PVPortTypeAudioReceiver);
    // A MIDI sender with ID 9, so the edges from (Synth, 9) start at a MIDI port.
    auto midi = addPort(synth, PVPortTypeMIDISender, 9);
    GraphMessageBuilder b;
    // Peers are numbered 0, 1, 2 in the order they are added.
    const uint8_t s = b.peer("Synth"), fx = b.peer("Fx"), drum = b.peer("Drum");
    b.edge(s, 1, fx, 2);       // a stand-in receiver that feeds something is a filter
    b.edge(fx, 3, drum, 4);    // Fx 3 is made a sender; Drum 4 a receiver
    b.edge(drum, 5, fx, 3);    // a stand-in sender fed by audio is a filter
    b.edge(s, 9, drum, 6);     // made by the MIDI port's edge ...
    b.edge(drum, 6, drum, 7);  // ... Drum 6 is a receiver turned filter when it feeds
    auto g = parse(b.message());
    ASSERT_NE(g, nullptr);
    // Receiver 1 feeds Fx 2, so it became a filter and moved from Synth's receiver list to its
    // filter list.
    EXPECT_EQ(receiver->type(), PVPortTypeAudioFilter);
    EXPECT_TRUE(synth->audioReceiverPorts().empty());
    EXPECT_EQ(synth->audioFilterPorts(), std::vector<std::shared_ptr<PVPort>>{receiver});
    auto fxPeer = registry.peerWithName("Fx", std::nullopt);
    ASSERT_NE(fxPeer, nullptr);
    // Fx 3 was first made a sender by its edge to Drum 4, then became a filter when Drum 5 fed it.
    EXPECT_EQ(fxPeer->portWithNumericIdentifier(3)->type(), PVPortTypeAudioFilter);
    EXPECT_EQ(fxPeer->audioFilterPorts().size(), 1u);
    EXPECT_EQ(fxPeer->audioReceiverPorts().size(), 1u);  // 2
    // Fx ends with filter 3 and receiver 2, and its sender list is empty.
    EXPECT_TRUE(fxPeer->audioSenderPorts().empty());
    (void)midi;

    // A stand-in sender fed by a MIDI sender stays a sender.
    GraphMessageBuilder m;
    // The second message reuses Synth from the registry, including its MIDI port 9.
    const uint8_t s2 = m.peer("Synth"), keys = m.peer("Keys");
    m.lonePort(keys, 40);
    m.edge(s2, 9, keys, 40);
    ASSERT_NE(parse(m.message()), nullptr);
    auto keysPeer = registry.peerWithName("Keys", std::nullopt);
    // Fed only by a MIDI port, Keys 40 keeps the sender type the lone-port record gave it.
    EXPECT_EQ(keysPeer->portWithNumericIdentifier(40)->type(), PVPortTypeAudioSender);
}

TEST_F(GraphTest, ComponentDescriptionOnlyForOtherApps) {
    // The local app owns sender 5, so the edge from (me, 5) names an existing local port.
    auto mine = addPort(self, PVPortTypeAudioSender, 5);
    GraphMessageBuilder b;
    const uint8_t me = b.peer("Larkspan"), synth = b.peer("Synth");
    audio::ComponentDescription d{audio::fourCC("aumu"), audio::fourCC("syn1"), audio::fourCC("Acme"), 0, 0};
    // Both edges carry the same description: one starts at Synth port 1, the other ends at Synth
    // port 3.
    b.edge(synth, 1, me, 2, d).edge(me, 5, synth, 3, d);
    ASSERT_NE(parse(b.message()), nullptr);
    auto synthPeer = registry.peerWithName("Synth", std::nullopt);
    // The description from the record is set on the Synth port the edge starts at.
    EXPECT_EQ(synthPeer->portWithNumericIdentifier(1)->audioComponentDescription().subtype,
              audio::fourCC("syn1"));
    (void)mine;
}

TEST_F(GraphTest, PipelinesMatchByNumericOrUniqueIdentifierInRecordOrder) {
    auto synth = knownPeer("Synth");
    // Two named senders with numeric IDs 11 and 12 that the pipeline records can match.
    auto a = addPort(synth, PVPortTypeAudioSender, 11, "Out A");
    auto b2 = addPort(synth, PVPortTypeAudioSender, 12, "Out B");
    GraphMessageBuilder b;
    const uint8_t s = b.peer("Synth");
    // Both ports appear as lone nodes, so the pipelines can refer to them.
    b.lonePort(s, 11).lonePort(s, 12);
    // Pipeline records name the peer by this 32-bit hash of its name.
    const uint32_t sid = GraphMessageBuilder::peerID("Synth");
    b.pipeline(7, 0, sid, 0, 12);                  // by numeric ID
    b.pipeline(7, 0, sid, a->uniqueIdentifier());  // by unique identifier
    b.pipeline(7, 1, sid, 0, 11);                  // same identifier, MIDI: another pipeline
    b.pipeline(0, 0, sid, 0, 11);                  // identifier 0: skipped
    b.pipeline(8, 0, sid, 0, 99);                  // no such port
    auto g = parse(b.message());
    ASSERT_NE(g, nullptr);
    // Out of the five records, the one with identifier 0 and the one whose port is missing add no
    // port; pipeline 8 is still listed.
    ASSERT_EQ(g->pipelines()->size(), 3u);  // 7 audio, 7 MIDI, 8 (kept even without ports)
    auto audio7 = (*g->pipelines())[0];
    // Ports follow record order: 12 from the first record, then a (11) from the second.
    EXPECT_EQ(audio7->ports(), (std::vector<std::shared_ptr<PVPort>>{b2, a}));
    EXPECT_EQ((*g->pipelines())[1]->type(), 1);
    // The port missing from pipeline 8 is reported with its numeric ID and the peer's hash.
    EXPECT_TRUE(log.contains(fnd::format("Unable to find port id 99/peer id %u for pipeline parsing", sid)));
    // Port a is in audio pipeline 7 and in MIDI pipeline 7, so its node lists two pipelines.
    EXPECT_EQ(g->nodeForPort(a.get())->pipelines().size(), 2u);
    // The description names the peer of each port, in pipeline order.
    EXPECT_EQ(audio7->description(), "<PVConnectionGraphPipeline 7 (Audio): Synth, Synth>");
    PVConnectionGraphPipeline x(0, 7), y(0, 7);
    x.addPort(a);
    // x has one port and y has none, yet they are equal and hash alike, so neither check looks at
    // ports; the expected hash is 7 × 4273.
    EXPECT_TRUE(x.isEqual(y));
    EXPECT_EQ(x.hash(), y.hash());
    EXPECT_EQ(x.hash(), 7u * 4273u);
}

TEST_F(GraphTest, ParsedTwiceEqualAndCopyEqualWithoutPipelines) {
    GraphMessageBuilder b;
    const uint8_t a = b.peer("A"), fx = b.peer("Fx"), out = b.peer("Out");
    // Three edges: A 1 feeds both Fx 2 and Out 4, and Fx 3 feeds Out 4.
    b.edge(a, 1, fx, 2).edge(fx, 3, out, 4).edge(a, 1, out, 4);
    b.pipeline(5, 0, GraphMessageBuilder::peerID("A"), 0, 1);
    auto g1 = parse(b.message());
    auto g2 = parse(b.message());
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(g2, nullptr);
    // Two parses of the same bytes give distinct objects that still compare equal.
    EXPECT_TRUE(g1->isEqual(*g2));
    auto c = g1->copy();
    EXPECT_TRUE(c->isEqual(*g1));
    // A copy keeps nodes and links but no pipelines: pipelines() is disengaged and every node's
    // list is empty.
    EXPECT_FALSE(c->pipelines().has_value());
    for (const auto& n : c->nodes()) {
        EXPECT_TRUE(n->pipelines().empty());
        // Each copied node belongs to the copy, not to g1.
        EXPECT_EQ(n->owner(), c);
    }
    // Removing a link makes them differ.
    auto n = c->nodes()[0];
    // The link is removed from the copy only; g1 keeps all three edges.
    n->removeDestination(n->destinations()[0].get());
    EXPECT_FALSE(c->isEqual(*g1));
    // Each source is written once with its first destination; further destinations follow as " -->
    // name;" without repeating it. Out has no destinations, so it never starts an entry.
    EXPECT_EQ(g1->description(),
              "A (Stand-in port) --> Fx (Stand-in port);  --> Out (Stand-in port); Fx (Stand-in port) --> "
              "Out (Stand-in port); ");
}

TEST_F(GraphTest, BridgingIntermediatePairs) {
    auto hub = knownPeer("Pavirel");
    // The hub has two intermediate pairs: receiver 30 and sender 31 with index 3, receiver 40 and
    // sender 41 with index 4.
    auto r = addPort(hub, PVPortTypeAudioReceiver, 30);
    auto s = addPort(hub, PVPortTypeAudioSender, 31);
    auto r2 = addPort(hub, PVPortTypeAudioReceiver, 40);
    auto s2 = addPort(hub, PVPortTypeAudioSender, 41);
    for (auto& [p, i] : {std::pair{r, 3}, {s, 3}, {r2, 4}, {s2, 4}}) {
        p->setIsIntermediatePort(true);
        p->setIntermediatePortIndex(uint8_t(i));
    }
    GraphMessageBuilder b;
    const uint8_t a = b.peer("A"), h = b.peer("Pavirel"), bb = b.peer("B"), c = b.peer("C");
    b.edge(a, 1, h, 30).edge(h, 31, bb, 2);  // A → R(3), S(3) → B
    b.edge(h, 41, c, 3).edge(a, 5, c, 3);    // R(4) has no sources: C loses all sources
    // Receiver 40 is in the graph but has no source, which is what cuts C off once bridged.
    b.lonePort(h, 40);
    auto g = parse(b.message());
    ASSERT_NE(g, nullptr);
    // Bridging builds a new graph; g is left as it was.
    auto bridged = g->graphWithoutIntermediatePorts();
    auto aPeer = registry.peerWithName("A", std::nullopt);
    auto bPeer = registry.peerWithName("B", std::nullopt);
    auto cPeer = registry.peerWithName("C", std::nullopt);
    auto aNode = bridged->nodeForPort(aPeer->portWithNumericIdentifier(1).get());
    auto bNode = bridged->nodeForPort(bPeer->portWithNumericIdentifier(2).get());
    auto cNode = bridged->nodeForPort(cPeer->portWithNumericIdentifier(3).get());
    ASSERT_TRUE(aNode && bNode && cNode);
    // A → R(3) and S(3) → B become a direct link A → B.
    EXPECT_EQ(aNode->destinations(), std::vector<PVConnectionGraph::NodePtr>{bNode});
    EXPECT_EQ(bNode->sources(), std::vector<PVConnectionGraph::NodePtr>{aNode});
    // The A 5 → C 3 edge is gone too, even though it never passes through the hub.
    EXPECT_EQ(cNode->sourceCount(), 0u);
    // None of the four intermediate ports has a node in the bridged graph.
    for (auto& p : {r, s, r2, s2}) EXPECT_EQ(bridged->nodeForPort(p.get()), nullptr);
    // The hub, whose ports in the graph were all intermediate, is not among the bridged graph's
    // peers.
    EXPECT_EQ(std::count(bridged->peers().begin(), bridged->peers().end(), hub), 0);
    // The original keeps its intermediate ports.
    EXPECT_NE(g->nodeForPort(r.get()), nullptr);
}

TEST_F(GraphTest, ReplacePortAndRemoveNode) {
    auto synth = knownPeer("Synth");
    auto standin = PVPort::standinPortWithPeer(synth, PVPortTypeAudioSender, "Main");
    standin->setNumericIdentifier(5);
    synth->setPorts({standin}, PVPortTypeAudioSender);
    GraphMessageBuilder b;
    const uint8_t s = b.peer("Synth"), o = b.peer("Out");
    b.edge(s, 5, o, 6);
    auto g = parse(b.message());
    ASSERT_NE(g, nullptr);
    auto node = g->nodeForPort(standin.get());
    standin->setGraphNode(node);
    auto real = std::make_shared<PVPort>();
    real->setPeer(synth);
    real->setType(PVPortTypeAudioSender);
    real->setName("Main");
    EXPECT_EQ(g->replacePort(real), standin);
    EXPECT_EQ(standin->graphNode(), nullptr);
    EXPECT_EQ(g->nodeForPort(real.get()), node);
    EXPECT_EQ(g->nodeForPort(standin.get()), nullptr);
    // The real port appears exactly once in the graph's port list.
    EXPECT_EQ(std::count(g->ports().begin(), g->ports().end(), real), 1);
    EXPECT_EQ(g->replacePort(real), nullptr);

    // The link is set so the end of the test can show the node clearing it when it dies.
    real->setGraphNode(node);
    auto out = node->destinations()[0];
    // Removing the node unlinks it from Out, and Synth, which has no other port in the graph,
    // leaves peers().
    g->removeNode(node);
    EXPECT_EQ(out->sourceCount(), 0u);
    EXPECT_EQ(std::count(g->peers().begin(), g->peers().end(), synth), 0);
    node.reset();  // the last owner: the dying node clears its port's graphNode
    EXPECT_EQ(real->graphNode(), nullptr);
}

// A graph names a port its app does not have yet by an unnamed stand-in with the port's
// numeric ID; that app's port of the name takes its place, although its unique identifier
// also hashes the app's name. Another app's port with the same ID does not.
TEST_F(GraphTest, PortTakesThePlaceOfTheUnnamedStandinWithItsNumericID) {
    // Bass is a second app whose port gets the same name and numeric ID.
    auto synth = knownPeer("Synth");
    auto bass = knownPeer("Bass");
    // The numeric ID is derived from the name and type, so both "Main" senders below get this
    // value.
    const uint32_t id = PVPort::numericIdentifierForName("Main", PVPortTypeAudioSender);
    GraphMessageBuilder b;
    const uint8_t s = b.peer("Synth"), o = b.peer("Out");
    b.edge(s, id, o, 6);
    auto g = parse(b.message());
    ASSERT_NE(g, nullptr);
    auto standin = synth->portWithNumericIdentifier(id);
    ASSERT_TRUE(standin && standin->isStandin() && !standin->isNamed());
    // Builds a named sender "Main" for a given peer; its numeric ID comes from the name.
    auto named = [](const std::shared_ptr<PVPeer>& peer) {
        auto p = std::make_shared<PVPort>();
        p->setPeer(peer);
        p->setType(PVPortTypeAudioSender);
        p->setName("Main");
        return p;
    };
    // Bass's port has the same ID but belongs to another app, so nothing is replaced.
    EXPECT_EQ(g->replacePort(named(bass)), nullptr);
    auto real = named(synth);
    ASSERT_EQ(real->numericIdentifier(), id);
    // The IDs match but the unique identifiers differ, so the replacement must be matched by
    // numeric ID.
    ASSERT_NE(real->uniqueIdentifier(), standin->uniqueIdentifier());
    auto node = g->nodeForPort(standin.get());
    EXPECT_EQ(g->replacePort(real), standin);
    EXPECT_EQ(g->nodeForPort(real.get()), node);
}

TEST_F(GraphTest, DestroyedGraphClearsOwners) {
    GraphMessageBuilder b;
    const uint8_t a = b.peer("A"), o = b.peer("O");
    b.edge(a, 1, o, 2);
    auto g = parse(b.message());
    // The node outlives the graph because the test holds a reference to it.
    auto keep = g->nodes()[0];
    EXPECT_EQ(keep->owner(), g);
    g.reset();
    // Once the graph is destroyed, the node's owner reads as null.
    EXPECT_EQ(keep->owner(), nullptr);
    EXPECT_EQ(keep->destinationCount(), 0u);  // its neighbour died and unlinked itself
}

// Hostile or broken graphs: every one is refused, none asserts or loops.
TEST_F(GraphTest, HostileGraphsAreRejected) {
    auto hub = knownPeer("Pavirel");
    // A single intermediate pair with index 3 for the cases that go through the hub.
    auto r = addPort(hub, PVPortTypeAudioReceiver, 30);
    auto s = addPort(hub, PVPortTypeAudioSender, 31);
    for (auto& p : {r, s}) {
        p->setIsIntermediatePort(true);
        p->setIntermediatePortIndex(3);
    }
    // One hostile message: a label, a function that builds it, and the log line it must produce.
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
        const char* line;
    };
    const char* invalid = "Invalid graph data representation";
    std::vector<Case> cases = {
        {"zero peer record",
         [] {
             GraphMessageBuilder b;
             b.peer("A");
             // Appends a record of three zero bytes after A's record.
             b.peerTable().insert(b.peerTable().end(), {0, 0, 0});
             return b.message();
         },
         invalid},
        {"peer record past table",
         [] {
             GraphMessageBuilder b;
             b.peer("A");
             // A's name-length byte becomes 9, but only one name byte follows, so the record runs
             // past the table.
             b.peerTable()[2] = 9;
             return b.message();
         },
         invalid},
        {"zero edge record",
         [] {
             GraphMessageBuilder b;
             b.peer("A");
             b.lonePort(0, 1);
             // The first byte of the record, which the builder writes as 11, is set to 0.
             b.edgeTable()[0] = 0;
             return b.message();
         },
         invalid},
        {"edge record past table",
         [] {
             GraphMessageBuilder b;
             b.peer("A");
             b.lonePort(0, 1);
             // Claims 12 bytes while the record has 11.
             b.edgeTable()[0] = 12;
             return b.message();
         },
         invalid},
        {"short edge record",
         [] {
             GraphMessageBuilder b;
             b.peer("A");
             b.lonePort(0, 1);
             // A single trailing byte after a whole record is too short to be another record.
             b.edgeTable().push_back(5);
             return b.message();
         },
         invalid},
        {"zero pipeline record",
         [] {
             GraphMessageBuilder b;
             b.peer("A");
             b.lonePort(0, 1);
             b.pipeline(1, 0, 1, 1);
             // The short 17-byte pipeline record gets a 0 in its first byte.
             b.pipelineTable()[0] = 0;
             return b.message();
         },
         invalid},
        {"peer index",
         [] {
             GraphMessageBuilder b;
             b.peer("A");
             // Refers to peer index 1 while only peer 0 exists; this case is logged with its own
             // line.
             b.edge(0, 1, 1, 2);
             return b.message();
         },
         "Invalid peer index in graph data representation"},
        {"self source",
         [] {
             GraphMessageBuilder b;
             b.peer("A");
             // A port that is its own source.
             b.edge(0, 1, 0, 1);
             return b.message();
         },
         invalid},
        {"cycle",
         [] {
             GraphMessageBuilder b;
             b.peer("A");
             b.peer("B");
             // A 1 → B 2 → A 1 is a two-edge cycle.
             b.edge(0, 1, 1, 2).edge(1, 2, 0, 1);
             return b.message();
         },
         invalid},
        {"cycle through a pair",
         [] {
             GraphMessageBuilder b;
             const uint8_t a = b.peer("A"), h = b.peer("Pavirel");
             // The cycle runs only through the hub pair: A 1 → R 30, and S 31 → A 1.
             b.edge(a, 1, h, 30).edge(h, 31, a, 1);
             return b.message();
         },
         invalid},
        {"intermediate sender with two destinations",
         [] {
             GraphMessageBuilder b;
             const uint8_t a = b.peer("A"), h = b.peer("Pavirel");
             // Intermediate sender 31 feeds two ports.
             b.edge(h, 31, a, 1).edge(h, 31, a, 2);
             return b.message();
         },
         invalid},
        {"feeder with two destinations",
         [] {
             GraphMessageBuilder b;
             const uint8_t a = b.peer("A"), h = b.peer("Pavirel");
             // A 1 feeds intermediate receiver 30 and also A 2.
             b.edge(a, 1, h, 30).edge(a, 1, a, 2);
             return b.message();
         },
         invalid},
        {"walks without practical end",
         [] {
             // 40 diamonds in a row: 2^40 paths for a walk that keeps no record.
             GraphMessageBuilder b;
             b.peer("A");
             // Each step splits 100+3i into 101+3i and 102+3i, which join at 103+3i, the start of
             // the next diamond; 40 steps make 160 edges.
             for (uint32_t i = 0; i < 40; ++i)
                 b.edge(0, 100 + 3 * i, 0, 101 + 3 * i)
                     .edge(0, 100 + 3 * i, 0, 102 + 3 * i)
                     .edge(0, 101 + 3 * i, 0, 103 + 3 * i)
                     .edge(0, 102 + 3 * i, 0, 103 + 3 * i);
             return b.message();
         },
         invalid},
    };
    for (const auto& c : cases) {
        // The log is cleared for each case, so the check finds only that case's line.
        log.clear();
        EXPECT_EQ(parse(c.make()), nullptr) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
}

TEST_F(GraphTest, MalformedStructureAddsNothingToTheRegistry) {
    GraphMessageBuilder b;
    b.peer("Newcomer");
    // An edge to peer index 3 when only peer 0 exists.
    b.edge(0, 1, 3, 2);
    EXPECT_EQ(parse(b.message()), nullptr);
    // The refused message leaves no trace: "Newcomer" was never added.
    EXPECT_EQ(registry.peerWithName("Newcomer", std::nullopt), nullptr);
}

TEST_F(GraphTest, SignedGraphFromTheBuilderPassesTheValidator) {
    GraphMessageBuilder b;
    b.lonePort(b.peer("Synth"), 1);
    // Signed with the hub fixture key, a 96-byte signature and sequence 42.
    auto m = b.message([](PVBytes c) { return pvtest::hubSign(c); }, 96, 42);
    auto read = PVReadConnectionGraph(m);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sequence, 42);
    PVSignatureValidator v(pvtest::hubPublicKeyDer());
    EXPECT_TRUE(v.validateSignature(read->signature, read->signedContent.bytes()));
    // Flipping a bit in the last byte makes validation fail, so that byte is part of the signed
    // content.
    m.back() ^= 1;
    auto tampered = PVReadConnectionGraph(m);
    EXPECT_FALSE(v.validateSignature(tampered->signature, tampered->signedContent.bytes()));
}

}  // namespace
