#pragma once
// PVGraphApplier — puts the hub's connection graph in force in this app: quietens receiver
// ports whose inputs change, marks the other apps and their ports connected or not, binds
// every own port to its node, offers the Bypass trigger while a filter port is connected,
// titles each port's sources and destinations, tells the sender and filter ports about
// shared units and unmutes.
//
// What a caller may rely on:
// - Updates never overlap: a graph that arrives during an update waits, a newer waiting
//   graph replaces it, and the waiting graph is applied (without completion) once the
//   running update ends. Only the running update's completion runs; superseded graphs
//   are never acknowledged.
// - A graph equal to the one in force completes at once and touches nothing.
// - A port that takes a graph placeholder's place (replacePortAndApply) takes over its
//   upstream and downstream ports at once, and the ports around it name the new port in
//   place of the placeholder; the placeholder keeps none. The updated graph follows.
// - With no receiver port that waits, the whole update finishes within the call.
// - A node whose port has no node in the bridged graph skips only itself.
// - Every port of the graph in force holds its node as its associated node; the ports of
//   the graph before let go of theirs.
// - Each port of the graph gets its upstream and downstream ports, their apps' compound
//   icon and title; the hub's sending end of a pass-through feeding one of this app's
//   receivers shows the real origin upstream and the real destinations downstream.
// Main thread.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pavirel/controller/PVControllerServices.h"
#include "pavirel/ports/PVGraphReceiverPort.h"

class PVButtonTrigger;
class PVConnectionGraph;
class PVConnectionGraphNode;
class PVPavirelController;
namespace ui {
class Image;
}

class PVGraphApplier : public PVControllerGraph {
  public:
    static constexpr double kFadeDuration = 0.01;
    static constexpr uint32_t kBypassTriggerID = 0x70766270;  // 'pvbp'

    explicit PVGraphApplier(std::weak_ptr<PVPavirelController> controller)
        : controller_(std::move(controller)) {}
    ~PVGraphApplier() override;

    // PVControllerGraph
    bool hasGraph() const override { return graph_ != nullptr; }
    bool replacePortAndApply(const std::shared_ptr<PVPort>& port) override;
    void applyEmptyGraph() override { applyConnectionGraph(nullptr, nullptr); }
    void updateSourcesAndDestinationsRecursive() override { updateSourcesAndDestinations(graph_); }
    void updatePortConnectionStatus() override;
    bool updateInProgress() const override { return inProgress_; }
    bool inPavirelConnectionGraph() const override { return inGraph_; }
    std::vector<std::shared_ptr<PVPeer>> connectedPeers() const override;
    std::vector<std::shared_ptr<PVPort>> connectedPorts() const override {
        return {connectedPorts_.begin(), connectedPorts_.end()};
    }
    void applyConnectionGraph(const std::shared_ptr<PVConnectionGraph>& graph,
                              std::function<void()> completion) override;
    std::vector<std::shared_ptr<PVPort>> activePortsConnectedToPeer(
        const std::shared_ptr<PVPeer>& peer) const override;

    const std::shared_ptr<PVConnectionGraph>& connectionGraph() const { return graph_; }
    const std::shared_ptr<PVButtonTrigger>& filterBypassTrigger() const { return bypass_; }
    void updateSourcesAndDestinations(const std::shared_ptr<PVConnectionGraph>& graph);
    void updateAssociatedGraphNodes(const std::shared_ptr<PVConnectionGraph>& graph);
    // The hub's intermediate receiver paired with the intermediate sender of `node` (the
    // last of its index in the graph's order), or null.
    static std::shared_ptr<PVConnectionGraphNode> intermediateReceiverNodeForIntermediateSenderNode(
        const std::shared_ptr<PVConnectionGraphNode>& node, const PVConnectionGraph& graph);

    // "Synth", or "Synth (Mai 2)" when its app has several ports of the port's type.
    static std::string compoundTitleBasedOnPort(const PVPort& port);

  private:
    using Done = std::function<void()>;
    void mutePortsToBeMovedOrDeleted(const std::shared_ptr<PVConnectionGraph>& graph, Done done);
    void makeConnections(const std::shared_ptr<PVConnectionGraph>& graph, Done done);
    void completeGraphUpdate(const std::shared_ptr<PVConnectionGraph>& graph, Done done);
    void finishUpdate(const std::shared_ptr<PVConnectionGraph>& graph, Done completion);
    void unmutePorts(Done done);
    // `port` takes the placeholder `old`'s place in the recursive ends of the ports around it.
    static void handOverRecursiveEnds(const std::shared_ptr<PVPort>& old, const std::shared_ptr<PVPort>& port);
    // The node objects the own ports hold (weakly) while the graph is in force.
    std::shared_ptr<fnd::Object> nodeObjectFor(const std::shared_ptr<PVConnectionGraph>& graph,
                                               const PVPort* port);

    std::weak_ptr<PVPavirelController> controller_;
    std::shared_ptr<PVConnectionGraph> graph_, latest_, bridged_, pendingBridged_;
    bool inProgress_ = false;
    bool inGraph_ = false;
    std::set<std::shared_ptr<PVPeer>> connectedPeers_;
    std::set<std::shared_ptr<PVPort>> connectedPorts_;
    std::shared_ptr<PVButtonTrigger> bypass_;
    std::unordered_map<const PVPort*, std::shared_ptr<fnd::Object>> nodeViews_, pendingViews_;
    std::vector<std::shared_ptr<PVConnectionGraphNode>> previousGraphNodes_;
    // The compound icons drawn during the current update, by apps, icons, kinds and direction.
    mutable std::map<std::string, std::shared_ptr<const ui::Image>> iconCache_;
    // The compound icon of the apps of `ports` (null for none).
    std::shared_ptr<const ui::Image> compoundIcon(const std::vector<std::shared_ptr<PVPort>>& ports,
                                                  bool showsDestinations) const;
};
