#pragma once
// net::DiscoveryPacket — one message of the service-discovery protocol (docs/discovery-protocol.md
// has the byte layout). Big-endian throughout.
//
// What a caller may rely on:
// - decode() checks every length before it reads and accepts only a complete packet of a
//   known version and kind with nothing after it; anything else is nullopt.
// - encode() of a packet that decode() accepted gives the same bytes back.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net/SocketAddress.h"

namespace net {

enum class DiscoveryKind : uint8_t {
    Probe = 1,     // "I am about to take this name": others holding it answer with Announce
    Announce = 2,  // the record is live for `ttl` seconds (also how TXT updates travel)
    Query = 3,     // "who offers this type (and name)?": holders answer with Announce
    Goodbye = 4,   // the record is gone now
};

struct DiscoveryPacket {
    static constexpr uint8_t kVersion = 1;
    static constexpr size_t kMaximumNameLength = 63;  // UTF-8 bytes of a service name
    static constexpr size_t kMaximumTypeLength = 63;
    static constexpr size_t kMaximumAddresses = 16;
    static constexpr size_t kMaximumPacketLength = 20000;

    DiscoveryKind kind = DiscoveryKind::Announce;
    uint64_t instance = 0;  // the sending responder's random identity
    uint32_t ttl = 0;       // seconds the record stays live (Announce)
    std::string type;       // "_pavirel._udp."
    std::string domain;     // "local."
    std::string name;       // the service name (empty in a query for the whole type)
    uint16_t port = 0;
    std::vector<SocketAddress> addresses;
    std::vector<uint8_t> txt;

    std::vector<uint8_t> encode() const;
    static std::optional<DiscoveryPacket> decode(std::span<const uint8_t> bytes);
};

}  // namespace net
