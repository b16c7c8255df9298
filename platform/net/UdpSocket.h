#pragma once
// net::UdpSocket — one non-blocking UDP socket for IPv4 or IPv6.
//
// bindWildcard() sets what every bus socket needs before binding to the wildcard address:
// SO_REUSEADDR, type of service / traffic class 0x10 (low delay) and, on IPv6, IPV6_V6ONLY
// so that the IPv4 socket can own the same port number. Port 0 lets the system choose.
//
// Readiness is watched by the owner through dispatch (RunLoop::addFd on fd()); the socket
// never blocks. The descriptor is closed when the object goes away.
#include <cstdint>
#include <memory>
#include <span>

#include "platform/net/SocketAddress.h"

namespace net {

enum class SendStatus {
    Sent,
    NoSpace,  // the send buffer is full (EAGAIN, EWOULDBLOCK, ENOBUFS): try again once writable
    Refused,  // any other failure (unreachable, refused by a previous ICMP answer, bad address...)
};

struct SendResult {
    SendStatus status = SendStatus::Sent;
    int error = 0;  // errno when not sent
};

class UdpSocket {
  public:
    // nullptr (with errno in *error) when the system refuses a socket of that family.
    static std::unique_ptr<UdpSocket> open(Family family, int* error = nullptr);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Options as above, then binds to the wildcard address and `port`. False with errno.
    bool bindWildcard(uint16_t port, int* error = nullptr);
    // The bound port (0 before bind or when it cannot be read).
    uint16_t localPort() const;

    SendResult send(std::span<const uint8_t> bytes, const SocketAddress& to);
    // One datagram into `buffer`: its length (0 for an empty datagram), or -1 with errno
    // in *error (EAGAIN when nothing is waiting). A longer datagram is cut to the buffer.
    long receive(std::span<uint8_t> buffer, SocketAddress& from, int* error = nullptr);

    int fd() const { return fd_; }
    Family family() const { return family_; }

  private:
    UdpSocket(int fd, Family family) : fd_(fd), family_(family) {}
    int fd_ = -1;
    Family family_ = Family::None;
};

// Whether a receive error means the socket itself is broken (as opposed to an interrupted
// call, nothing waiting, or a refusal reported by a previous ICMP answer).
bool isFatalReceiveError(int error);

}  // namespace net
