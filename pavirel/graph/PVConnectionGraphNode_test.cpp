/*
 * Exercises the node's two-sided links and their announcements, link replacement, pre-order walks
 * and self-removal on destruction. It then tests the edge helpers: cross-product building,
 * reachability, topological ordering, port listing and the internal edges of remote apps. Nodes
 * are built with no owner graph from ports made by name. Results are compared as lists of port
 * names, so each list's order is checked too.
 */
#include "pavirel/graph/PVConnectionGraphNode.h"

#include <gtest/gtest.h>

#include "pavirel/graph/PVConnectionEdge.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/types/PVPeer.h"

namespace {

using Ptr = PVConnectionGraphNode::Ptr;

// Builds a bare port of the given type and name; the peer is set only when one is passed.
std::shared_ptr<PVPort> port(const std::string& name, PVPortType type = PVPortTypeAudioSender,
                             const std::shared_ptr<PVPeer>& peer = nullptr) {
    auto p = std::make_shared<PVPort>();
    p->setType(type);
    p->setName(name);
    if (peer) p->setPeer(peer);
    return p;
}

// A node with a null owner, kept alive only by the returned pointer.
Ptr node(const std::string& name) {
    return std::make_shared<PVConnectionGraphNode>(port(name), nullptr);
}

std::vector<std::string> names(const std::vector<Ptr>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->port()->name());
    return out;
}

std::vector<std::string> names(const std::vector<std::shared_ptr<PVPort>>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p->name());
    return out;
}

using Names = std::vector<std::string>;

TEST(PVConnectionGraphNode, LinksStayInStepAtBothEnds) {
    auto a = node("A"), b = node("B");
    int announced = 0;
    // B's destinations change here only as the far end of A's addSource calls.
    auto token = b->observe("destinations", fnd::ObservingOptions::New, [&](const auto&) { ++announced; });
    a->addSource(b.get());
    // The repeat is a no-op, so the count below stays at 1.
    a->addSource(b.get());
    EXPECT_EQ(names(a->sources()), Names{"B"});
    EXPECT_EQ(names(b->destinations()), Names{"A"});
    EXPECT_EQ(announced, 1);
    // Removing from B's side must also clear A's sources.
    b->removeDestination(a.get());
    EXPECT_EQ(a->sourceCount(), 0u);
    EXPECT_EQ(b->destinationCount(), 0u);
    b->removeObserver(token);
}

TEST(PVConnectionGraphNode, ReplaceSourcePutsTheNewLinkLast) {
    auto d = node("D"), s = node("S"), x = node("X"), o = node("O");
    d->addSource(s.get());
    d->addSource(x.get());
    // S is removed and O is appended after X, so the order becomes X, O.
    d->replaceSource(s.get(), o.get());
    EXPECT_EQ(names(d->sources()), (Names{"X", "O"}));
    EXPECT_EQ(s->destinationCount(), 0u);
    EXPECT_EQ(names(o->destinations()), Names{"D"});
    EXPECT_TRUE(d->containsSourcePort(o->port().get()));
    EXPECT_FALSE(d->containsSourcePort(s->port().get()));
}

TEST(PVConnectionGraphNode, WalksRepeatNodesReachedTwiceAndHonourDepth) {
    auto a = node("A"), b = node("B"), c = node("C");
    a->addDestination(b.get());
    b->addDestination(c.get());
    a->addDestination(c.get());
    // The graph is A→B, B→C, A→C. The unlimited walk reports B, then C through B, then C again as
    // A's second destination.
    EXPECT_EQ(names(a->destinationsRecursive()), (Names{"B", "C", "C"}));
    EXPECT_EQ(names(a->destinationsRecursive(1)), (Names{"B", "C"}));
    EXPECT_TRUE(a->destinationsRecursive(0).empty());
    // C's sources are B then A, in the order linked. Walking up from B reaches A again, which
    // gives B, A, A.
    EXPECT_EQ(names(c->sourcesRecursive()), (Names{"B", "A", "A"}));
    std::vector<uint64_t> depths;
    // With depth 2, B is reported at 2, C through B at 1, and C directly at 2: three calls.
    a->iterateDownstreamNodes([&](const Ptr&, uint64_t depth) { depths.push_back(depth); }, 2);
    EXPECT_EQ(depths.size(), 3u);
}

TEST(PVConnectionGraphNode, DyingNodeUnlinksItselfAndClearsItsPort) {
    auto a = node("A"), c = node("C");
    auto b = node("B");
    a->addDestination(b.get());
    b->addDestination(c.get());
    // The port now points back to B. Only the local pointer owns B, so reset runs B's destructor.
    b->port()->setGraphNode(b);
    auto p = b->port();
    b.reset();
    EXPECT_EQ(a->destinationCount(), 0u);
    EXPECT_EQ(c->sourceCount(), 0u);
    EXPECT_EQ(p->graphNode(), nullptr);
}

TEST(PVConnectionEdge, EdgesFromCombinesInOrder) {
    auto a = port("a"), b = port("b"), c = port("c"), d = port("d");
    // Pairs every source with every destination, with sources as the outer loop.
    auto all = PVConnectionEdge::edgesFrom({a, b}, {c, d});
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], PVConnectionEdge::edgeFrom(a, c));
    EXPECT_EQ(all[1], PVConnectionEdge::edgeFrom(a, d));
    EXPECT_EQ(all[2], PVConnectionEdge::edgeFrom(b, c));
    EXPECT_EQ(all[3], PVConnectionEdge::edgeFrom(b, d));
    // An empty side becomes a single null endpoint; both sides empty give no edges.
    EXPECT_EQ(PVConnectionEdge::edgesFrom({}, {c}),
              PVConnectionEdgeList{PVConnectionEdge::edgeFrom(nullptr, c)});
    EXPECT_EQ(PVConnectionEdge::edgesFrom({a}, {}),
              PVConnectionEdgeList{PVConnectionEdge::edgeFrom(a, nullptr)});
    EXPECT_TRUE(PVConnectionEdge::edgesFrom({}, {}).empty());
}

TEST(PVConnectionEdge, ReachabilityFollowsOnlyTheFirstEdgeAndEndsOnCycles) {
    auto a = port("A"), b = port("B"), c = port("C"), d = port("D");
    using E = PVConnectionEdge;
    // From A the first edge leads to B, so C→D is never reached.
    EXPECT_FALSE(PVConnectionEdgeAdditions::hasConnectionFrom(
        {E::edgeFrom(a, b), E::edgeFrom(a, c), E::edgeFrom(c, d)}, a.get(), d.get()));
    EXPECT_TRUE(PVConnectionEdgeAdditions::hasConnectionFrom({E::edgeFrom(a, c), E::edgeFrom(c, d)}, a.get(),
                                                             d.get()));
    // A leading edge with a null destination does not stop the search, which goes on through A→C.
    EXPECT_TRUE(PVConnectionEdgeAdditions::hasConnectionFrom(
        {E::edgeFrom(a, nullptr), E::edgeFrom(a, c), E::edgeFrom(c, d)}, a.get(), d.get()));
    // The A↔B cycle ends the search with false instead of looping.
    EXPECT_FALSE(PVConnectionEdgeAdditions::hasConnectionFrom({E::edgeFrom(a, b), E::edgeFrom(b, a)}, a.get(),
                                                              d.get()));
}

TEST(PVConnectionEdge, TopologicalOrderTakesFreedPortsFirstAndDropsCycles) {
    auto a = port("A"), b = port("B"), c = port("C"), d = port("D"), r = port("R");
    using E = PVConnectionEdge;
    // A, which nothing feeds, comes first. Of the two ports it frees, C is listed before B.
    EXPECT_EQ(
        names(PVConnectionEdgeAdditions::topologicallyOrderedPorts({E::edgeFrom(a, b), E::edgeFrom(a, c)})),
        (Names{"A", "C", "B"}));
    // C waits until both of its feeders, B and D, are placed.
    EXPECT_EQ(names(PVConnectionEdgeAdditions::topologicallyOrderedPorts(
                  {E::edgeFrom(a, b), E::edgeFrom(b, c), E::edgeFrom(d, c)})),
              (Names{"A", "B", "D", "C"}));
    // A and B feed each other, so neither is ever freed and only R is listed.
    EXPECT_EQ(names(PVConnectionEdgeAdditions::topologicallyOrderedPorts(
                  {E::edgeFrom(a, b), E::edgeFrom(b, a), E::edgeFrom(r, a)})),
              Names{"R"});
    // Ports are listed in order of first appearance, with null endpoints skipped.
    EXPECT_EQ(names(PVConnectionEdgeAdditions::ports(
                  {E::edgeFrom(nullptr, b), E::edgeFrom(a, b), E::edgeFrom(c, nullptr)})),
              (Names{"B", "A", "C"}));
}

TEST(PVConnectionEdge, InternalEdgesOfAppsOnOtherDevices) {
    auto remote = PVPeer::localStandInPeerWithName("Remote", std::nullopt, std::nullopt, "");  // no bus peer
    auto x = port("X"), y = port("Y");
    auto rIn = port("R", PVPortTypeAudioReceiver, remote), sOut = port("S", PVPortTypeAudioSender, remote);
    using E = PVConnectionEdge;
    // R and S belong to the same remote peer, so an edge R→S is appended after the two given
    // edges.
    auto added = PVConnectionEdgeAdditions::edgesByAddingPortInternalEdges(
        {E::edgeFrom(x, rIn), E::edgeFrom(sOut, y)});
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[2], E::edgeFrom(rIn, sOut));
    // An existing path S → … → R keeps it out.
    auto kept = PVConnectionEdgeAdditions::edgesByAddingPortInternalEdges(
        {E::edgeFrom(sOut, y), E::edgeFrom(y, rIn)});
    // Adding R→S here would close the loop S→Y→R→S, so only the two given edges remain.
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(PVConnectionEdgeAdditions::precedenceForPortType(PVPortTypeMIDIFilter), 4);
    EXPECT_EQ(PVConnectionEdgeAdditions::precedenceForPortType(PVPortTypeMIDIReceiver), 0);
}

}  // namespace
