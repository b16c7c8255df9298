#pragma once
// PVPeerImageResources — what a peer (its triggers and ports) needs of the peer resource
// manager: the image another app published under a resource ID. The resource manager
// implements it; tests use a small double. Main thread.

#include <cstdint>
#include <memory>

#include "pavirel/ports/PVPortPeer.h"
#include "platform/ui/Image.h"

class PVPeer;

class PVPeerImageResources {
  public:
    virtual ~PVPeerImageResources() = default;
    // The image `peer` published under `resourceID`, or nullptr while none is held (the
    // manager may start loading it then).
    virtual ui::ImagePtr imageResourceWithID(uint32_t resourceID, const std::shared_ptr<PVPeer>& peer) = 0;
    // The same image as the PNG bytes it arrived as (ports carry their icons so), or null
    // while none is held.
    virtual PVPortImage imageDataWithID(uint32_t /*resourceID*/, const std::shared_ptr<PVPeer>& /*peer*/) {
        return nullptr;
    }
};
