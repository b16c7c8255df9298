#pragma once
// ZVRCORReachability — the device's reachability of 0.0.0.0 (any route off the machine),
// for the upload conditions. The flags read at start-up answer until a change has been
// reported; currentFlags() waits for the start-up read, so it never answers before it.
// Changes are reported on the reachability queue by a watcher thread, whether or not the
// main run loop runs.
//
// LARKSPAN_REACHABILITY=wifi | cellular | offline forces the answer (tests and demos).

#include <cstdint>
#include <memory>

#include "platform/dispatch/Queue.h"

namespace net {
class Reachability;
}

bool ZVRCORFlagsReachable(uint32_t flags);
bool ZVRCORFlagsCellular(uint32_t flags);

class ZVRCORReachability {
  public:
    static ZVRCORReachability& sharedInstance();
    static uint32_t currentFlags();

    ZVRCORReachability();
    ~ZVRCORReachability();
    ZVRCORReachability(const ZVRCORReachability&) = delete;
    ZVRCORReachability& operator=(const ZVRCORReachability&) = delete;
    void setCallbackFlags(uint32_t flags);
    // The flags of the latest report, 0 before the first.
    uint32_t callbackFlags() const;
    uint32_t flags() const;
    void setFlags(uint32_t flags);
    const dispatch::Queue& reachabilityQueue() const { return queue_; }

  private:
    uint32_t answer() const;

    std::shared_ptr<net::Reachability> reachabilityRef_;
    dispatch::Queue queue_;
    uint32_t callbackFlags_ = 0;  // on queue_
    uint32_t flags_ = 0;          // on queue_
};
