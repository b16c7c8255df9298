#pragma once
// "PVPeerResourceManagerDidLoadResourceNotification": the peer resource manager finished
// loading an image resource of a peer. Ports observe it by name (from creation to
// destruction) to announce a new "icon" or "pipelineIcon" for their own peer.
//
// How it is posted (PVPostResourceLoaded does exactly this; the resource manager calls it):
// on the default centre, on the main thread, with the peer as the notification's object,
// and user info "resourceID" (the resource's 32-bit ID) and "peer": the peer's name as a
// value (for observers that only log) and the peer itself as an object.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/foundation/NotificationCenter.h"

class PVPortPeer;

inline constexpr const char* kPVPeerResourceManagerDidLoadResourceNotification =
    "PVPeerResourceManagerDidLoadResourceNotification";

void PVPostResourceLoaded(const std::shared_ptr<PVPortPeer>& peer, uint32_t resourceID);

// Observes the notification while it lives and hands each one (peer, resource ID) to
// `onLoad`; notifications without a peer or a resource ID are ignored. Main thread.
class PVResourceLoadObserver {
public:
    explicit PVResourceLoadObserver(std::function<void(const PVPortPeer* peer, uint32_t resourceID)> onLoad);
    ~PVResourceLoadObserver();
    PVResourceLoadObserver(const PVResourceLoadObserver&) = delete;
    PVResourceLoadObserver& operator=(const PVResourceLoadObserver&) = delete;

private:
    fnd::NotificationCenter::Token token_;
};
