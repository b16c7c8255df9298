#pragma once
// net::SocketAddress — an IPv4 or IPv6 address with a port (and, for IPv6, a scope), as a
// plain value.
//
// Key bytes: the canonical byte form that the bus keeps as an address and compares and
// maps by. It is the phone platform's socket-address layout, which peers and stored data
// rely on: byte 0 the length (16 for IPv4, 28 for IPv6), byte 1 the family (2 for IPv4,
// 30 for IPv6), bytes 2-3 the port in network order, then for IPv4 the 4 address bytes and
// 8 zero bytes, for IPv6 4 bytes of flow information (zero), the 16 address bytes and the
// 32-bit scope in host order. fromKeyBytes() reads a family-2 form of 16 bytes or more and
// a family-30 form of 28 bytes or more and nothing else.
//
// Text: description() is "%s:%d" (the address in its usual text form, the port).
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net {

enum class Family : uint8_t { None = 0, V4 = 4, V6 = 6 };

class SocketAddress {
  public:
    static constexpr uint8_t kKeyFamilyV4 = 2;
    static constexpr uint8_t kKeyFamilyV6 = 30;
    static constexpr size_t kKeyLengthV4 = 16;
    static constexpr size_t kKeyLengthV6 = 28;

    SocketAddress() = default;  // family None: no address
    static SocketAddress v4(std::array<uint8_t, 4> address, uint16_t port);
    static SocketAddress v6(std::array<uint8_t, 16> address, uint16_t port, uint32_t scope = 0);
    static SocketAddress anyV4(uint16_t port = 0) { return v4({}, port); }
    static SocketAddress anyV6(uint16_t port = 0) { return v6({}, port); }
    static SocketAddress loopbackV4(uint16_t port = 0) { return v4({127, 0, 0, 1}, port); }
    static SocketAddress loopbackV6(uint16_t port = 0);
    // "127.0.0.1", "::1", "fe80::1%lo" (scope by interface name or number).
    static std::optional<SocketAddress> parse(std::string_view text, uint16_t port);

    static std::optional<SocketAddress> fromSockaddr(const sockaddr* sa, socklen_t length);
    // Fills `out`; returns the length to pass to the socket calls (0 for family None).
    socklen_t toSockaddr(sockaddr_storage& out) const;

    static std::optional<SocketAddress> fromKeyBytes(std::span<const uint8_t> bytes);
    std::vector<uint8_t> keyBytes() const;

    Family family() const { return family_; }
    bool isV4() const { return family_ == Family::V4; }
    bool isV6() const { return family_ == Family::V6; }
    bool isValid() const { return family_ != Family::None; }
    uint16_t port() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    uint32_t scope() const { return scope_; }
    // The 4 (IPv4) or 16 (IPv6) address bytes.
    std::span<const uint8_t> addressBytes() const {
        return {bytes_.data(), family_ == Family::V4 ? 4u : family_ == Family::V6 ? 16u : 0u};
    }
    // The same family and address bytes, whatever the ports.
    bool sameHost(const SocketAddress& other) const;

    std::string ipString() const;
    std::string description() const;

    auto operator<=>(const SocketAddress&) const = default;

  private:
    Family family_ = Family::None;
    std::array<uint8_t, 16> bytes_{};
    uint16_t port_ = 0;
    uint32_t scope_ = 0;
};

}  // namespace net
