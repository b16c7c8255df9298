#pragma once
// audio::InterAppNodeServer — makes published output units reachable as inter-app nodes
// from other processes. For every published node it listens on a local socket named
// after the node's description in interapp::directory(); a host process
// (audio::InterAppHost::connectRemote) connects there, and the server's thread for that
// node then acts as the host's render thread inside this process: it reports the
// connection to the unit (its IsInterAppConnected listeners run on that thread), renders
// the unit for every cycle the host asks for (render notifications included), hands the
// unit the host's element-1 input and answers its transport-state calls with what the host
// scripted for that cycle. While a host is connected, the unit's own device plays silence
// instead of rendering, so the unit's audio has one render thread only.
//
// One host at a time per node: a second one is answered tooManyInstances at once. A caller may rely on: after unpublish() returns, the
// server no longer renders the unit (it may still be finishing a cycle when the call
// comes from that cycle's own thread).

#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/Types.h"

namespace audio {

class OutputUnit;

class InterAppNodeServer {
  public:
    static InterAppNodeServer& shared();

    // No effect when there is no inter-app directory, or for a node already published.
    void publish(const std::shared_ptr<OutputUnit>& unit, const ComponentDescription& node);
    // Ends every node of `unit` (a connected host sees its connection close).
    void unpublish(const OutputUnit* unit);

    struct Publication;

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Publication>> publications_;
};

}  // namespace audio
