/*
 * Builds and converts an IP endpoint value made of a family tag, a 16-byte address buffer (IPv4
 * uses only the first 4 bytes), a host-order port and an IPv6 scope id. Values come from the
 * factories, from text via parse, from a kernel sockaddr, or from a compact key, and leave again
 * as a sockaddr_storage, a key or text. keyBytes and fromKeyBytes share one layout: a length byte,
 * a family byte, a big-endian port, then the address at offset 4 (IPv4) or the address at 8 and
 * the scope at 24 (IPv6).
 */
#include "platform/net/SocketAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/foundation/Log.h"

namespace net {

SocketAddress SocketAddress::v4(std::array<uint8_t, 4> address, uint16_t port) {
    SocketAddress a;
    a.family_ = Family::V4;
    std::memcpy(a.bytes_.data(), address.data(), 4);
    a.port_ = port;
    return a;
}

SocketAddress SocketAddress::v6(std::array<uint8_t, 16> address, uint16_t port, uint32_t scope) {
    SocketAddress a;
    a.family_ = Family::V6;
    a.bytes_ = address;
    a.port_ = port;
    a.scope_ = scope;
    return a;
}

SocketAddress SocketAddress::loopbackV6(uint16_t port) {
    std::array<uint8_t, 16> b{};
    // The last byte set to 1 with all others zero gives ::1.
    b[15] = 1;
    return v6(b, port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text, uint16_t port) {
    std::string s(text);
    std::array<uint8_t, 16> b{};
    if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) return v4({b[0], b[1], b[2], b[3]}, port);
    uint32_t scope = 0;
    // A "%zone" suffix is cut off before the IPv6 parse: "fe80::1%3" gives scope 3, while a
    // non-numeric zone such as "fe80::1%eth0" is resolved through if_nametoindex.
    if (auto pct = s.find('%'); pct != std::string::npos) {
        const std::string zone = s.substr(pct + 1);
        s.resize(pct);
        char* end = nullptr;
        const unsigned long n = std::strtoul(zone.c_str(), &end, 10);
        scope = (!zone.empty() && *end == 0) ? static_cast<uint32_t>(n) : if_nametoindex(zone.c_str());
        // Any zone that ends up as scope 0, including a literal "%0" or an unknown interface name,
        // rejects the whole text.
        if (scope == 0) return std::nullopt;
    }
    if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return v6(b, port, scope);
    return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::fromSockaddr(const sockaddr* sa, socklen_t length) {
    if (!sa) return std::nullopt;
    // Copying into a local struct after the length check avoids reading a short buffer through a
    // misaligned cast.
    if (sa->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &in.sin_addr, 4);
        return v4(b, ntohs(in.sin_port));
    }
    if (sa->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &in6.sin6_addr, 16);
        return v6(b, ntohs(in6.sin6_port), in6.sin6_scope_id);
    }
    return std::nullopt;
}

socklen_t SocketAddress::toSockaddr(sockaddr_storage& out) const {
    // Zeroing first leaves padding and unused fields at zero; callers pass the returned length to
    // socket calls, and it is 0 when the family is neither IPv4 nor IPv6.
    std::memset(&out, 0, sizeof out);
    if (isV4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port_);
        std::memcpy(&in->sin_addr, bytes_.data(), 4);
        return sizeof(sockaddr_in);
    }
    if (isV6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port_);
        std::memcpy(&in6->sin6_addr, bytes_.data(), 16);
        in6->sin6_scope_id = scope_;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

std::optional<SocketAddress> SocketAddress::fromKeyBytes(std::span<const uint8_t> k) {
    if (k.size() < 2) return std::nullopt;
    // Keys shorter than 4 bytes get port 0.
    const uint16_t port = uint16_t(k.size() >= 4 ? (k[2] << 8) | k[3] : 0);
    if (k[1] == kKeyFamilyV4 && k.size() >= kKeyLengthV4) return v4({k[4], k[5], k[6], k[7]}, port);
    if (k[1] == kKeyFamilyV6 && k.size() >= kKeyLengthV6) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), k.data() + 8, 16);
        uint32_t scope;
        // The scope is copied in host byte order, unlike the big-endian port.
        std::memcpy(&scope, k.data() + 24, 4);
        return v6(b, port, scope);
    }
    return std::nullopt;
}

std::vector<uint8_t> SocketAddress::keyBytes() const {
    if (!isValid()) return {};
    std::vector<uint8_t> k(isV4() ? kKeyLengthV4 : kKeyLengthV6, 0);
    // Byte 0 records the key's own length.
    k[0] = uint8_t(k.size());
    k[1] = isV4() ? kKeyFamilyV4 : kKeyFamilyV6;
    k[2] = uint8_t(port_ >> 8);
    k[3] = uint8_t(port_);
    if (isV4()) {
        std::memcpy(k.data() + 4, bytes_.data(), 4);
    } else {
        std::memcpy(k.data() + 8, bytes_.data(), 16);
        std::memcpy(k.data() + 24, &scope_, 4);
    }
    return k;
}

bool SocketAddress::sameHost(const SocketAddress& o) const {
    if (family_ != o.family_ || !isValid()) return false;
    // Only the address bytes are compared, so port and scope differences still count as the same
    // host.
    return std::memcmp(bytes_.data(), o.bytes_.data(), addressBytes().size()) == 0;
}

std::string SocketAddress::ipString() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (isV4()) inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    if (isV6()) inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
    // An invalid address yields an empty string because the buffer starts zeroed.
    return buf;
}

std::string SocketAddress::description() const {
    return fnd::format("%s:%d", ipString().c_str(), int(port_));
}

}  // namespace net
