#pragma once
// What the audio sender port needs of objects other parts of the bus own: the controller's
// two services, a peer to send level messages to, and the view of its connection-graph
// node. The controller, the peer model and the graph implement these; tests use doubles.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

class PVConnectionGraphPipeline;
class PVPort;

class PVSenderPortController {
public:
    virtual ~PVSenderPortController() = default;
    // YES only when the SDK runs inside the hub app itself.
    virtual bool isPavirel() const = 0;
    // Records the launch URL of the inter-app host (nullopt: none).
    virtual void setHostIAALaunchURL(const std::optional<std::string>& url) = 0;
};

// A subscriber of level meters. sendMessage sends one bus message to the peer (returns the
// datagram status; 0 = sent, and 0 without sending for a peer not on the bus). Called on
// the metering thread.
class PVMeteringPeer {
public:
    virtual ~PVMeteringPeer() = default;
    virtual int32_t sendMessage(const uint8_t* bytes, size_t length) = 0;
};

// A port's node in the connection graph, as the sender and filter ports read it.
class PVGraphNodeView : public fnd::Object {
public:
    // The ports of the node's destination nodes.
    virtual std::vector<std::shared_ptr<PVPort>> destinationPorts() const = 0;
    // Every port downstream of the node.
    virtual std::vector<std::shared_ptr<PVPort>> downstreamPorts() const = 0;
    // Every port downstream of this port's node in the graph with intermediate ports
    // bridged out.
    virtual std::vector<std::shared_ptr<PVPort>> downstreamPortsWithoutIntermediatePorts() const = 0;
    // The ports of the node's source nodes, and every port upstream of the node (what a
    // filter port reads; a view of a node nothing feeds has none).
    virtual std::vector<std::shared_ptr<PVPort>> sourcePorts() const { return {}; }
    virtual std::vector<std::shared_ptr<PVPort>> upstreamPorts() const { return {}; }
    // The pipelines of the node (what PVPort::pipelines answers through the view).
    virtual std::vector<std::shared_ptr<PVConnectionGraphPipeline>> pipelines() const { return {}; }
};
