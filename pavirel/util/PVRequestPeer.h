#pragma once
// PVRequestPeer — what the request/response layer needs of a peer: a name for its error
// texts and a way to send it one message dictionary. The peer model implements it; tests
// use doubles.

#include <memory>
#include <string>

#include "platform/foundation/Value.h"

class PVRequestPeer {
  public:
    virtual ~PVRequestPeer() = default;
    virtual std::string name() const = 0;
    // Sends `dictionary` as one message from `sender` (null: no sender). NO when it was not sent.
    virtual bool sendMessageDictionary(const fnd::Dictionary& dictionary,
                                       const std::shared_ptr<PVRequestPeer>& sender, bool isPublic) = 0;
};

// The controller's side of the layer: the peer named as sender of every outgoing dictionary.
class PVRequestResponseController {
  public:
    virtual ~PVRequestResponseController() = default;
    virtual std::shared_ptr<PVRequestPeer> selfPeer() const = 0;
};
