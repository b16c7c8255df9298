#pragma once
// PVGraphReceiverPort — what an audio receiver port does while the controller puts a
// connection graph in force. Each step reports its end on the main thread (at once when
// there is nothing to wait for). Receiver ports that do not implement it take their node
// at once.

#include <functional>
#include <memory>

class PVConnectionGraphNode;

class PVGraphReceiverPort {
  public:
    using Done = std::function<void()>;
    virtual ~PVGraphReceiverPort() = default;
    virtual void muteSourcesNotInGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node, Done done) = 0;
    virtual void muteWithFadeDuration(double seconds, Done done) = 0;
    virtual void setGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node, Done done) = 0;
    virtual void unmuteWithFadeDuration(double seconds, Done done) = 0;
    virtual void unmuteSources(Done done) = 0;
};
