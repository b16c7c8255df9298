#include "pavirel/graph/PVConnectionGraph.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "pavirel/types/PVMessageBytes.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/types/PVSignedMessages.h"
#include "pavirel/util/PVAssert.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/StringCompare.h"

namespace {

constexpr const char* kInvalidGraph = "Invalid graph data representation";

// uniqueID stays empty when the record's ID length byte is zero.
struct GraphPeerRecord {
    std::optional<std::string> uniqueID;
    std::string name;
};
// length is kept so later code can tell whether the record carried a component description, which
// needs 23 bytes or more.
struct GraphEdgeRecord {
    size_t length = 0;
    uint8_t sourcePeer = 0, destinationPeer = 0;
    uint32_t sourcePort = 0, destinationPort = 0;
    audio::ComponentDescription description;
};
// portNumericID stays 0 for records shorter than 24 bytes, and pipeline matching then falls back
// to portUniqueID.
struct GraphPipelineRecord {
    uint32_t identifier = 0, portUniqueID = 0, peerID = 0, portNumericID = 0;
    uint8_t kind = 0;
};

// Splits a table into records whose length `recordLength` gives from the bytes left; false
// when a record is shorter than `fixed` or runs past the table.
template <typename Length, typename Each>
bool forEachRecord(PVBytes table, size_t fixed, Length recordLength, Each each) {
    // Example: with fixed = 11 and a 30-byte table whose records declare lengths 11 and 19, two
    // records are handed on. A declared length of 0 fails the `n < fixed` test, which also keeps
    // the loop from spinning forever.
    while (!table.empty()) {
        if (table.size() < fixed) return false;
        // recordLength reads from the whole remaining table, so it may only look at the first
        // `fixed` bytes, which were just checked.
        const size_t n = recordLength(table);
        if (n < fixed || n > table.size()) return false;
        each(table.first(n));
        table = table.subspan(n);
    }
    return true;
}

std::shared_ptr<PVPeer> peerOf(const PVPort& port) {
    return std::dynamic_pointer_cast<PVPeer>(port.peer());
}

bool connectionGraphHolds(const std::vector<std::shared_ptr<PVPort>>& list, const PVPort* p) {
    return std::any_of(list.begin(), list.end(), [&](const auto& q) { return q.get() == p; });
}

// Moves a stand-in port from one of its peer's lists to the end of another.
void movePort(PVPeer& peer, const std::shared_ptr<PVPort>& port, PVPortType from, PVPortType to) {
    // The type changes even when the port is not found in the `from` list. The peer's lists are
    // copied out, edited and written back with setPorts.
    port->setType(to);
    auto source = peer.portsOfType(from);
    if (!connectionGraphHolds(source, port.get())) return;
    source.erase(std::find(source.begin(), source.end(), port));
    peer.setPorts(source, from);
    auto target = peer.portsOfType(to);
    target.push_back(port);
    peer.setPorts(target, to);
}

std::shared_ptr<PVPort> portOrStandin(PVPeer& peer, uint32_t id, PVPortType type) {
    if (auto p = peer.portWithNumericIdentifier(id)) return p;
    auto p = PVPort::standinPortWithPeer(std::static_pointer_cast<PVPeer>(peer.shared_from_this()), type);
    p->setNumericIdentifier(id);
    auto list = peer.portsOfType(type);
    list.push_back(p);
    peer.setPorts(list, type);
    return p;
}

}  // namespace

std::shared_ptr<PVConnectionGraph> PVConnectionGraph::make() {
    return std::make_shared<PVConnectionGraph>();
}

PVConnectionGraph::~PVConnectionGraph() {
    // Owners are cleared before any node is released; the nodes are then popped one at a time from
    // the back.
    for (const auto& n : nodes_) n->setOwner(nullptr);
    map_.clear();
    // Nodes unlink from each other as they go.
    while (!nodes_.empty()) nodes_.pop_back();
}

PVConnectionGraph::NodePtr PVConnectionGraph::addNodeForPort(const std::shared_ptr<PVPort>& port) {
    // The call is idempotent: a second call for the same port returns the node made by the first.
    // shared_from_this needs the graph to be held by a shared_ptr, as make() arranges.
    if (auto it = map_.find(port.get()); it != map_.end()) return it->second;
    auto self = std::static_pointer_cast<PVConnectionGraph>(shared_from_this());
    auto node = std::make_shared<PVConnectionGraphNode>(port, self);
    map_.emplace(port.get(), node);
    nodes_.push_back(node);
    if (!connectionGraphHolds(ports_, port.get())) ports_.push_back(port);
    return node;
}

bool PVConnectionGraph::namesPeer(std::span<const uint8_t> message, const std::string& name,
                                  const std::string& uniqueID) {
    auto read = PVReadConnectionGraph(message);
    if (!read) return false;
    bool named = false;
    const bool ok = forEachRecord(
        read->peerTable, 3, [](PVBytes r) { return r[0] < 3 ? 0 : size_t(r[0]) + r[1] + r[2]; },
        [&](PVBytes r) {
            const size_t h = r[0], u = r[1], n = r[2];
            const std::string recordName(r.begin() + long(h + u), r.begin() + long(h + u + n));
            if (recordName != name) return;
            const std::string recordID(r.begin() + long(h), r.begin() + long(h + u));
            // A record without an ID matches on the name alone; otherwise the IDs must agree,
            // ignoring case and diacritics.
            named = named || u == 0 || fnd::equalIgnoringCaseAndDiacritics(recordID, uniqueID);
        });
    // A malformed record anywhere in the table makes the answer false, even after an earlier
    // record matched.
    return ok && named;
}

std::shared_ptr<PVConnectionGraph> PVConnectionGraph::dataRepresentation(std::span<const uint8_t> message,
                                                                         PVRegistry& registry) {
    auto read = PVReadConnectionGraph(message);
    if (!read || message.size() < 31) {
        fnd::log(fnd::LogLevel::Error, kInvalidGraph);
        return nullptr;
    }
    // Every table is read in full before anything changes, so a malformed message leaves
    // the registry and its peers as they were.
    std::vector<GraphPeerRecord> peerRecords;
    std::vector<GraphEdgeRecord> edgeRecords;
    std::vector<GraphPipelineRecord> pipelineRecords;
    // A peer record's strings begin after its three length bytes.
    bool ok = forEachRecord(
        read->peerTable, 3, [](PVBytes r) { return r[0] < 3 ? 0 : size_t(r[0]) + r[1] + r[2]; },
        [&](PVBytes r) {
            GraphPeerRecord p;
            const size_t h = r[0], u = r[1], n = r[2];
            if (u > 0) p.uniqueID = std::string(r.begin() + long(h), r.begin() + long(h + u));
            p.name.assign(r.begin() + long(h + u), r.begin() + long(h + u + n));
            peerRecords.push_back(std::move(p));
        });
    ok = ok && forEachRecord(
                   read->edgeTable, 11, [](PVBytes r) { return size_t(r[0]); },
                   [&](PVBytes r) {
                       GraphEdgeRecord e;
                       e.length = r.size();
                       e.sourcePeer = r[1];
                       e.sourcePort = PVRead32(r, 2);
                       e.destinationPeer = r[6];
                       e.destinationPort = PVRead32(r, 7);
                       if (r.size() >= 23) {
                           e.description.manufacturer = PVRead32(r, 11);
                           e.description.type = PVRead32(r, 15);
                           e.description.subtype = PVRead32(r, 19);
                       }
                       edgeRecords.push_back(e);
                   });
    ok = ok && forEachRecord(
                   read->pipelineTable, 17, [](PVBytes r) { return size_t(r[0]); },
                   [&](PVBytes r) {
                       GraphPipelineRecord p;
                       p.identifier = PVRead32(r, 4);
                       p.portUniqueID = PVRead32(r, 8);
                       p.peerID = PVRead32(r, 12);
                       p.kind = r[16];
                       p.portNumericID = r.size() >= 24 ? PVRead32(r, 20) : 0;
                       pipelineRecords.push_back(p);
                   });
    if (!ok) {
        fnd::log(fnd::LogLevel::Error, kInvalidGraph);
        return nullptr;
    }
    // All peer indices are checked before any peer or port is made, so the indexing into
    // messagePeers below stays in range.
    for (const auto& e : edgeRecords) {
        if (e.sourcePeer >= peerRecords.size() || e.destinationPeer >= peerRecords.size()) {
            fnd::log(fnd::LogLevel::Error, "Invalid peer index in graph data representation");
            return nullptr;
        }
    }

    auto graph = make();
    std::vector<std::shared_ptr<PVPeer>> messagePeers;
    // Stand-ins join the registry only once the whole graph has proved sound.
    std::vector<std::shared_ptr<PVPeer>> standins;
    for (const auto& r : peerRecords) {
        auto peer = registry.peerWithName(r.name, r.uniqueID);
        // This app is named by its unique ID: a record with another one is another instance.
        if (!peer && r.uniqueID) {
            peer = registry.peerWithName(r.name, std::nullopt);
            if (peer == registry.selfPeer()) peer = nullptr;
        }
        if (!peer) {
            for (const auto& s : standins)
                if (s->name() == r.name && (!r.uniqueID || s->uniqueID() == *r.uniqueID)) peer = s;
        }
        if (!peer) {
            peer = PVPeer::localStandInPeerWithName(r.name, std::nullopt, std::nullopt, "");
            if (r.uniqueID) peer->setUniqueID(*r.uniqueID);
            standins.push_back(peer);
        }
        messagePeers.push_back(peer);
    }

    for (const auto& e : edgeRecords) {
        std::shared_ptr<PVPort> source, destination;
        // Peer index 0 together with port 0 means the edge has no source; the same pairing on the
        // destination side means no destination.
        if (e.sourcePeer != 0 || e.sourcePort != 0) {
            auto& peer = *messagePeers[e.sourcePeer];
            source = portOrStandin(peer, e.sourcePort, PVPortTypeAudioSender);
            // A description is applied only when the record carries one with a non-zero type, and
            // never to a port of a type-2 (self) peer.
            if (e.length >= 23 && e.description.type != 0 && peer.type() != 2)
                source->setAudioComponentDescription(e.description);
            if (source->isStandin() && source->type() == PVPortTypeAudioReceiver)
                movePort(peer, source, PVPortTypeAudioReceiver, PVPortTypeAudioFilter);
        }
        if (e.destinationPeer != 0 || e.destinationPort != 0) {
            auto& peer = *messagePeers[e.destinationPeer];
            destination = portOrStandin(peer, e.destinationPort, PVPortTypeAudioReceiver);
            const PVPortType sourceType = source ? source->type() : PVPortTypeAudioReceiver;
            if (destination->isStandin() && destination->type() == PVPortTypeAudioSender &&
                sourceType != PVPortTypeMIDISender && sourceType != PVPortTypeMIDIFilter)
                movePort(peer, destination, PVPortTypeAudioSender, PVPortTypeAudioFilter);
        }
        NodePtr sourceNode = source ? graph->addNodeForPort(source) : nullptr;
        NodePtr destinationNode = destination ? graph->addNodeForPort(destination) : nullptr;
        // Nodes are linked in both directions. An edge with only one end still adds that end's
        // node, unlinked.
        if (sourceNode && destinationNode) {
            destinationNode->addSource(sourceNode.get());
            sourceNode->addDestination(destinationNode.get());
        }
    }

    Pipelines pipelines;
    for (const auto& r : pipelineRecords) {
        if (r.identifier == 0) continue;
        // Kind 0 maps to type 0 and any other kind to 1. Records with the same type and identifier
        // collect into one pipeline.
        const int32_t type = r.kind == 0 ? 0 : 1;
        auto it = std::find_if(pipelines.begin(), pipelines.end(), [&](const auto& p) {
            return p->type() == type && p->identifier() == r.identifier;
        });
        std::shared_ptr<PVConnectionGraphPipeline> pipeline;
        if (it != pipelines.end()) {
            pipeline = *it;
        } else {
            pipeline = std::make_shared<PVConnectionGraphPipeline>(type, r.identifier);
            pipelines.push_back(pipeline);
        }
        NodePtr node;
        // The first node in nodes_ order whose peer's numericUniqueID matches and whose port
        // matches by numeric ID (or by unique ID when the record has none) is taken.
        for (const auto& n : graph->nodes_) {
            auto peer = peerOf(*n->port());
            if (!peer || peer->numericUniqueID() != r.peerID) continue;
            const bool match = r.portNumericID != 0 ? n->port()->numericIdentifier() == r.portNumericID
                                                    : n->port()->uniqueIdentifier() == r.portUniqueID;
            if (match) {
                node = n;
                break;
            }
        }
        // The pipeline was created before this lookup, so it stays in the list even when no node
        // matches.
        if (!node) {
            fnd::logf(fnd::LogLevel::Error, "Unable to find port id %u/peer id %u for pipeline parsing",
                      r.portNumericID, r.peerID);
            continue;
        }
        node->addPipeline(pipeline);
        pipeline->addPort(node->port());
    }

    // peers_ receives each message peer once, in record order, including peers that no edge names.
    for (const auto& p : messagePeers)
        if (std::find(graph->peers_.begin(), graph->peers_.end(), p) == graph->peers_.end())
            graph->peers_.push_back(p);
    graph->pipelines_ = std::move(pipelines);
    if (!graph->isSafeToWalk()) {
        fnd::log(fnd::LogLevel::Error, kInvalidGraph);
        return nullptr;
    }
    for (const auto& p : standins) registry.addPeer(p);
    return graph;
}

namespace {

// The hub's intermediate ports by index: receivers (type 0) and everything else (senders).
struct IntermediateNodes {
    // Keyed by intermediatePortIndex; a later node with the same index replaces an earlier one.
    std::map<uint8_t, PVConnectionGraphNode*> receivers, senders;
};

IntermediateNodes intermediateNodes(const std::vector<PVConnectionGraph::NodePtr>& nodes) {
    IntermediateNodes out;
    for (const auto& n : nodes) {
        const auto& p = n->port();
        if (!p || !p->isIntermediatePort()) continue;
        (p->type() == PVPortTypeAudioReceiver ? out.receivers : out.senders)[p->intermediatePortIndex()] =
            n.get();
    }
    return out;
}

}  // namespace

// Returns false when an intermediate sender, or a sender feeding an intermediate receiver, has
// more than one destination; when the links, counted with hub bridging, contain a cycle; or when
// any node's downstream or upstream walk count exceeds kMaxWalkVisits.
bool PVConnectionGraph::isSafeToWalk() const {
    const auto intermediate = intermediateNodes(nodes_);
    // Intermediate senders and the senders feeding intermediate receivers are bridged one
    // destination each.
    for (const auto& n : nodes_) {
        const auto& p = n->port();
        if (!p->isIntermediatePort()) continue;
        if (p->type() != PVPortTypeAudioReceiver && n->destinationCount() > 1) return false;
        if (p->type() == PVPortTypeAudioReceiver)
            for (const auto& o : n->sources())
                if (o->destinationCount() > 1) return false;
    }
    // Links as walks and bridging see them: destinations, plus receiver → sender of each
    // intermediate pair.
    std::unordered_map<const PVConnectionGraphNode*, size_t> index;
    for (size_t i = 0; i < nodes_.size(); ++i) index[nodes_[i].get()] = i;
    std::vector<std::vector<size_t>> next(nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i)
        for (const auto& d : nodes_[i]->destinations()) next[i].push_back(index.at(d.get()));
    // Receiver i links to sender i, so a path through the hub counts as one continuous path and a
    // loop through the hub is caught as a cycle.
    for (const auto& [i, r] : intermediate.receivers)
        if (auto s = intermediate.senders.find(i); s != intermediate.senders.end())
            next[index.at(r)].push_back(index.at(s->second));
    // Depth-first post-order without recursion; a grey node met again is a cycle. Each
    // node's walk count (nodes a downstream walk reports) follows from its successors'.
    enum : uint8_t { White, Grey, Black };
    std::vector<uint8_t> colour(nodes_.size(), White);
    std::vector<uint64_t> down(nodes_.size(), 0), up(nodes_.size(), 0);
    std::vector<size_t> order;
    for (size_t root = 0; root < nodes_.size(); ++root) {
        if (colour[root] != White) continue;
        // Each stack entry is a node and the position of its next successor to visit.
        std::vector<std::pair<size_t, size_t>> stack{{root, 0}};
        colour[root] = Grey;
        while (!stack.empty()) {
            auto& [n, k] = stack.back();
            if (k < next[n].size()) {
                const size_t m = next[n][k++];
                // A grey node is on the current path, so meeting it again closes a cycle.
                if (colour[m] == Grey) return false;
                if (colour[m] == White) {
                    colour[m] = Grey;
                    stack.push_back({m, 0});
                }
                continue;
            }
            colour[n] = Black;
            uint64_t total = 0;
            // down[n] sums 1 + down[m] over successors, capped at kMaxWalkVisits + 1 so it cannot
            // overflow. Example: with n→a, n→b and a→b, down[b] = 0, down[a] = 1 and down[n] = 2 +
            // 1 = 3, so b is counted twice, once for each walk that reaches it.
            for (size_t m : next[n]) total = std::min(kMaxWalkVisits + 1, total + 1 + down[m]);
            down[n] = total;
            if (total > kMaxWalkVisits) return false;
            order.push_back(n);
            stack.pop_back();
        }
    }
    // Upstream counts, in reverse post-order (sources before what they feed).
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        for (size_t m : next[*it]) {
            up[m] = std::min(kMaxWalkVisits + 1, up[m] + 1 + up[*it]);
            if (up[m] > kMaxWalkVisits) return false;
        }
    return true;
}

PVConnectionGraph::NodePtr PVConnectionGraph::nodeForPort(const PVPort* port) const {
    auto it = map_.find(port);
    // Returns null for a port with no node in this graph.
    return it == map_.end() ? nullptr : it->second;
}

std::vector<PVConnectionGraph::NodePtr> PVConnectionGraph::nodesForPeer(const PVPeer* peer) const {
    std::vector<NodePtr> out;
    for (const auto& n : nodes_)
        if (n->port()->peer().get() == static_cast<const PVPortPeer*>(peer)) out.push_back(n);
    return out;
}

// Edges come in nodes_ order, each node's incoming edges before its outgoing ones. An edge is seen
// from both of its ends, and addUnique keeps one copy. The internal edges of off-device apps are
// added last.
PVConnectionEdgeList PVConnectionGraph::edges() const {
    PVConnectionEdgeList out;
    auto portsOf = [](const std::vector<NodePtr>& nodes) {
        std::vector<std::shared_ptr<PVPort>> ports;
        for (const auto& n : nodes) ports.push_back(n->port());
        return ports;
    };
    for (const auto& n : nodes_) {
        const auto sources = portsOf(n->sources());
        const auto destinations = portsOf(n->destinations());
        if (!sources.empty())
            for (const auto& e : PVConnectionEdge::edgesFrom(sources, {n->port()}))
                PVConnectionEdgeAdditions::addUnique(out, e);
        if (!destinations.empty())
            for (const auto& e : PVConnectionEdge::edgesFrom({n->port()}, destinations))
                PVConnectionEdgeAdditions::addUnique(out, e);
    }
    return PVConnectionEdgeAdditions::edgesByAddingPortInternalEdges(out);
}

// The comparison is structural and uses port pointers: order is ignored, and each of this graph's
// ports must have a node in `other` with the same sources and destinations.
bool PVConnectionGraph::isEqual(const PVConnectionGraph& other) const {
    if (this == &other) return true;
    if (nodes_.size() != other.nodes_.size()) return false;
    auto portSet = [](const std::vector<NodePtr>& nodes) {
        std::unordered_set<const PVPort*> s;
        for (const auto& n : nodes) s.insert(n->port().get());
        return s;
    };
    for (const auto& n : nodes_) {
        auto o = other.nodeForPort(n->port().get());
        if (!o) return false;
        if (portSet(n->sources()) != portSet(o->sources())) return false;
        if (portSet(n->destinations()) != portSet(o->destinations())) return false;
    }
    return true;
}

// The copy shares the port and peer objects; only the nodes and their links are new.
std::shared_ptr<PVConnectionGraph> PVConnectionGraph::copy() const {
    auto graph = make();
    graph->peers_ = peers_;
    for (const auto& n : nodes_) graph->addNodeForPort(n->port());
    // Overwriting ports_ keeps the original's order and contents instead of the order
    // addNodeForPort built.
    graph->ports_ = ports_;
    for (const auto& n : nodes_) {
        auto copyNode = graph->nodeForPort(n->port().get());
        for (const auto& s : n->sources()) {
            auto sourceCopy = graph->nodeForPort(s->port().get());
            // A source outside this graph is logged and skipped; destinations outside it are
            // skipped silently.
            if (!sourceCopy) {
                auto owner = n->owner();
                fnd::logf(fnd::LogLevel::Error,
                          "Error: %s has a source node %s which is not part of the connection graph %s",
                          n->description().c_str(), s->description().c_str(),
                          owner ? owner->description().c_str() : "NULL");
                continue;
            }
            copyNode->addSource(sourceCopy.get());
        }
        for (const auto& d : n->destinations())
            if (auto destinationCopy = graph->nodeForPort(d->port().get()))
                copyNode->addDestination(destinationCopy.get());
    }
    return graph;
}

// For each index i, every sender feeding intermediate receiver i is redirected to the single
// destination d of intermediate sender i, and d's link from that sender is replaced. Example: A→R0
// and S0→B become A→B. When receiver i has no sources, d loses all of its sources. Both
// intermediate nodes are then removed from the copy.
std::shared_ptr<PVConnectionGraph> PVConnectionGraph::graphWithoutIntermediatePorts() const {
    auto graph = copy();
    const auto intermediate = intermediateNodes(graph->nodes_);
    for (const auto& [i, s] : intermediate.senders) {
        auto r = intermediate.receivers.count(i) ? intermediate.receivers.at(i) : nullptr;
        PVAssertCondition(s->destinationCount() <= 1, "intermediateSenderNode.destinations.count <= 1",
                          "PVConnectionGraph", 1);
        auto destinations = s->destinations();
        PVConnectionGraphNode* d = destinations.empty() ? nullptr : destinations.front().get();
        if (r && r->sourceCount() > 0) {
            for (const auto& o : r->sources()) {
                PVAssertCondition(o->destinationCount() <= 1, "originalSenderNode.destinations.count <= 1",
                                  "PVConnectionGraph", 1);
                auto od = o->destinations();
                if (!od.empty()) o->replaceDestination(od.front().get(), d);
                if (d && d->hasSource(s)) d->replaceSource(s, o.get());
            }
        } else if (d) {
            d->removeAllSources();
        }
        if (r) graph->removeNode(graph->nodeForPort(r->port().get()));
        graph->removeNode(graph->nodeForPort(s->port().get()));
    }
    return graph;
}

std::shared_ptr<PVPort> PVConnectionGraph::replacePort(const std::shared_ptr<PVPort>& port) {
    if (!port) return nullptr;
    NodePtr match;
    for (const auto& n : nodes_) {
        const auto& old = n->port();
        if (old && old != port && old->uniqueIdentifier() == port->uniqueIdentifier()) {
            match = n;
            break;
        }
    }
    if (!match) {
        const auto peer = port->peer();
        const uint32_t id = port->numericIdentifier();
        for (const auto& n : nodes_) {
            const auto& old = n->port();
            if (old && old != port && id && old->isStandin() && !old->isNamed() && peer &&
                old->peer() == peer && old->numericIdentifier() == id) {
                match = n;
                break;
            }
        }
    }
    if (!match) return nullptr;
    auto old = match->port();
    // The old port's back-reference is cleared only when it points into this graph, so a link into
    // another graph survives.
    if (auto g = std::dynamic_pointer_cast<PVConnectionGraphNode>(old->graphNode()); g && g->owner().get() == this)
        old->setGraphNode(nullptr);
    match->replacePort(port);
    std::replace(ports_.begin(), ports_.end(), old, port);
    map_.erase(old.get());
    map_[port.get()] = match;
    return old;
}

void PVConnectionGraph::removeNode(const NodePtr& node) {
    if (!node) return;
    for (const auto& s : node->sources()) s->removeDestination(node.get());
    for (const auto& d : node->destinations()) d->removeSource(node.get());
    auto peer = peerOf(*node->port());
    // The count still includes this node, so 1 means it is the peer's last node here and the peer
    // leaves peers_.
    if (peer && nodesForPeer(peer.get()).size() == 1)
        peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
    node->removeAllSources();
    node->removeAllDestinations();
    ports_.erase(std::remove(ports_.begin(), ports_.end(), node->port()), ports_.end());
    map_.erase(node->port().get());
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
}

std::string PVConnectionGraph::description() const {
    std::string text;
    // Depth-first from each node without sources; every destination branch is followed by "; ".
    // Example: A→B and A→C print "PA (a) --> PB (b);  --> PC (c); ".
    std::function<void(const PVConnectionGraphNode&)> chain = [&](const PVConnectionGraphNode& n) {
        auto peer = n.port()->peer();
        text += fnd::format("%s (%s)", peer ? peer->name().c_str() : "(null)", n.port()->name().c_str());
        for (const auto& d : n.destinations()) {
            text += " --> ";
            chain(*d);
            text += "; ";
        }
    };
    std::vector<NodePtr> roots;
    for (const auto& n : nodes_)
        if (n->sourceCount() == 0) roots.push_back(n);
    for (size_t i = 0; i < roots.size(); ++i) {
        chain(*roots[i]);
        // The separator between roots is added only when the previous chain did not already end
        // with one.
        const bool endsWithSeparator = text.size() >= 2 && text.compare(text.size() - 2, 2, "; ") == 0;
        if (!endsWithSeparator && i + 1 < roots.size()) text += "; ";
    }
    return text;
}
