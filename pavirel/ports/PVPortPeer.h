#pragma once
// PVPortPeer — what a port needs of the app that owns it. The peer model implements it;
// tests use a small double. Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"

class PVPort;

// An image a port shows (PNG bytes), shared and never changed once made.
using PVPortImage = std::shared_ptr<const std::vector<uint8_t>>;

class PVPortPeer : public fnd::Object {
public:
    virtual std::string name() const = 0;
    // A virtual peer publishes ports on behalf of another app.
    virtual bool isVirtualPeer() const { return false; }
    virtual std::string peerDescription() const { return name(); }
    // The peer's ports of one type, in list order.
    virtual std::vector<std::shared_ptr<PVPort>> portsOfType(int32_t /*type*/) const { return {}; }
    // The image the peer's resource manager holds for a resource of this peer, or none.
    virtual PVPortImage imageResource(uint32_t /*resourceID*/) const { return nullptr; }
    // Equal peers are the same app.
    virtual bool isEqualToPeer(const PVPortPeer& other) const { return this == &other; }
    // A record of this peer that was refused (`reason` names the kind, `line` is the whole
    // log line). A peer on the bus limits these lines, since one message can carry hundreds
    // of records; this default writes the line.
    virtual void reportRefusedRecord(const std::string& /*reason*/, const std::string& line) const {
        fnd::log(fnd::LogLevel::Notice, line);
    }
};

// Keeps images under content-based IDs for other apps to load (the resource host).
class PVPortResourceHost {
public:
    virtual ~PVPortResourceHost() = default;
    virtual uint32_t addImageResource(const PVPortImage& image) = 0;
};
