#pragma once
// PVConnectionEdge — one connection (source port → destination port) of a flattened graph;
// either end may be absent. Two edges are equal when they name the very same port objects.
//
// PVConnectionEdgeAdditions — operations on edge lists, which the audio sources use for
// their mixing order. They keep long-standing behaviour callers depend on:
// - hasConnectionFrom() follows only the first edge that leaves a port (and stops at a port
//   it has seen before, so a cyclic list answers NO instead of never returning);
// - topologicallyOrderedPorts() puts each freed port at the front of the ready list, so
//   ports freed by one port come in the reverse order of their edges; ports on a cycle are
//   left out.
// Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/ports/PVPort.h"

struct PVConnectionEdge {
    std::shared_ptr<PVPort> source;
    std::shared_ptr<PVPort> destination;

    static PVConnectionEdge edgeFrom(std::shared_ptr<PVPort> source, std::shared_ptr<PVPort> destination) {
        return {std::move(source), std::move(destination)};
    }
    // No sources: one edge (none → d) per destination; no destinations: (s → none) per
    // source; otherwise every source with every destination, sources outermost.
    static std::vector<PVConnectionEdge> edgesFrom(const std::vector<std::shared_ptr<PVPort>>& sources,
                                                   const std::vector<std::shared_ptr<PVPort>>& destinations);

    bool operator==(const PVConnectionEdge& o) const {
        return source == o.source && destination == o.destination;
    }
    // "<source> -> <destination>"
    std::string description() const;
};

using PVConnectionEdgeList = std::vector<PVConnectionEdge>;

struct PVConnectionEdgeAdditions {
    // Every end that is set, each once, in order of first appearance (source before destination).
    static std::vector<std::shared_ptr<PVPort>> ports(const PVConnectionEdgeList& edges);
    static bool hasConnectionFrom(const PVConnectionEdgeList& edges, const PVPort* from, const PVPort* to);
    // Adds the flow inside apps that are not on this device: from the lower-precedence port
    // to the higher one, unless the list already connects them the other way.
    static PVConnectionEdgeList edgesByAddingPortInternalEdges(const PVConnectionEdgeList& edges);
    static std::vector<std::shared_ptr<PVPort>> topologicallyOrderedPorts(const PVConnectionEdgeList& edges);
    // filter 2, sender 3, MIDI sender 2, MIDI filter 4, anything else 0.
    static int precedenceForPortType(PVPortType type);
    // Appends the edge when it is not already present.
    static void addUnique(PVConnectionEdgeList& edges, const PVConnectionEdge& edge);
};
