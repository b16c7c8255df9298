/*
 * Applies the hub's connection graphs to this app's ports, one at a time, in four chained stages.
 * First, receivers that leave the graph are muted with a fade. Next, every own port gets its graph
 * node while connected peers and ports are recomputed. Then the graph is committed along with its
 * Bypass trigger. Last, associated nodes, connection flags and recursive sources and destinations
 * with icons and titles are refreshed, and receivers are unmuted. A graph arriving mid-application
 * waits in latest_ and runs after finishUpdate; each stage reaches the controller through a weak
 * pointer and moves on at once if it is gone.
 */
#include "pavirel/controller/PVGraphApplier.h"

#include <algorithm>

#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/PVPortLists.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/ports/PVPublishedAudioPort.h"
#include "pavirel/ports/PVSenderPortServices.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVBuiltInImages.h"
#include "pavirel/util/PVThumbnailGenerator.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

namespace {

using NodePtr = std::shared_ptr<PVConnectionGraphNode>;
using Ports = std::vector<std::shared_ptr<PVPort>>;

// A node as the sender and filter ports read it: its graph keeps the node alive while it is in force.
class NodeView : public PVGraphNodeView {
  public:
    // node_ is the port's node in the full graph; bridged_ is the same port's node in the graph
    // without intermediate ports, or null.
    NodeView(NodePtr node, NodePtr bridged) : node_(std::move(node)), bridged_(std::move(bridged)) {}
    Ports destinationPorts() const override { return ports(node_->destinations()); }
    Ports downstreamPorts() const override { return ports(node_->destinationsRecursive()); }
    Ports downstreamPortsWithoutIntermediatePorts() const override {
        // Without a bridged node no downstream ports are reported.
        return bridged_ ? ports(bridged_->destinationsRecursive()) : Ports{};
    }
    Ports sourcePorts() const override { return ports(node_->sources()); }
    Ports upstreamPorts() const override { return ports(node_->sourcesRecursive()); }
    std::vector<std::shared_ptr<PVConnectionGraphPipeline>> pipelines() const override { return node_->pipelines(); }

  private:
    static Ports ports(const std::vector<NodePtr>& nodes) {
        Ports out;
        for (const auto& n : nodes) out.push_back(n->port());
        return out;
    }
    NodePtr node_, bridged_;
};

// Lists the upstream port types kept in a port's sources when the hub is generation 3 or later;
// any type not listed keeps none. Example: an audio receiver keeps audio senders and filters.
std::vector<int32_t> keptSourceTypes(int32_t type) {
    switch (type) {
        case PVPortTypeAudioReceiver:
            return {PVPortTypeAudioSender, PVPortTypeAudioFilter};
        case PVPortTypeAudioFilter:
            return {PVPortTypeAudioSender};
        case PVPortTypeMIDIFilter:
        case PVPortTypeMIDIReceiver:
            return {PVPortTypeMIDISender, PVPortTypeMIDIFilter};
        default:
            return {};
    }
}

// Lists the downstream types kept in a port's destinations for every generation; types not listed,
// such as receivers, keep none.
std::vector<int32_t> keptDestinationTypes(int32_t type) {
    switch (type) {
        case PVPortTypeAudioFilter:
            return {PVPortTypeAudioReceiver};
        case PVPortTypeAudioSender:
            return {PVPortTypeAudioFilter, PVPortTypeAudioReceiver};
        case PVPortTypeMIDISender:
        case PVPortTypeMIDIFilter:
            return {PVPortTypeMIDIFilter, PVPortTypeMIDIReceiver};
        default:
            return {};
    }
}

// Drops nodes without a port; the stable sort orders by PVPortTypeSortOrder and keeps graph order
// among equal types.
std::vector<NodePtr> sortedByType(std::vector<NodePtr> nodes) {
    std::erase_if(nodes, [](const NodePtr& n) { return !n->port(); });
    std::stable_sort(nodes.begin(), nodes.end(), [](const NodePtr& a, const NodePtr& b) {
        return PVPortTypeSortOrder(a->port()->type()) < PVPortTypeSortOrder(b->port()->type());
    });
    return nodes;
}

// Keeps nodes whose port type is listed. When MIDI receivers are listed, any port that can receive
// MIDI is kept as well. An empty list keeps nothing, and sorting works as in sortedByType.
std::vector<NodePtr> keepAndSort(std::vector<NodePtr> nodes, const std::vector<int32_t>& types) {
    const bool midiReceivers = std::find(types.begin(), types.end(), PVPortTypeMIDIReceiver) != types.end();
    std::erase_if(nodes, [&](const NodePtr& n) {
        const auto& p = n->port();
        if (!p) return true;
        if (std::find(types.begin(), types.end(), p->type()) != types.end()) return false;
        return !(midiReceivers && p->canReceiveMIDI());
    });
    std::stable_sort(nodes.begin(), nodes.end(), [](const NodePtr& a, const NodePtr& b) {
        return PVPortTypeSortOrder(a->port()->type()) < PVPortTypeSortOrder(b->port()->type());
    });
    return nodes;
}

// Compares by identity, through the port's peer pointer against the peer upcast to PVPortPeer.
bool hasPeer(const std::vector<NodePtr>& nodes, const PVPeer* peer) {
    for (const auto& n : nodes)
        if (n->port() && n->port()->peer().get() == static_cast<const PVPortPeer*>(peer)) return true;
    return false;
}

}  // namespace

PVGraphApplier::~PVGraphApplier() = default;

// Uses the display name, falling back to the name, and appends the simplified title only when the
// peer has more than one port of this type. Example: peer "Synth" with two ports of this type and
// simplified title "Main" gives "Synth (Main)". A port whose peer isn't a PVPeer gives an empty
// title.
std::string PVGraphApplier::compoundTitleBasedOnPort(const PVPort& port) {
    auto peer = std::dynamic_pointer_cast<PVPeer>(port.peer());
    if (!peer) return "";
    std::string title = peer->displayName().empty() ? peer->name() : peer->displayName();
    const std::string simplified = port.simplifiedTitle();
    if (peer->portsOfType(port.type()).size() > 1 && !simplified.empty()) title += " (" + simplified + ")";
    return title;
}

// The order follows the set's pointer ordering, not the graph's.
std::vector<std::shared_ptr<PVPeer>> PVGraphApplier::connectedPeers() const {
    return {connectedPeers_.begin(), connectedPeers_.end()};
}

// Works on a copy so graph_ is unchanged until the copy is applied. replacePort yields the port
// that was replaced, or null when none matched; the copy is applied without a completion.
bool PVGraphApplier::replacePortAndApply(const std::shared_ptr<PVPort>& port) {
    if (!graph_) return false;
    auto copy = graph_->copy();
    auto old = copy->replacePort(port);
    if (!old) return false;
    handOverRecursiveEnds(old, port);
    applyConnectionGraph(copy, nullptr);
    return true;
}

void PVGraphApplier::handOverRecursiveEnds(const std::shared_ptr<PVPort>& old, const std::shared_ptr<PVPort>& port) {
    // The ports upstream and downstream name the new port where they named the placeholder
    // (its first entry), so the panel shows it before the graph's update has run.
    auto replaceIn = [&](Ports ends) {
        auto at = std::find(ends.begin(), ends.end(), old);
        if (at != ends.end()) *at = port;
        return ends;
    };
    // Both lists are read from the old port before it is emptied, so the new port and the
    // neighbours receive the full lists.
    const Ports sources = old->sourcesRecursive();
    port->setSourcesRecursive(sources);
    for (const auto& s : sources)
        if (s && s != old) s->setDestinationsRecursive(replaceIn(s->destinationsRecursive()));
    old->setSourcesRecursive({});
    const Ports destinations = old->destinationsRecursive();
    port->setDestinationsRecursive(destinations);
    for (const auto& d : destinations)
        if (d && d != old) d->setSourcesRecursive(replaceIn(d->sourcesRecursive()));
    old->setDestinationsRecursive({});
}

// A graph equal to the one in force changes nothing and completes at once. Otherwise the
// completion is carried through every stage and runs from unmutePorts.
void PVGraphApplier::applyConnectionGraph(const std::shared_ptr<PVConnectionGraph>& given,
                                          std::function<void()> completion) {
    auto graph = given ? given : PVConnectionGraph::make();
    if (graph_ && graph->isEqual(*graph_)) {
        if (completion) completion();
        return;
    }
    if (inProgress_) {
        latest_ = graph;  // replaces any graph that waited; its completion is dropped
        return;
    }
    // inProgress_ stays set until finishUpdate, so graphs arriving during the stages queue instead
    // of interleaving.
    latest_.reset();
    inProgress_ = true;
    mutePortsToBeMovedOrDeleted(graph, [this, graph, completion] {
        makeConnections(graph, [this, graph, completion] {
            completeGraphUpdate(graph, [this, graph, completion] { finishUpdate(graph, completion); });
        });
    });
}

// done runs once, after every audio receiver has counted down; with three receivers, on the third.
// Ports that aren't graph receivers count at once. A receiver first mutes sources missing from its
// new node, and if it had a node and gets none it is also muted with kFadeDuration before
// counting.
void PVGraphApplier::mutePortsToBeMovedOrDeleted(const std::shared_ptr<PVConnectionGraph>& graph, Done done) {
    auto c = controller_.lock();
    if (!c) return done();
    const Ports receivers = c->portLists().list(PVPortTypeAudioReceiver);
    if (receivers.empty()) return done();
    auto remaining = std::make_shared<size_t>(receivers.size());
    auto countDown = [remaining, done] {
        if (--*remaining == 0) done();
    };
    for (const auto& port : receivers) {
        auto node = graph->nodeForPort(port.get());
        auto* receiver = dynamic_cast<PVGraphReceiverPort*>(port.get());
        if (!receiver) {
            countDown();
            continue;
        }
        receiver->muteSourcesNotInGraphNode(node, [port, receiver, node, countDown] {
            if (!node && port->graphNode())
                receiver->muteWithFadeDuration(kFadeDuration, countDown);
            else
                countDown();
        });
    }
}

// Returns null for a port not in the graph. Otherwise it gives one NodeView per port for this
// update, reused on repeat calls and held in pendingViews_ until completeGraphUpdate commits it.
std::shared_ptr<fnd::Object> PVGraphApplier::nodeObjectFor(const std::shared_ptr<PVConnectionGraph>& graph,
                                                           const PVPort* port) {
    auto node = graph->nodeForPort(port);
    if (!node) return nullptr;
    auto& view = pendingViews_[port];
    if (!view)
        view =
            std::make_shared<NodeView>(node, pendingBridged_ ? pendingBridged_->nodeForPort(port) : nullptr);
    return view;
}

// Peers and ports exclude this app's own peer, and the sets compare by pointer. Only a change
// touches connection flags: joining ports are marked connected, and leaving ports lose node,
// connection, solo and mute state. Peers are updated the same way, and observers get willChange
// and didChange around the swap.
void PVGraphApplier::makeConnections(const std::shared_ptr<PVConnectionGraph>& graph, Done done) {
    auto c = controller_.lock();
    if (!c) return done();
    auto self = c->selfPeer();
    pendingViews_.clear();
    pendingBridged_ = graph->graphWithoutIntermediatePorts();
    std::set<std::shared_ptr<PVPeer>> peers;
    for (const auto& p : graph->peers())
        if (p != self) peers.insert(p);
    std::set<std::shared_ptr<PVPort>> ports;
    for (const auto& p : graph->ports())
        if (p->peer() != std::static_pointer_cast<PVPortPeer>(self)) ports.insert(p);
    if (peers != connectedPeers_ || ports != connectedPorts_) {
        for (const auto& p : ports)
            if (!p->connected()) p->setConnected(true);
        for (const auto& p : connectedPorts_) {
            if (ports.count(p)) continue;
            p->setGraphNode(nullptr);
            if (p->connected()) p->setConnected(false);
            p->setMixerSolo(0.0);
            p->setMixerMutedByMuteButton(false);
            p->setMixerMutedBySoloButton(false);
        }
        for (const auto& p : peers) p->setConnected(true);
        for (const auto& p : connectedPeers_)
            if (!peers.count(p)) p->setConnected(false);
        c->willChange("connectedPeers");
        c->willChange("connectedPorts");
        connectedPeers_ = std::move(peers);
        connectedPorts_ = std::move(ports);
        c->didChange("connectedPorts");
        c->didChange("connectedPeers");
    }
    // Every connected foreign port gets its node in this graph, even when the sets did not change.
    for (const auto& p : connectedPorts_) p->setGraphNode(graph->nodeForPort(p.get()));
    const auto& gp = graph->peers();
    // Logs only on a transition into or out of the graph.
    if (std::find(gp.begin(), gp.end(), self) != gp.end()) {
        if (!inGraph_) PVLog(1, "Connected to Pavirel");
        inGraph_ = true;
    } else {
        if (inGraph_) PVLog(1, "Disconnected from Pavirel");
        inGraph_ = false;
    }
    const PVPortLists& lists = c->portLists();
    const Ports receivers = lists.list(PVPortTypeAudioReceiver);
    // remaining counts receivers still to finish; finished records that done already ran, so the
    // final check cannot call it a second time.
    auto remaining = std::make_shared<size_t>(receivers.size());
    auto finished = std::make_shared<bool>(false);
    for (const auto& port : receivers) {
        auto countDown = [remaining, finished, done] {
            if (--*remaining == 0) {
                *finished = true;
                done();
            }
        };
        // Graph receivers take their node asynchronously and count down when done; other receivers
        // get a NodeView and count at once.
        if (auto* receiver = dynamic_cast<PVGraphReceiverPort*>(port.get())) {
            receiver->setGraphNode(graph->nodeForPort(port.get()), countDown);
        } else {
            port->setGraphNode(nodeObjectFor(graph, port.get()));
            countDown();
        }
    }
    for (PVPortType type :
         {PVPortTypeAudioSender, PVPortTypeMIDISender, PVPortTypeMIDIFilter, PVPortTypeMIDIReceiver})
        for (const auto& port : Ports(lists.list(type))) port->setGraphNode(nodeObjectFor(graph, port.get()));
    // Filter ports take their nodes before the stage ends, also when it ends at once (no
    // receiver waited for): completing the graph asks whether a filter is connected, and
    // an app whose filter this graph connects must get its Bypass trigger now, not with
    // some later graph.
    for (const auto& port : Ports(lists.list(PVPortTypeAudioFilter)))
        port->setGraphNode(nodeObjectFor(graph, port.get()));
    // Covers the case with no receivers, where no count-down ran. If every receiver counted down
    // synchronously, finished is already set.
    if (*remaining == 0 && !*finished) done();
}

// filterConnected reads the connected flags set by makeConnections, so this stage must follow it.
void PVGraphApplier::completeGraphUpdate(const std::shared_ptr<PVConnectionGraph>& graph, Done done) {
    auto c = controller_.lock();
    if (!c) return done();
    bool filterConnected = false;
    for (const auto& p : c->portLists().list(PVPortTypeAudioFilter))
        filterConnected = filterConnected || p->connected();
    // Observers of connectionGraph see graph_ and the node views switch together.
    c->willChange("connectionGraph");
    graph_ = graph;
    nodeViews_ = std::move(pendingViews_);  // the views the ports now hold
    pendingViews_.clear();
    bridged_ = std::move(pendingBridged_);  // keeps the bridged nodes of the views alive
    c->didChange("connectionGraph");
    // The Bypass trigger is built once and kept. It is added when a filter is connected and it
    // isn't already among the triggers, and removed when no filter is connected.
    if (filterConnected) {
        if (!bypass_) {
            // An empty localized string falls back to "Bypass".
            const std::string title = fnd::Bundle::main().localizedString("Bypass", "");
            std::weak_ptr<PVPavirelController> weak = controller_;
            bypass_ = PVButtonTrigger::buttonTriggerWithTitle(
                title.empty() ? "Bypass" : title, PVBuiltInImageNamed("Bypass-On.png"),
                [weak](PVTrigger&, const Ports&) {
                    auto c = weak.lock();
                    if (!c) return;
                    const Ports& filters = c->portLists().list(PVPortTypeAudioFilter);
                    if (filters.empty()) return;
                    // Toggles against the last filter's state and applies the result to all
                    // filters, so filters in mixed states end up alike.
                    const bool bypass = !filters.back()->isBypassed();
                    for (const auto& f : filters) f->setIsBypassed(bypass);
                });
            bypass_->setIcon(PVBuiltInImageNamed("Bypass-Off.png"), PVTriggerStateSelected);
            bypass_->setNumericIdentifier(kBypassTriggerID);
        }
        const auto& triggers = c->triggers();
        if (std::find(triggers.begin(), triggers.end(), bypass_) == triggers.end()) c->addTrigger(bypass_);
    } else if (bypass_) {
        c->removeTrigger(bypass_);
    }
    done();
}

// inProgress_ is cleared first so the waiting graph applied at the end starts rather than queuing
// again. Refreshes run in order: associated nodes, connection flags, then sources and
// destinations, before the controller reacts. Unmuting starts before the waiting graph, which runs
// without a completion.
void PVGraphApplier::finishUpdate(const std::shared_ptr<PVConnectionGraph>& graph, Done completion) {
    inProgress_ = false;
    updateAssociatedGraphNodes(graph);
    updatePortConnectionStatus();
    updateSourcesAndDestinations(graph);
    if (auto c = controller_.lock()) c->respondToPortConnectionChange();
    unmutePorts(std::move(completion));
    if (latest_) {
        auto waiting = std::move(latest_);
        latest_.reset();
        applyConnectionGraph(waiting, nullptr);
    }
}

// done runs after every receiver finishes. Receivers without a graph node, and ports that aren't
// graph receivers, count at once; the rest unmute with a fade and then unmute their sources. With
// no controller or no receivers done runs at once, and a null done is skipped.
void PVGraphApplier::unmutePorts(Done done) {
    auto c = controller_.lock();
    const Ports receivers = c ? c->portLists().list(PVPortTypeAudioReceiver) : Ports{};
    if (receivers.empty()) {
        if (done) done();
        return;
    }
    auto remaining = std::make_shared<size_t>(receivers.size());
    auto countDown = [remaining, done] {
        if (--*remaining == 0 && done) done();
    };
    for (const auto& port : receivers) {
        auto* receiver = dynamic_cast<PVGraphReceiverPort*>(port.get());
        if (!receiver || !port->graphNode()) {
            countDown();
            continue;
        }
        receiver->unmuteWithFadeDuration(kFadeDuration,
                                         [receiver, countDown] { receiver->unmuteSources(countDown); });
    }
}

// receiverActive means some audio receiver is connected; senderActive means some sender, filter or
// MIDI port is connected. Each published audio sender or filter receives both flags, plus whether
// another audio sender on the same audio unit has destinations.
void PVGraphApplier::updatePortConnectionStatus() {
    auto c = controller_.lock();
    if (!c) return;
    const PVPortLists& lists = c->portLists();
    bool receiverActive = false, senderActive = false;
    for (const auto& p : lists.list(PVPortTypeAudioReceiver))
        receiverActive = receiverActive || p->connected();
    for (PVPortType t : {PVPortTypeAudioSender, PVPortTypeAudioFilter, PVPortTypeMIDISender,
                         PVPortTypeMIDIFilter, PVPortTypeMIDIReceiver})
        for (const auto& p : lists.list(t)) senderActive = senderActive || p->connected();
    for (PVPortType t : {PVPortTypeAudioSender, PVPortTypeAudioFilter})
        for (const auto& p : lists.list(t)) {
            auto port = std::dynamic_pointer_cast<PVPublishedAudioPort>(p);
            if (!port) continue;
            bool sharing = false;
            if (auto unit = port->audioUnit())
                for (const auto& other : lists.list(PVPortTypeAudioSender)) {
                    auto o = std::dynamic_pointer_cast<PVAudioSenderPort>(other);
                    if (o && o != port && o->audioUnit() == unit && !o->destinations().empty()) sharing = true;
                }
            port->setSharingAudioUnitWithConnectedPort(sharing);
            port->setAppHasActiveReceiverPort(receiverActive);
            port->setAppHasActiveSenderOrFilterPort(senderActive);
        }
}

// Clears the associated node on the previous graph's ports first, so ports that left the graph end
// with null. The new nodes are remembered for the next call, and a null graph only clears.
void PVGraphApplier::updateAssociatedGraphNodes(const std::shared_ptr<PVConnectionGraph>& graph) {
    for (const auto& node : previousGraphNodes_)
        if (const auto& port = node->port()) port->setAssociatedGraphNode(nullptr);
    previousGraphNodes_.clear();
    if (!graph) return;
    for (const auto& node : graph->nodes())
        if (const auto& port = node->port()) port->setAssociatedGraphNode(node);
    previousGraphNodes_ = graph->nodes();
}

// Pairs a hub pass-through's sending end with its receiving end by intermediate index; when
// several match, the last in node order wins. Returns null when the node isn't intermediate or
// nothing matches.
std::shared_ptr<PVConnectionGraphNode> PVGraphApplier::intermediateReceiverNodeForIntermediateSenderNode(
    const std::shared_ptr<PVConnectionGraphNode>& node, const PVConnectionGraph& graph) {
    if (!node || !node->port() || !node->port()->isIntermediatePort()) return nullptr;
    std::shared_ptr<PVConnectionGraphNode> found;
    for (const auto& n : graph.nodes()) {
        const auto& p = n->port();
        if (p && p->isIntermediatePort() && p->type() == PVPortTypeAudioReceiver &&
            p->intermediatePortIndex() == node->port()->intermediatePortIndex())
            found = n;
    }
    return found;
}

// apps holds one entry per distinct PVPeer, in first-seen order, with its icon; kinds holds one
// entry per port, duplicates included. Returns null when no port has a PVPeer.
std::shared_ptr<const ui::Image> PVGraphApplier::compoundIcon(const Ports& ports,
                                                              bool showsDestinations) const {
    auto c = controller_.lock();
    std::vector<PVThumbnailApp> apps;
    std::vector<PVThumbnailPort> kinds;
    for (const auto& port : ports) {
        kinds.push_back({port->type(), port->canReceiveMIDI()});
        auto peer = std::dynamic_pointer_cast<PVPeer>(port->peer());
        if (!peer ||
            std::any_of(apps.begin(), apps.end(), [&](const auto& a) { return a.identity == peer.get(); }))
            continue;
        apps.push_back({peer.get(), c ? c->resources().appIconOfPeer(peer) : nullptr});
    }
    if (apps.empty()) return nullptr;
    // Many ports of a graph share their upstream or downstream apps: each picture is drawn
    // once per update.
    std::string key(1, showsDestinations ? 'd' : 's');
    // The key covers direction, each app's identity and icon pointer, and each port's type and
    // MIDI flag, so a changed icon is drawn again.
    for (const auto& a : apps)
        key += fnd::format("%p:%p;", a.identity, static_cast<const void*>(a.icon.get()));
    for (const auto& k : kinds) key += fnd::format("%d%c", int(k.type), k.canReceiveMIDIViaIAA ? 'm' : '-');
    // Cached pictures last until the next updateSourcesAndDestinations clears the cache.
    auto& icon = iconCache_[key];
    if (!icon)
        icon = PVThumbnailGenerator::thumbnailForPeers(apps, kinds, 1, ui::Color::white(0.3, 0.8), false,
                                                       false, showsDestinations);
    return icon;
}

// Each node's lists come from the bridged graph, except for intermediate ports, which use their
// own node. Generation 2 adds the port's own node to its sources. Generation 3 or later filters
// sources by keptSourceTypes, and otherwise all are kept and sorted; destinations are always
// filtered.
void PVGraphApplier::updateSourcesAndDestinations(const std::shared_ptr<PVConnectionGraph>& graph) {
    iconCache_.clear();
    if (!graph) return;
    auto c = controller_.lock();
    const bool generation2 = c && c->pavirel2Connected(), generation3 = c && c->pavirel3AndHigherConnected();
    auto bridged = graph->graphWithoutIntermediatePorts();
    auto portsOf = [](const std::vector<NodePtr>& nodes) {
        Ports out;
        for (const auto& n : nodes) out.push_back(n->port());
        return out;
    };
    for (const auto& node : graph->nodes()) {
        const auto& port = node->port();
        if (!port) continue;
        auto d = port->isIntermediatePort() ? node : (bridged ? bridged->nodeForPort(port.get()) : nullptr);
        if (!d) continue;  // this node alone is skipped; the others still update
        auto sourceNodes = d->sourcesRecursive();
        if (generation2) sourceNodes.push_back(d);
        const Ports sources =
            portsOf(generation3 ? keepAndSort(std::move(sourceNodes), keptSourceTypes(port->type()))
                                : sortedByType(std::move(sourceNodes)));
        const Ports destinations =
            portsOf(keepAndSort(d->destinationsRecursive(), keptDestinationTypes(port->type())));
        port->setSourcesRecursive(sources);
        port->setSourcesIcon(compoundIcon(sources, false));
        // The sources title names the first source and the destinations title names the last
        // destination.
        port->setSourcesTitle(sources.empty() ? "" : compoundTitleBasedOnPort(*sources.front()));
        port->setDestinationsRecursive(destinations);
        port->setDestinationsIcon(compoundIcon(destinations, true));
        port->setDestinationsTitle(destinations.empty() ? ""
                                                        : compoundTitleBasedOnPort(*destinations.back()));
        // An intermediate port with an empty side shows the hub's icon and "Pavirel" with a
        // one-based index; index 0 gives "Pavirel 1".
        if (port->isIntermediatePort()) {
            const std::string hubTitle = "Pavirel " + std::to_string(port->intermediatePortIndex() + 1);
            auto hubIcon = c ? c->resources().appIconOfPeer(c->controllerPeer()) : nullptr;
            if (sources.empty()) {
                port->setSourcesIcon(hubIcon);
                port->setSourcesTitle(hubTitle);
            }
            if (destinations.empty()) {
                port->setDestinationsIcon(hubIcon);
                port->setDestinationsTitle(hubTitle);
            }
        }
    }
    // The hub's pass-throughs feeding this app's receivers: their sending end shows the real
    // origin upstream and the real destinations downstream.
    if (!c) return;
    // Sources are copied from the receiving end and destinations from its first origin. When it
    // has no origin, destinations keep what the loop above set.
    for (const auto& receiver : c->audioReceiverPorts()) {
        auto node = graph->nodeForPort(receiver.get());
        if (!node) continue;
        for (const auto& s : node->sources()) {
            auto r = intermediateReceiverNodeForIntermediateSenderNode(s, *graph);
            if (!r || !r->port() || !s->port()) continue;
            const auto& from = r->port();
            const auto& to = s->port();
            to->setSourcesRecursive(from->sourcesRecursive());
            to->setSourcesIcon(from->sourcesIcon());
            to->setSourcesTitle(from->sourcesTitle());
            const Ports origins = from->sourcesRecursive();
            if (origins.empty()) continue;
            to->setDestinationsRecursive(origins.front()->destinationsRecursive());
            to->setDestinationsIcon(origins.front()->destinationsIcon());
            to->setDestinationsTitle(origins.front()->destinationsTitle());
        }
    }
}

// Receivers are active when the peer is among their direct sources, senders when it is among their
// direct destinations, and other types either way. The result is empty without a controller, a
// graph or a peer.
std::vector<std::shared_ptr<PVPort>> PVGraphApplier::activePortsConnectedToPeer(
    const std::shared_ptr<PVPeer>& peer) const {
    Ports out;
    auto c = controller_.lock();
    if (!c || !graph_ || !peer) return out;
    for (const auto& port : c->allPorts()) {
        auto node = graph_->nodeForPort(port.get());
        if (!node) continue;
        const bool fromSources = hasPeer(node->sources(), peer.get());
        const bool toDestinations = hasPeer(node->destinations(), peer.get());
        bool active = false;
        switch (port->type()) {
            case PVPortTypeAudioReceiver:
                active = fromSources;
                break;
            case PVPortTypeAudioSender:
            case PVPortTypeMIDISender:
                active = toDestinations;
                break;
            default:
                active = fromSources || toDestinations;
                break;
        }
        if (active) out.push_back(port);
    }
    return out;
}
