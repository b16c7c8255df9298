#pragma once
// PVConnectionGraphNode — one port of a connection graph, linked to the nodes that feed it
// (sources) and the nodes it feeds (destinations).
//
// What a caller may rely on:
// - Links are kept in step at both ends: B is among A's destinations exactly when A is
//   among B's sources; a node is listed at most once per side. Links never own nodes (the
//   graph does); a node that dies unlinks itself from every neighbour first and clears its
//   port's graphNode when that is this node.
// - replaceSource()/replaceDestination() put the new link at the end of both lists.
// - Walks are depth-first pre-order and keep no record of visited nodes: a node reachable
//   along two paths is reported twice. Graphs parsed from the bus are acyclic and bounded
//   in the number of nodes their walks report (PVConnectionGraph checks both).
// - Link changes are announced under "sources" and "destinations".
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

class PVPort;
class PVConnectionGraph;
class PVConnectionGraphPipeline;

class PVConnectionGraphNode : public fnd::Object {
  public:
    using Ptr = std::shared_ptr<PVConnectionGraphNode>;
    using WalkBlock = std::function<void(const Ptr& node, uint64_t depth)>;
    static constexpr uint64_t kUnlimitedDepth = 2147483647;

    PVConnectionGraphNode(std::shared_ptr<PVPort> port, const std::shared_ptr<PVConnectionGraph>& owner);
    ~PVConnectionGraphNode() override;

    const std::shared_ptr<PVPort>& port() const { return port_; }
    void setPort(std::shared_ptr<PVPort> port) { port_ = std::move(port); }
    void replacePort(std::shared_ptr<PVPort> port) { setPort(std::move(port)); }
    std::shared_ptr<PVConnectionGraph> owner() const { return owner_.lock(); }
    void setOwner(const std::shared_ptr<PVConnectionGraph>& owner) { owner_ = owner; }

    std::vector<Ptr> sources() const { return strong(sources_); }
    std::vector<Ptr> destinations() const { return strong(destinations_); }
    size_t sourceCount() const { return sources_.size(); }
    size_t destinationCount() const { return destinations_.size(); }
    bool hasSource(const PVConnectionGraphNode* n) const { return indexOf(sources_, n) != npos; }
    bool hasDestination(const PVConnectionGraphNode* n) const { return indexOf(destinations_, n) != npos; }

    void addSource(PVConnectionGraphNode* node);
    void addDestination(PVConnectionGraphNode* node);
    void removeSource(PVConnectionGraphNode* node);
    void removeDestination(PVConnectionGraphNode* node);
    void removeAllSources();
    void removeAllDestinations();
    // The old node must be linked (a programming error otherwise).
    void replaceSource(PVConnectionGraphNode* old, PVConnectionGraphNode* replacement);
    void replaceDestination(PVConnectionGraphNode* old, PVConnectionGraphNode* replacement);

    void iterateDownstreamNodes(const WalkBlock& block, uint64_t maxDepth = kUnlimitedDepth) const;
    void iterateUpstreamNodes(const WalkBlock& block, uint64_t maxDepth = kUnlimitedDepth) const;
    std::vector<Ptr> sourcesRecursive(uint64_t depth = kUnlimitedDepth) const;
    std::vector<Ptr> destinationsRecursive(uint64_t depth = kUnlimitedDepth) const;
    bool containsSourcePort(const PVPort* port) const;

    const std::vector<std::shared_ptr<PVConnectionGraphPipeline>>& pipelines() const { return pipelines_; }
    // Each pipeline object once.
    void addPipeline(const std::shared_ptr<PVConnectionGraphPipeline>& pipeline);

    // Same port object.
    bool isEqual(const PVConnectionGraphNode& other) const { return port_ == other.port_; }
    // "<PVConnectionGraphNode: <port> 0x…>"
    std::string description() const;

  private:
    static constexpr size_t npos = size_t(-1);
    using Links = std::vector<PVConnectionGraphNode*>;
    static size_t indexOf(const Links& links, const PVConnectionGraphNode* n);
    static std::vector<Ptr> strong(const Links& links);
    // Link lists changed by the other end; no call back.
    void insertLink(Links& links, const char* key, PVConnectionGraphNode* n);
    void eraseLink(Links& links, const char* key, const PVConnectionGraphNode* n);
    void walk(bool downstream, const WalkBlock& block, uint64_t depth) const;

    std::shared_ptr<PVPort> port_;
    std::weak_ptr<PVConnectionGraph> owner_;
    Links sources_;
    Links destinations_;
    std::vector<std::shared_ptr<PVConnectionGraphPipeline>> pipelines_;
};
