#include "platform/net/Reachability.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/URL.h"

namespace net {

namespace {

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
    return t;
}

struct Route {
    int family = 0;
    int prefix = 0;
    unsigned char dst[16] = {};
    bool gateway = false;
};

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
            if (rt->rtm_type != RTN_UNICAST || rt->rtm_table != RT_TABLE_MAIN) continue;
            if (rt->rtm_flags & RTNH_F_LINKDOWN) continue;
            Route r;
            r.family = rt->rtm_family;
            r.prefix = rt->rtm_dst_len;
            int length = int(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(rt); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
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
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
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
    auto r = std::shared_ptr<Reachability>(new Reachability(host, fd));
    r->query_ = query;
    return r;
}

Reachability::~Reachability() {
    *alive_ = false;
    if (source_) source_->cancel();
    if (socket_ >= 0) close(socket_);
    if (query_ >= 0) close(query_);
}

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
    if (!best) return 0;
    return ReachabilityReachable | (best->gateway ? 0u : uint32_t(ReachabilityIsDirect));
}

bool Reachability::scheduleWithMainRunLoop() {
    if (source_) return true;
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

void Reachability::drainAndReport() {
    char buffer[8192];
    bool any = false;
    while (recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) any = true;
    if (any && callback_) callback_(flags());
}

}  // namespace net
