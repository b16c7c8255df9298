#pragma once
// BusHubInput — the hub's audio input: its receiver port follows the graphs the hub sends
// (the connected apps' first audio senders feed it) and hosts what they connect through the
// SDK: the source manager and its loader find a sender's node among the nodes other
// processes publish. A BusHubReceiver pulls the port at the pace of a device.
//
// Events: "receiver" (connected, interAppAudio) whenever "connected" changes, "hosted"
// (state connected/disconnected, port) for the hosted units of its sources,
// "receiver-graph" once a graph is applied, and "receiver-state" on report().
// Main thread; made with std::make_shared (its callbacks hold it weakly).

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/KeyValueObservation.h"
#include "platform/foundation/NotificationCenter.h"

class BusHubReceiver;
class PVAudioReceiverPort;
class PVConnectionGraph;
class PVConnectionGraphNode;
class PVPort;

class BusHubInput : public std::enable_shared_from_this<BusHubInput> {
  public:
    explicit BusHubInput(std::shared_ptr<PVAudioReceiverPort> port);
    ~BusHubInput();

    // Starts hosting and the render thread. `hostURL` is the hub's launch URL, under which
    // the hosted units know their host.
    void start(const std::string& hostURL);
    // Ends the render thread and leaves the graph.
    void stop();

    // These senders feed the port from now on (none: it leaves the graph).
    void follow(const std::vector<std::shared_ptr<PVPort>>& senders);
    // The "receiver-state" event: the port's state and the render thread's block timing.
    void report() const;

    BusHubReceiver& receiver() const { return *receiver_; }

  private:
    void reportChange();

    std::shared_ptr<PVAudioReceiverPort> port_;
    std::unique_ptr<BusHubReceiver> receiver_;
    std::shared_ptr<PVConnectionGraph> graph_;
    std::vector<std::shared_ptr<PVConnectionGraphNode>> nodes_;  // the port holds its node weakly
    std::vector<std::shared_ptr<PVPort>> senders_;             // what feeds it now
    fnd::ObservationToken observation_;
    std::vector<fnd::NotificationCenter::Token> tokens_;
    bool connected_ = false;
};
