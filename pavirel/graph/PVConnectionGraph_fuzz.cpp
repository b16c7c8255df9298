// libFuzzer target: arbitrary type-7 datagrams through the graph parser (and the sender
// check of its peer table), then everything a controller and its ports do with a parsed
// graph (edges, orders, copies, bridging, walks, description). The registry knows the hub with two intermediate pairs, so bridging and its
// checks are reached. Nothing may crash, assert or run without end.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "platform/foundation/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (fnd::setStderrLevel(fnd::LogLevel::Fault), true);
    (void)quiet;
    auto self = PVPeer::localStandInPeerWithName("Larkspan", std::nullopt, std::nullopt, "");
    auto registry = std::make_shared<PVRegistry>(self);
    auto hub = PVPeer::localStandInPeerWithName("Pavirel", std::nullopt, std::nullopt, "");
    registry->addPeer(hub);
    for (uint32_t i = 0; i < 4; ++i) {
        auto p = std::make_shared<PVPort>();
        p->setType(i % 2 ? PVPortTypeAudioSender : PVPortTypeAudioReceiver);
        p->setNumericIdentifier(30 + i);
        p->setIsIntermediatePort(true);
        p->setIntermediatePortIndex(uint8_t(3 + i / 2));
        hub->addPort(p);
    }
    // Whether the table names a sender (the check before a graph is obeyed).
    (void)PVConnectionGraph::namesPeer(std::span(data, size), "Pavirel", "");
    (void)PVConnectionGraph::namesPeer(std::span(data, size), "Pavirel", "hub-1");
    auto graph = PVConnectionGraph::dataRepresentation(std::span(data, size), *registry);
    if (!graph) return 0;
    auto edges = graph->edges();
    PVConnectionEdgeAdditions::topologicallyOrderedPorts(edges);
    for (const auto& p : PVConnectionEdgeAdditions::ports(edges))
        PVConnectionEdgeAdditions::hasConnectionFrom(edges, p.get(), nullptr);
    for (const auto& n : graph->nodes()) {
        n->destinationsRecursive();
        n->sourcesRecursive();
    }
    auto copy = graph->copy();
    (void)copy->isEqual(*graph);
    auto bridged = graph->graphWithoutIntermediatePorts();
    bridged->edges();
    for (const auto& n : bridged->nodes()) n->destinationsRecursive();
    (void)graph->description();
    return 0;
}
