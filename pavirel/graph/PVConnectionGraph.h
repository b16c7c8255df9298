#pragma once
// PVConnectionGraph — the hub's picture of which port of which app feeds which: one node
// per port object, the peers and ports involved and the hub's pipelines.
//
// What a caller may rely on:
// - dataRepresentation() parses a whole type-7 datagram (its signature is the caller's
//   check). Peers the registry does not know become stand-in peers added to it; ports a
//   peer does not have become stand-in ports added to its lists (receivers that feed
//   something turn into filters, senders that are fed turn into filters unless fed by a
//   MIDI port). Any malformed message — a table past the datagram, a record of length 0 or
//   past its table, a peer number past the peer table — and any graph the SDK could not
//   walk safely — a cycle (a hub intermediate receiver counts as linked to the sender of
//   the same index), a node that feeds itself, an intermediate sender or its feeder with
//   several destinations, walks that would report more than kMaxWalkVisits nodes — is
//   refused with "Invalid graph data representation" (or "Invalid peer index in graph
//   data representation") and null. Structure is checked before anything is added to the
//   registry.
// - nodes() are in the order the nodes were made; equality compares ports and link sets
//   only; copy() keeps nodes and links but not pipelines.
// - Destroying a graph clears every node's owner first.
// Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pavirel/graph/PVConnectionEdge.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/graph/PVConnectionGraphPipeline.h"
#include "platform/foundation/Object.h"

class PVPeer;
class PVPort;
class PVRegistry;

class PVConnectionGraph : public fnd::Object {
  public:
    using NodePtr = std::shared_ptr<PVConnectionGraphNode>;
    using Pipelines = std::vector<std::shared_ptr<PVConnectionGraphPipeline>>;
    static constexpr uint64_t kMaxWalkVisits = 1'000'000;

    // An empty graph: no nodes, peers or ports, no pipelines.
    static std::shared_ptr<PVConnectionGraph> make();
    // Parses a type-7 datagram; null when it is refused (logged).
    static std::shared_ptr<PVConnectionGraph> dataRepresentation(std::span<const uint8_t> message,
                                                                 PVRegistry& registry);
    // Whether the message's peer table holds a record of the peer named `name` whose unique
    // ID (when the record gives one) is `uniqueID`: the hub names itself in its graphs.
    // False for a table that does not parse.
    static bool namesPeer(std::span<const uint8_t> message, const std::string& name, const std::string& uniqueID);
    PVConnectionGraph() = default;
    ~PVConnectionGraph() override;

    NodePtr nodeForPort(const PVPort* port) const;
    const std::vector<NodePtr>& nodes() const { return nodes_; }
    std::vector<NodePtr> nodesForPeer(const PVPeer* peer) const;
    // For every node: edges from its sources' ports to its port, then to its destinations'
    // ports; each edge once; then the internal edges of apps on other devices.
    PVConnectionEdgeList edges() const;

    const std::vector<std::shared_ptr<PVPeer>>& peers() const { return peers_; }
    const std::vector<std::shared_ptr<PVPort>>& ports() const { return ports_; }
    const std::optional<Pipelines>& pipelines() const { return pipelines_; }

    bool isEqual(const PVConnectionGraph& other) const;
    std::shared_ptr<PVConnectionGraph> copy() const;
    // A copy in which every hub intermediate receiver/sender pair is bridged out.
    std::shared_ptr<PVConnectionGraph> graphWithoutIntermediatePorts() const;
    // Puts `port` in place of the first other port with the same unique identifier, else of
    // the first unnamed stand-in of the same peer with the same numeric ID (what a graph
    // names a port by before its app has it: a named port's unique identifier also hashes
    // the peer's name, so it never equals that ID); returns the port replaced, or null.
    std::shared_ptr<PVPort> replacePort(const std::shared_ptr<PVPort>& port);
    void removeNode(const NodePtr& node);
    std::string description() const;

  private:
    NodePtr addNodeForPort(const std::shared_ptr<PVPort>& port);
    // Acyclic, intermediate pairs well formed, walks bounded.
    bool isSafeToWalk() const;

    std::vector<NodePtr> nodes_;
    std::unordered_map<const PVPort*, NodePtr> map_;
    std::vector<std::shared_ptr<PVPeer>> peers_;
    std::vector<std::shared_ptr<PVPort>> ports_;
    std::optional<Pipelines> pipelines_;
};
