#pragma once
// The discovery service name of an app on the bus, "<app> (<device>)", and its inverse.
//
// What a caller may rely on:
// - DBRegistryNameForPeer keeps both parts whole when the name fits: "Player" on
//   "Studio iPad" gives "Player (Studio iPad)", with collision index 2
//   "Player (Studio iPad 2)". A name of 64 UTF-8 bytes or more is shortened: the device
//   part first, never below 10 UTF-16 units (or its whole length when shorter), then the
//   app part; each shortened part ends in "…". Lengths count UTF-16 units, but a cut never
//   falls inside a code point (a surrogate pair stays whole or goes whole), so the result
//   is always well-formed UTF-8. Ill-formed input bytes become U+FFFD.
// - In the device part "(" is written "%28" and ")" "%29"; a collision index of 2 or more
//   is appended as " <index>".
// - DBParseRegistryName splits at the last " (" and drops the last code point (the
//   closing parenthesis) of the device part, turning "%28"/"%29" back into parentheses.
//   No " (" or nothing after it: not a registry name.

#include <optional>
#include <string>
#include <string_view>

std::string DBRegistryNameForPeer(std::string_view appName, std::string_view deviceName, int collisionIndex);

struct DBRegistryNameParts {
    std::string peerName;
    std::string deviceName;
};
std::optional<DBRegistryNameParts> DBParseRegistryName(std::string_view serviceName);

// Service names stay below this many UTF-8 bytes.
inline constexpr size_t kDBRegistryNameLimit = 64;
