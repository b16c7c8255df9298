/*
 * Provides the two discovery transports and reads their settings from the environment.
 * MulticastTransport binds a receive socket to the group and joins it, and aims a separate send
 * socket at the group. It drains every waiting datagram whenever the run loop reports readiness,
 * and logs each new start failure once. The in-memory network records each send and hands it to
 * every live member, which posts it to its own run loop.
 */
#include "platform/net/DiscoveryTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/net/DiscoveryPacket.h"
#include "platform/net/Interfaces.h"

namespace net {

DiscoveryConfig DiscoveryConfig::fromEnvironment() {
    DiscoveryConfig c;
    if (const char* g = std::getenv("LARKSPAN_DISCOVERY_GROUP"); g && *g) {
        auto a = SocketAddress::parse(g, 0);
        if (a && a->isV4() && (a->addressBytes()[0] & 0xf0) == 0xe0) c.group = g;
    }
    if (const char* p = std::getenv("LARKSPAN_DISCOVERY_PORT"); p && *p) {
        const long port = std::strtol(p, nullptr, 10);
        // Text that is not a number parses as 0 and is rejected, as is 5353; the default port then
        // stays.
        if (port > 0 && port < 65536 && port != 5353) c.port = uint16_t(port);
    }
    if (const char* i = std::getenv("LARKSPAN_DISCOVERY_INTERFACE"); i && *i) c.interfaceName = i;
    if (const char* t = std::getenv("LARKSPAN_DISCOVERY_TTL"); t && *t) {
        const double ttl = std::strtod(t, nullptr);
        if (ttl >= 1 && ttl <= 3600) c.ttl = ttl;
    }
    return c;
}

// --- multicast -------------------------------------------------------------------------

MulticastTransport::~MulticastTransport() {
    stop();
}

bool MulticastTransport::start(dispatch::RunLoop& loop, Receiver receiver) {
    // Closes the sockets of any earlier start, so start() can be called again after a failure.
    stop();
    auto group = SocketAddress::parse(config_.group, config_.port);
    if (!group || !group->isV4()) return failed("group " + config_.group + " is not an IPv4 multicast address");
    group_ = *group;
    // The interface is named by its first IPv4 address (what IP_MULTICAST_IF and the group
    // membership want); the loopback interface has 127.0.0.1.
    SocketAddress ifAddress;
    for (const auto& a : InterfaceTable::system()->addressesOf(config_.interfaceName))
        if (a.isV4()) {
            ifAddress = a;
            break;
        }
    if (!ifAddress.isValid()) return failed("interface " + config_.interfaceName + " has no IPv4 address");
    in_addr groupAddr, ifAddr;
    std::memcpy(&groupAddr, group_.addressBytes().data(), 4);
    std::memcpy(&ifAddr, ifAddress.addressBytes().data(), 4);

    receiveFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sendFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    bool ok = receiveFd_ >= 0 && sendFd_ >= 0;
    if (ok) {
        setsockopt(receiveFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Both options let several sockets, in this process or in others, bind the same group and
        // port.
        setsockopt(receiveFd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        // Bound to the group itself, so that unicast traffic to the port is not taken in.
        sockaddr_storage ss;
        const socklen_t len = group_.toSockaddr(ss);
        ok = ::bind(receiveFd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    }
    if (ok) {
        ip_mreq mreq{groupAddr, ifAddr};
        ok = setsockopt(receiveFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
    }
    if (ok) {
        // Out through the configured interface only, back to this host's own members too,
        // and, on the loopback interface, never beyond this host.
        const unsigned char loopBack = 1;
        // A multicast TTL of 0 keeps packets on this host on the loopback interface; a TTL of 1
        // keeps them on the local link.
        const unsigned char ttl = ifAddress.addressBytes()[0] == 127 ? 0 : 1;
        ok = setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr) == 0 &&
             setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loopBack, sizeof loopBack) == 0 &&
             setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    }
    if (!ok) {
        // errno is copied before stop(), whose close() calls may overwrite it.
        const std::string reason = std::strerror(errno);
        stop();
        return failed("cannot use group " + config_.group + ":" + std::to_string(config_.port) + " on " +
                      config_.interfaceName + ": " + reason);
    }
    // Recovery is reported once, with the count of failed starts before it, e.g. "after 3 failed
    // starts".
    if (failedStarts_ > 0)
        fnd::logf(fnd::LogLevel::Info, "Discovery: group %s:%d on %s in use now, after %d failed start%s",
                  config_.group.c_str(), int(config_.port), config_.interfaceName.c_str(), failedStarts_,
                  failedStarts_ == 1 ? "" : "s");
    lastFailure_.clear();
    failedStarts_ = 0;
    receiver_ = std::move(receiver);
    // One byte beyond the largest valid packet, so a longer datagram, which recvfrom truncates,
    // still arrives above the 20000-byte limit instead of looking complete.
    buffer_.resize(DiscoveryPacket::kMaximumPacketLength + 1);
    // stop(), which the destructor also runs, cancels this source before closing the sockets.
    source_ = loop.addFd(receiveFd_, [this] { drain(); });
    return true;
}

bool MulticastTransport::failed(const std::string& reason) {
    // Callers try again while the cause lasts (see Discovery::transportStarted()): a reason
    // is logged when it is new, not once a second for the whole session.
    if (reason != lastFailure_) fnd::logf(fnd::LogLevel::Error, "Discovery: %s", reason.c_str());
    lastFailure_ = reason;
    // Counted even when the reason repeats, so the recovery message reports every failed attempt.
    ++failedStarts_;
    return false;
}

void MulticastTransport::drain() {
    // Reads until recvfrom fails, normally because the non-blocking socket is empty, so one
    // readiness event handles every waiting datagram.
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n = ::recvfrom(receiveFd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0) return;  // nothing more waiting (or a transient error: the next pass retries)
        auto from =
            SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(SocketAddress());
        if (receiver_) receiver_(std::span(buffer_.data(), size_t(n)), from);
    }
}

void MulticastTransport::send(std::span<const uint8_t> packet) {
    // Before a successful start, or after stop(), packets are dropped silently.
    if (sendFd_ < 0) return;
    sockaddr_storage ss;
    const socklen_t len = group_.toSockaddr(ss);
    if (::sendto(sendFd_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&ss), len) < 0)
        fnd::logf(fnd::LogLevel::Debug, "Discovery: send failed: %s", std::strerror(errno));
}

void MulticastTransport::stop() {
    if (source_) source_->cancel();
    source_.reset();
    if (receiveFd_ >= 0) ::close(receiveFd_);
    if (sendFd_ >= 0) ::close(sendFd_);
    // With both descriptors at -1, repeating stop() does nothing and send() returns at once.
    receiveFd_ = sendFd_ = -1;
}

// --- in memory -------------------------------------------------------------------------

std::shared_ptr<InMemoryDiscoveryNetwork::Transport> InMemoryDiscoveryNetwork::makeTransport(
    SocketAddress source) {
    // The constructor is private, hence new. weak_from_this needs the network to be owned by a
    // shared_ptr, which make() guarantees.
    auto t = std::shared_ptr<Transport>(new Transport(weak_from_this(), source));
    std::lock_guard lock(mutex_);
    // Members are held weakly, so a transport the test drops just stops receiving.
    members_.push_back(t);
    return t;
}

size_t InMemoryDiscoveryNetwork::packetsSent() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

std::vector<std::vector<uint8_t>> InMemoryDiscoveryNetwork::sentPackets() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void InMemoryDiscoveryNetwork::deliver(const Transport* sender, std::vector<uint8_t> packet) {
    std::vector<std::shared_ptr<Transport>> members;
    {
        std::lock_guard lock(mutex_);
        // Every packet that reaches the network is recorded, even if no member listens. A severed
        // or cut sender never gets here.
        sent_.push_back(packet);
        for (auto& w : members_)
            if (auto m = w.lock()) members.push_back(std::move(m));
    }
    // receive() runs after the network lock is released, so the network's mutex and a transport's
    // mutex are never held together. The sender hears itself, as with multicast loop-back.
    for (auto& m : members) m->receive(packet, sender->source_);
}

bool InMemoryDiscoveryNetwork::Transport::start(dispatch::RunLoop& loop, Receiver receiver) {
    std::lock_guard lock(mutex_);
    loop_ = &loop;
    // Each start makes a fresh shared receiver, so deliveries posted for an earlier start never
    // reach this one.
    receiver_ = std::make_shared<Receiver>(std::move(receiver));
    return true;
}

void InMemoryDiscoveryNetwork::Transport::send(std::span<const uint8_t> packet) {
    if (severed()) return;
    if (auto n = network_.lock()) n->deliver(this, std::vector<uint8_t>(packet.begin(), packet.end()));
}

void InMemoryDiscoveryNetwork::Transport::stop() {
    std::lock_guard lock(mutex_);
    // Dropping the receiver expires the weak pointer in already-posted deliveries, so they are
    // discarded.
    receiver_.reset();
    loop_ = nullptr;
}

void InMemoryDiscoveryNetwork::Transport::sever() {
    std::lock_guard lock(mutex_);
    severed_ = true;
}

bool InMemoryDiscoveryNetwork::Transport::severed() const {
    std::lock_guard lock(mutex_);
    return severed_ || cut_;
}

void InMemoryDiscoveryNetwork::Transport::setCut(bool cut) {
    std::lock_guard lock(mutex_);
    cut_ = cut;
}

void InMemoryDiscoveryNetwork::Transport::receive(std::vector<uint8_t> packet, SocketAddress from) {
    std::lock_guard lock(mutex_);
    // Packets that arrive while cut, severed or stopped are dropped, not queued.
    if (severed_ || cut_ || !loop_ || !receiver_) return;
    std::weak_ptr<Receiver> weakReceiver = receiver_;
    // Posting keeps delivery off the sender's stack and on this transport's loop; the packet moves
    // into the task.
    loop_->post([weakReceiver, packet = std::move(packet), from] {
        if (auto r = weakReceiver.lock()) (*r)(packet, from);
    });
}

}  // namespace net
