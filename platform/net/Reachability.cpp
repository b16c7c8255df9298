/*
 * Judges whether a host can be reached from the kernel's routing table, read over netlink, and
 * reports new flags whenever routes, links or addresses change. createWithName opens two netlink
 * sockets: socket_ is subscribed to change groups and is only drained to learn that something
 * happened, while query_ carries the route dumps flags() asks for, one at a time under
 * queryMutex_. Reports go either through an fd source on the main run loop or through a QueueWatch
 * thread that polls socket_ and an eventfd and posts to a dispatch queue; a call that starts
 * either mode fails while the other is active. The destructor clears alive_ so a pending first
 * report on the loop does nothing, and joins the watch thread before closing the sockets.
 */
#include "platform/net/Reachability.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/URL.h"

namespace net {

namespace {

// address holds 4 bytes for AF_INET or 16 for AF_INET6, as inet_pton writes them; for a Name it is
// left untouched.
struct Target {
    enum Kind { Loopback, Address, Name } kind = Name;
    int family = AF_INET;
    unsigned char address[16] = {};
};

Target parseHost(std::string host) {
    if (auto url = fnd::URL::parse(host); url && url->hasAuthority() && !url->host().empty())
        host = url->host();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    Target t;
    // Any name ending in ".localhost" is loopback as well; the size check keeps ".localhost"
    // alone, of length 10, out of the suffix test.
    if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) {
        t.kind = Target::Loopback;
        return t;
    }
    if (inet_pton(AF_INET, host.c_str(), t.address) == 1) {
        t.family = AF_INET;
        t.kind = t.address[0] == 127 ? Target::Loopback : Target::Address;
        return t;
    }
    if (inet_pton(AF_INET6, host.c_str(), t.address) == 1) {
        t.family = AF_INET6;
        static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        t.kind = std::memcmp(t.address, loop, 16) == 0 ? Target::Loopback : Target::Address;
        return t;
    }
    // Anything neither a loopback name nor an address literal stays a Name, judged only by whether
    // a default route exists.
    return t;
}

struct Route {
    int family = 0;
    int prefix = 0;
    unsigned char dst[16] = {};
    bool gateway = false;
};

// Compares the first prefix bits of the route's destination with the address: whole bytes while 8
// or more bits remain, then a mask for the rest. Example: prefix 20 checks two full bytes, then
// the third under mask 0xf0; prefix 0 checks nothing and covers every address.
bool covers(const Route& r, const unsigned char* address) {
    int bits = r.prefix;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
        if ((r.dst[i] & mask) != (address[i] & mask)) return false;
    }
    return true;
}

// The usable unicast routes of the main table, for one family, from a dump on a socket of
// our own (in the namespace of the watcher's socket: the caller's).
std::vector<Route> dumpRoutes(int family, int fd) {
    std::vector<Route> routes;
    if (fd < 0) return routes;
    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = static_cast<unsigned char>(family);
    if (send(fd, &request, request.header.nlmsg_len, 0) < 0) return routes;
    // A dump may span several reads, so reading goes on until a DONE or ERROR message ends it, or
    // recv fails or times out; query_ carries a two-second receive timeout.
    std::vector<char> buffer(64 * 1024);
    for (bool done = false; !done;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, size_t(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWROUTE) continue;
            auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
            // Only unicast routes of the main table count; routes of other types or tables, and
            // routes whose link is down, are ignored.
            if (rt->rtm_type != RTN_UNICAST || rt->rtm_table != RT_TABLE_MAIN) continue;
            if (rt->rtm_flags & RTNH_F_LINKDOWN) continue;
            Route r;
            r.family = rt->rtm_family;
            r.prefix = rt->rtm_dst_len;
            int length = int(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(rt); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                // A default route carries no RTA_DST; dst keeps its zeros, and with prefix 0
                // covers() never reads it.
                if (a->rta_type == RTA_DST)
                    std::memcpy(r.dst, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof r.dst));
                else if (a->rta_type == RTA_GATEWAY)
                    r.gateway = true;
            }
            routes.push_back(r);
        }
    }
    return routes;
}

}  // namespace

std::shared_ptr<Reachability> Reachability::createWithName(const std::string& host) {
    if (host.empty()) return nullptr;
    // Nonblocking, so drain() can empty it and the run loop can watch it without ever blocking on
    // it.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Subscribes to link, IPv4 and IPv6 route, and IPv4 and IPv6 address changes; the messages are
    // never parsed, only taken as news that the flags may differ.
    address.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return nullptr;
    }
    // Route dumps go through a second socket of the same namespace.
    int query = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (query < 0) {
        close(fd);
        return nullptr;
    }
    timeval timeout{2, 0};  // the kernel answers at once; this only bounds a broken socket
    setsockopt(query, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The constructor is private, so every instance is made here, owned by a shared_ptr, with both
    // sockets open.
    auto r = std::shared_ptr<Reachability>(new Reachability(host, fd));
    r->query_ = query;
    return r;
}

// Reporting on a dispatch queue: the watcher thread and what its queued reports share with
// the object (the reports may run after the object is gone, so they hold no pointer to it).
struct Reachability::QueueWatch {
    // Held by the watch and by every report it queues; active is cleared under mutex on stop, so
    // reports still waiting on the queue return without calling the callback.
    struct Shared {
        std::mutex mutex;
        bool active = true;
        Callback callback;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    int wake = -1;  // an eventfd: readable when the thread shall end
    std::thread thread;
};

// Order matters: alive_ goes false first so a posted first report does nothing, and the watch
// thread, which polls socket_, is joined before socket_ is closed.
Reachability::~Reachability() {
    *alive_ = false;
    stopQueueWatch();
    if (source_) source_->cancel();
    if (socket_ >= 0) close(socket_);
    if (query_ >= 0) close(query_);
}

// Only the main-loop path reads callback_ on each report; a queue watch already running keeps the
// copy it took when it started.
bool Reachability::setCallback(Callback callback) {
    callback_ = std::move(callback);
    return true;
}

uint32_t Reachability::flags() const {
    std::lock_guard lock(queryMutex_);
    const Target target = parseHost(host_);
    if (target.kind == Target::Loopback)
        return ReachabilityReachable | ReachabilityIsLocalAddress | ReachabilityIsDirect;
    const Route* best = nullptr;
    std::vector<Route> routes;
    if (target.kind == Target::Address) {
        routes = dumpRoutes(target.family, query_);
        for (const auto& r : routes)
            if (covers(r, target.address) && (!best || r.prefix > best->prefix)) best = &r;
    } else {
        routes = dumpRoutes(AF_INET, query_);
        auto v6 = dumpRoutes(AF_INET6, query_);
        routes.insert(routes.end(), v6.begin(), v6.end());
        for (const auto& r : routes)
            if (r.prefix == 0) best = &r;
    }
    // No covering route, or a dump that failed, yields 0: not reachable.
    if (!best) return 0;
    return ReachabilityReachable | (best->gateway ? 0u : uint32_t(ReachabilityIsDirect));
}

bool Reachability::scheduleWithMainRunLoop() {
    // A second scheduling on the loop is a harmless true; scheduling while a queue watch runs is
    // refused.
    if (source_) return true;
    if (queueWatch_) return false;
    source_ = dispatch::RunLoop::main().addFd(socket_, [this] { drainAndReport(); });
    if (!source_) return false;
    // The first report comes right after scheduling, on the main loop.
    std::weak_ptr<bool> alive = alive_;
    dispatch::RunLoop::main().post([this, alive] {
        auto a = alive.lock();
        if (a && *a && source_ && callback_) callback_(flags());
    });
    return true;
}

bool Reachability::unscheduleFromMainRunLoop() {
    if (!source_) return false;
    source_->cancel();
    source_.reset();
    return true;
}

// Reads until nothing is pending; true only if at least one message arrived, so a wakeup without
// news sends no report.
bool Reachability::drain() {
    char buffer[8192];
    bool any = false;
    while (recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) any = true;
    return any;
}

void Reachability::drainAndReport() {
    if (drain() && callback_) callback_(flags());
}

bool Reachability::setDispatchQueue(std::optional<dispatch::Queue> queue) {
    if (!queue) {
        if (!queueWatch_) return false;
        stopQueueWatch();
        return true;
    }
    if (source_ || queueWatch_) return false;
    auto watch = std::make_shared<QueueWatch>();
    // Copied now; a later setCallback does not reach this watch.
    watch->shared->callback = callback_;
    watch->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch->wake < 0) return false;
    // Captures only the shared state and the queue, never this, so a report still queued after the
    // object is destroyed touches nothing freed.
    auto report = [shared = watch->shared, queue = *queue](uint32_t flags) {
        queue.async([shared, flags] {
            Callback callback;
            {
                std::lock_guard lock(shared->mutex);
                if (!shared->active) return;
                callback = shared->callback;
            }
            if (callback) callback(flags);
        });
    };
    const int wake = watch->wake;
    try {
        // The thread captures this; stopQueueWatch, which the destructor also runs, joins it
        // before the object or its sockets go away.
        watch->thread = std::thread([this, wake, report] {
            dispatch::setCurrentThreadName("net.Reachability");
            report(flags());
            for (;;) {
                pollfd fds[2] = {{socket_, POLLIN, 0}, {wake, POLLIN, 0}};
                // Waits without a timeout on both descriptors; EINTR retries, while any other
                // error or a readable eventfd ends the thread.
                int ready = poll(fds, 2, -1);
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0 || fds[1].revents != 0) return;
                if ((fds[0].revents & POLLIN) && drain()) report(flags());
            }
        });
    } catch (const std::system_error&) {
        close(watch->wake);
        return false;
    }
    queueWatch_ = std::move(watch);
    return true;
}

// Clears active first so reports already queued return silently, then writes the eventfd to end
// the poll and joins; after the join no new report can be queued.
void Reachability::stopQueueWatch() {
    if (!queueWatch_) return;
    {
        std::lock_guard lock(queueWatch_->shared->mutex);
        queueWatch_->shared->active = false;
    }
    uint64_t one = 1;
    ssize_t written = write(queueWatch_->wake, &one, sizeof one);
    (void)written;
    if (queueWatch_->thread.joinable()) queueWatch_->thread.join();
    close(queueWatch_->wake);
    queueWatch_.reset();
}

}  // namespace net
