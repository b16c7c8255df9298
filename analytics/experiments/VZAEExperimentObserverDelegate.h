#pragma once
// VZAEExperimentObserverDelegate — what a registered SDK hears from the experiments
// client. Every method is optional: its respondsTo...() says whether the observer
// implements it, and the client sends only what is implemented.

#include <memory>
#include <optional>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"

class VZAEClient;

class VZAEExperimentObserverDelegate {
  public:
    virtual ~VZAEExperimentObserverDelegate() = default;

    // A new snapshot for this SDK is pending, and the SDK activates it itself. Sent on
    // queue() when the observer names one, else on the main queue.
    virtual bool respondsToClientDidReceiveNewSnapshot() const { return false; }
    virtual void clientDidReceiveNewSnapshot(const std::shared_ptr<VZAEClient>&) {}

    // A fetch reported an error for this SDK (experiments error domain).
    virtual bool respondsToDidReceiveFetchError() const { return false; }
    virtual void clientDidReceiveFetchError(const std::shared_ptr<VZAEClient>&, const fnd::Error&) {}

    // Whether this SDK wants fetches now; an observer without it counts as yes.
    virtual bool respondsToShouldFetchExperiments() const { return false; }
    virtual bool shouldFetchExperimentsForClient(const std::shared_ptr<VZAEClient>&) { return true; }

    // The queue for new-snapshot notices.
    virtual bool respondsToQueue() const { return false; }
    virtual std::optional<dispatch::Queue> queue() const { return std::nullopt; }
};
