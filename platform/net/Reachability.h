#pragma once
// net::Reachability — whether a host could be reached from here, from the machine's routes
// and links, and a report each time that may have changed.
//
// No name is ever looked up and nothing is sent: loopback names and addresses are always
// reachable; a literal IPv4/IPv6 address is reachable when a route of the main table
// covers it (direct when the route has no gateway); any other name when a default route
// exists. A URL given as the host counts by its host.
//
// A watcher reads the kernel's route, link and address changes (netlink) on the main run
// loop once scheduled, and calls the callback there with the flags: right after
// scheduling, then after each change of routes, links or addresses (the callback may see
// the same flags again; callers compare).
//
// Instead of the main run loop, setDispatchQueue() reports on a dispatch queue: a thread of
// the watcher's own waits for the kernel's news, so changes are seen whether or not the
// main loop runs. The first report follows right after, on the queue, as on the loop.
//
// Thread safety: create anywhere (the watcher belongs to the network namespace of the
// creating thread); scheduling on the main run loop, unscheduling from it and its callback
// belong to the main thread. setDispatchQueue() may be called from any thread but not from
// the queue's own work; the callback set before it is the one the queue calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"

namespace dispatch {
class FdSource;
}

namespace net {

enum ReachabilityFlags : uint32_t {
    ReachabilityTransientConnection = 1u << 0,
    ReachabilityReachable = 1u << 1,
    ReachabilityConnectionRequired = 1u << 2,
    ReachabilityConnectionOnTraffic = 1u << 3,
    ReachabilityInterventionRequired = 1u << 4,
    ReachabilityConnectionOnDemand = 1u << 5,
    ReachabilityIsLocalAddress = 1u << 16,
    ReachabilityIsDirect = 1u << 17,
    ReachabilityIsWWAN = 1u << 18,
};

class Reachability {
  public:
    using Callback = std::function<void(uint32_t flags)>;
    // Null for an empty host or when the kernel's route socket cannot be opened.
    static std::shared_ptr<Reachability> createWithName(const std::string& host);
    ~Reachability();

    const std::string& host() const { return host_; }
    bool setCallback(Callback callback);
    bool scheduleWithMainRunLoop();
    bool unscheduleFromMainRunLoop();
    bool isScheduled() const { return bool(source_) || queueWatch_ != nullptr; }
    // Reports on `queue` (false when already scheduled either way, or the watcher thread
    // cannot start); nullopt stops that: when it returns the watcher thread has ended and
    // no report that was not yet running is delivered (false when there was nothing to stop).
    bool setDispatchQueue(std::optional<dispatch::Queue> queue);
    // The flags as of now.
    uint32_t flags() const;

  private:
    struct QueueWatch;
    explicit Reachability(std::string host, int socket) : host_(std::move(host)), socket_(socket) {}
    void drainAndReport();
    bool drain();
    void stopQueueWatch();

    std::string host_;
    int socket_ = -1;  // subscribed to changes
    int query_ = -1;   // route dumps
    mutable std::mutex queryMutex_;
    Callback callback_;
    std::shared_ptr<dispatch::FdSource> source_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<QueueWatch> queueWatch_;
};

}  // namespace net
