/*
 * Wraps one non-blocking UDP descriptor. open() creates it, and bindWildcard() sets its options
 * and binds it. send() and receive() convert between SocketAddress and sockaddr_storage around
 * each datagram. isFatalReceiveError() sorts errno values from receive() into those that leave the
 * socket usable and those that do not.
 */
#include "platform/net/UdpSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <unistd.h>

#include <cerrno>

namespace net {

namespace {
constexpr int kLowDelayTypeOfService = 0x10;
}

std::unique_ptr<UdpSocket> UdpSocket::open(Family family, int* error) {
    // Any family but V6, None included, opens an IPv4 socket and is recorded as V4.
    const int domain = family == Family::V6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = errno;
        return nullptr;
    }
    return std::unique_ptr<UdpSocket>(new UdpSocket(fd, family == Family::V6 ? Family::V6 : Family::V4));
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::bindWildcard(uint16_t port, int* error) {
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int tos = kLowDelayTypeOfService;
    if (family_ == Family::V6) {
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        setsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    } else {
        setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
    sockaddr_storage ss;
    // The wildcard address matches the socket's own family, so bind never gets a mismatched form.
    const SocketAddress any = family_ == Family::V6 ? SocketAddress::anyV6(port) : SocketAddress::anyV4(port);
    const socklen_t len = any.toSockaddr(ss);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (error) *error = errno;
        return false;
    }
    return true;
}

uint16_t UdpSocket::localPort() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Before bind, or when getsockname fails, the port reads as 0.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    auto a = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    return a ? a->port() : 0;
}

SendResult UdpSocket::send(std::span<const uint8_t> bytes, const SocketAddress& to) {
    sockaddr_storage ss;
    const socklen_t len = to.toSockaddr(ss);
    // An address of family None converts to length 0 and is refused without a system call. A V6
    // address on a V4 socket reaches sendto and fails there.
    if (len == 0) return {SendStatus::Refused, EAFNOSUPPORT};
    ssize_t n;
    // An interrupted sendto is retried, so EINTR never reaches the caller.
    do {
        n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&ss), len);
    } while (n < 0 && errno == EINTR);
    // A UDP send either sends the whole datagram or fails, so any non-negative count counts as
    // sent.
    if (n >= 0) return {};
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return {SendStatus::NoSpace, err};
    return {SendStatus::Refused, err};
}

long UdpSocket::receive(std::span<uint8_t> buffer, SocketAddress& from, int* error) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Unlike send(), this call is not retried on EINTR. The caller sees EINTR, which
    // isFatalReceiveError() treats as not fatal.
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
        if (error) *error = errno;
        return -1;
    }
    // A sender address that cannot be read leaves `from` with family None while the datagram
    // length is still returned.
    from = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(SocketAddress());
    return n;
}

bool isFatalReceiveError(int error) {
    // Only the listed transient or ICMP-reported errors are not fatal; any other errno, EBADF for
    // one, means the socket is broken.
    switch (error) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENOMEM:
        case ENOBUFS:
            return false;
        default:
            return true;
    }
}

}  // namespace net
