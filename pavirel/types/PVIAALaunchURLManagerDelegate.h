#pragma once
// PVIAALaunchURLManagerDelegate — what an object interested in a peer's inter-app launch
// URL hears from the launch-URL manager: before and after the URL changes.

#include <memory>

class PVPeer;

class PVIAALaunchURLManagerDelegate {
  public:
    virtual ~PVIAALaunchURLManagerDelegate() = default;
    virtual void iaaLaunchURLForPeerWillChange(const std::shared_ptr<PVPeer>& peer) = 0;
    virtual void iaaLaunchURLForPeerDidChange(const std::shared_ptr<PVPeer>& peer) = 0;
};
