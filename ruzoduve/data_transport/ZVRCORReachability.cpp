/*
 * Tracks whether any route off the machine exists, keeping a start-up read and the latest reported
 * flags on one serial queue. The constructor hooks a watcher to that queue and queues the start-up
 * read, and readers sync on the queue, so they see both. answer() returns the value forced by the
 * environment if there is one. Otherwise it returns the latest report if non-zero, else the
 * start-up read.
 */
#include "ruzoduve/data_transport/ZVRCORReachability.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/net/Reachability.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"

// Bit 1 must be set and bit 2 clear: flags 2 give (2>>1)&3 = 1, which is reachable; flags 6 give
// 3, which is not.
bool ZVRCORFlagsReachable(uint32_t flags) { return ((flags >> 1) & 3) == 1; }
bool ZVRCORFlagsCellular(uint32_t flags) { return (flags & net::ReachabilityIsWWAN) != 0; }

namespace {

// The forced flags of LARKSPAN_REACHABILITY, or nullopt.
std::optional<uint32_t> forcedFlags() {
    const char* v = std::getenv("LARKSPAN_REACHABILITY");
    if (!v) return std::nullopt;
    std::string s(v);
    if (s == "wifi") return uint32_t(net::ReachabilityReachable);
    if (s == "cellular") return uint32_t(net::ReachabilityReachable | net::ReachabilityIsWWAN);
    if (s == "offline") return uint32_t(0);
    // Any other value forces nothing.
    return std::nullopt;
}

}  // namespace

ZVRCORReachability& ZVRCORReachability::sharedInstance() {
    static auto* shared = new ZVRCORReachability();
    return *shared;
}

ZVRCORReachability::ZVRCORReachability() : queue_(dispatch::Queue::serial("com.vodade.ZVRCORReachability")) {
    reachabilityRef_ = net::Reachability::createWithName("0.0.0.0");
    // Each setup step runs only when the previous one succeeded. A failure leaves the object
    // without reports, answering from the start-up read alone.
    if (!reachabilityRef_) {
        ZVRCORLog(4, 3, "%@", "The reachability queue wasn't set.");
    } else if (!reachabilityRef_->setCallback([this](uint32_t f) {
                   // On queue_: the watcher reports there, not on the main run loop, so a
                   // process whose main loop is busy or not running still sees changes.
                   ZVRCORLog(0, 1, "Reachability changed, new flags: %d", int(f));
                   if (f != callbackFlags_) callbackFlags_ = f;
               })) {
        ZVRCORLog(4, 3, "%@", "The reachability callback wasn't set.");
    } else if (!reachabilityRef_->setDispatchQueue(queue_)) {
        ZVRCORLog(4, 3, "%@", "The reachability queue wasn't set.");
    }
    // Queued rather than done inline, so the constructor does not block; a missing watcher gives
    // flags 0.
    auto ref = reachabilityRef_;
    queue_.async([this, ref] {
        if (!ref) ZVRCORLog(0, 1, "%@", "Determining reachability failed.");
        flags_ = ref ? ref->flags() : 0;
    });
}

ZVRCORReachability::~ZVRCORReachability() {
    // No report and no start-up read may run on a destroyed object.
    if (reachabilityRef_) reachabilityRef_->setDispatchQueue(std::nullopt);
    queue_.sync([] {});
}

uint32_t ZVRCORReachability::answer() const {
    if (auto f = forcedFlags()) return *f;
    // A report of 0 is treated like no report, so the start-up flags answer again.
    return callbackFlags_ != 0 ? callbackFlags_ : flags_;
}

uint32_t ZVRCORReachability::currentFlags() {
    auto& shared = sharedInstance();
    uint32_t f = shared.queue_.sync([&shared] { return shared.answer(); });
    ZVRCORLog(0, 1, "Initial reachability flags determined: %d", int(f));
    return f;
}

void ZVRCORReachability::setCallbackFlags(uint32_t f) {
    queue_.async([this, f] { callbackFlags_ = f; });
}
uint32_t ZVRCORReachability::callbackFlags() const {
    return queue_.sync([this] { return callbackFlags_; });
}
uint32_t ZVRCORReachability::flags() const {
    return queue_.sync([this] { return flags_; });
}
void ZVRCORReachability::setFlags(uint32_t f) {
    queue_.async([this, f] { flags_ = f; });
}
