/*
 * Keeps a node's source and destination lists as raw pointers mirrored at both ends. Each public
 * add or remove edits this node's list and then the neighbour's opposite list, so each node
 * announces its own change once under "sources" or "destinations". Readers get shared pointers
 * through strong(). Walks recurse depth-first over those lists, counting the depth down to zero.
 */
#include "pavirel/graph/PVConnectionGraphNode.h"

#include <algorithm>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphPipeline.h"
#include "pavirel/ports/PVPort.h"
#include "pavirel/util/PVAssert.h"
#include "platform/foundation/Log.h"

PVConnectionGraphNode::PVConnectionGraphNode(std::shared_ptr<PVPort> port,
                                             const std::shared_ptr<PVConnectionGraph>& owner)
    : port_(std::move(port)), owner_(owner) {}

PVConnectionGraphNode::~PVConnectionGraphNode() {
    // The port's weak graphNode reads empty once this node is dying; clearing it announces
    // the change to the port's observers.
    if (port_ && !port_->graphNode()) port_->setGraphNode(nullptr);
    // Only the neighbours' lists are edited, because they hold raw pointers to this node; this
    // node's own lists die with it. The loops run over copies.
    for (auto* d : Links(destinations_)) d->eraseLink(d->sources_, "sources", this);
    for (auto* s : Links(sources_)) s->eraseLink(s->destinations_, "destinations", this);
}

// A linear search by pointer. npos marks absence, and hasSource, hasDestination and eraseLink all
// use this one test.
size_t PVConnectionGraphNode::indexOf(const Links& links, const PVConnectionGraphNode* n) {
    auto it = std::find(links.begin(), links.end(), n);
    return it == links.end() ? npos : size_t(it - links.begin());
}

// Locks each raw link through weak_from_this. A neighbour whose last owner is gone is skipped,
// such as one inside its destructor, so sources() can be shorter than sourceCount().
std::vector<PVConnectionGraphNode::Ptr> PVConnectionGraphNode::strong(const Links& links) {
    std::vector<Ptr> out;
    out.reserve(links.size());
    for (auto* n : links)
        if (auto p = std::static_pointer_cast<PVConnectionGraphNode>(n->weak_from_this().lock()))
            out.push_back(p);
    return out;
}

// The insertion index is the old size, which is the end: a list of 2 announces index 2 both before
// and after the push.
void PVConnectionGraphNode::insertLink(Links& links, const char* key, PVConnectionGraphNode* n) {
    willChange(fnd::KeyValueChangeKind::Insertion, {links.size()}, key);
    links.push_back(n);
    didChange(fnd::KeyValueChangeKind::Insertion, {links.size() - 1}, key);
}

// An absent node is ignored with no announcement. The index is looked up first so observers learn
// the position the node held.
void PVConnectionGraphNode::eraseLink(Links& links, const char* key, const PVConnectionGraphNode* n) {
    const size_t i = indexOf(links, n);
    if (i == npos) return;
    willChange(fnd::KeyValueChangeKind::Removal, {i}, key);
    links.erase(links.begin() + long(i));
    didChange(fnd::KeyValueChangeKind::Removal, {i}, key);
}

// The early return makes a second add of the same source announce nothing. The neighbour's side is
// checked on its own so that side never lists this node twice.
void PVConnectionGraphNode::addSource(PVConnectionGraphNode* node) {
    PVAssertCondition(node != nullptr, "source", "PVConnectionGraphNode", 1);
    if (hasSource(node)) return;
    insertLink(sources_, "sources", node);
    if (!node->hasDestination(this)) node->insertLink(node->destinations_, "destinations", this);
}

void PVConnectionGraphNode::addDestination(PVConnectionGraphNode* node) {
    PVAssertCondition(node != nullptr, "destination", "PVConnectionGraphNode", 1);
    if (hasDestination(node)) return;
    insertLink(destinations_, "destinations", node);
    if (!node->hasSource(this)) node->insertLink(node->sources_, "sources", this);
}

void PVConnectionGraphNode::removeSource(PVConnectionGraphNode* node) {
    PVAssertCondition(node != nullptr, "source", "PVConnectionGraphNode", 1);
    if (!hasSource(node)) return;
    eraseLink(sources_, "sources", node);
    node->eraseLink(node->destinations_, "destinations", this);
}

void PVConnectionGraphNode::removeDestination(PVConnectionGraphNode* node) {
    PVAssertCondition(node != nullptr, "destination", "PVConnectionGraphNode", 1);
    if (!hasDestination(node)) return;
    eraseLink(destinations_, "destinations", node);
    node->eraseLink(node->sources_, "sources", this);
}

// Iterates a copy because removeSource erases from sources_ as it goes.
void PVConnectionGraphNode::removeAllSources() {
    for (auto* s : Links(sources_)) removeSource(s);
}

void PVConnectionGraphNode::removeAllDestinations() {
    for (auto* d : Links(destinations_)) removeDestination(d);
}

// Removing and then adding puts the replacement at the end of both lists. A null replacement
// leaves only the removal, and a replacement that is already linked keeps its earlier place.
void PVConnectionGraphNode::replaceSource(PVConnectionGraphNode* old, PVConnectionGraphNode* replacement) {
    PVAssertCondition(hasSource(old), "index != NSNotFound", "PVConnectionGraphNode", 1);
    removeSource(old);
    if (replacement) addSource(replacement);
}

void PVConnectionGraphNode::replaceDestination(PVConnectionGraphNode* old,
                                               PVConnectionGraphNode* replacement) {
    PVAssertCondition(hasDestination(old), "index != NSNotFound", "PVConnectionGraphNode", 1);
    removeDestination(old);
    if (replacement) addDestination(replacement);
}

// The block is given the remaining depth. With a depth of 2, direct neighbours are reported with
// 2, their neighbours with 1, and nothing further. There is no visited set, so a node reached
// along two paths is reported and walked each time.
void PVConnectionGraphNode::walk(bool downstream, const WalkBlock& block, uint64_t depth) const {
    if (depth == 0) return;
    for (const auto& n : strong(downstream ? destinations_ : sources_)) {
        if (!downstream) PVAssertCondition(n.get() != this, "node != self", "PVConnectionGraphNode", 1);
        block(n, depth);
        n->walk(downstream, block, depth - 1);
    }
}

void PVConnectionGraphNode::iterateDownstreamNodes(const WalkBlock& block, uint64_t maxDepth) const {
    walk(true, block, maxDepth);
}

void PVConnectionGraphNode::iterateUpstreamNodes(const WalkBlock& block, uint64_t maxDepth) const {
    walk(false, block, maxDepth);
}

// Depth 1 returns the direct list without walking. Larger depths collect the walk's pre-order
// output, repeats included.
std::vector<PVConnectionGraphNode::Ptr> PVConnectionGraphNode::sourcesRecursive(uint64_t depth) const {
    if (depth == 0) return {};
    if (depth == 1) return sources();
    std::vector<Ptr> out;
    iterateUpstreamNodes([&](const Ptr& n, uint64_t) { out.push_back(n); }, depth);
    return out;
}

std::vector<PVConnectionGraphNode::Ptr> PVConnectionGraphNode::destinationsRecursive(uint64_t depth) const {
    if (depth == 0) return {};
    if (depth == 1) return destinations();
    std::vector<Ptr> out;
    iterateDownstreamNodes([&](const Ptr& n, uint64_t) { out.push_back(n); }, depth);
    return out;
}

// Compares port pointers over the raw list, so a source whose node can no longer be locked still
// counts.
bool PVConnectionGraphNode::containsSourcePort(const PVPort* port) const {
    return std::any_of(sources_.begin(), sources_.end(), [&](auto* n) { return n->port_.get() == port; });
}

// Matches by shared-pointer identity, not isEqual: two distinct pipelines with the same type and
// identifier are both kept.
void PVConnectionGraphNode::addPipeline(const std::shared_ptr<PVConnectionGraphPipeline>& pipeline) {
    if (std::find(pipelines_.begin(), pipelines_.end(), pipeline) == pipelines_.end())
        pipelines_.push_back(pipeline);
}

std::string PVConnectionGraphNode::description() const {
    return fnd::format("<%s: %s %p>", className().c_str(), port_ ? port_->description().c_str() : "(null)",
                       static_cast<const void*>(this));
}
