#pragma once
// PVReceiverPortGraphSteps — how an audio receiver port takes part when the controller
// puts a connection graph in force (PVGraphReceiverPort): each step forwards to the port's
// own operation and reports its end without the error those operations may carry (a step
// that timed out has still ended). The port's own operations keep their names and
// completions; this class only answers the controller's calls, so the two sets of
// overloads never meet in one scope.

#include <memory>
#include <utility>

#include "pavirel/controller/PVGraphApplier.h"

class PVReceiverPortGraphSteps : public PVGraphReceiverPort {
  public:
    void muteSourcesNotInGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node, Done done) final {
        graphMuteSourcesNotInGraphNode(node, std::move(done));
    }
    void muteWithFadeDuration(double seconds, Done done) final {
        graphMuteWithFadeDuration(seconds, std::move(done));
    }
    void setGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node, Done done) final {
        graphSetGraphNode(node, std::move(done));
    }
    void unmuteWithFadeDuration(double seconds, Done done) final {
        graphUnmuteWithFadeDuration(seconds, std::move(done));
    }
    void unmuteSources(Done done) final { graphUnmuteSources(std::move(done)); }

  protected:
    virtual void graphMuteSourcesNotInGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node,
                                                Done done) = 0;
    virtual void graphMuteWithFadeDuration(double seconds, Done done) = 0;
    virtual void graphSetGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node, Done done) = 0;
    virtual void graphUnmuteWithFadeDuration(double seconds, Done done) = 0;
    virtual void graphUnmuteSources(Done done) = 0;
};
