#pragma once
// The identity an endpoint publishes as "deviceID".
//
// What a caller may rely on:
// - A hub (PVNameIsPavirelApp) with a known hardware address uses that address.
// - Every other app, and a hub whose hardware address cannot be read, uses the user
//   default "DBLocalEndpoint ID": when it is absent or empty a new UUID string is made,
//   stored and synchronised at once, so every installation keeps one ID across launches.
// - The answer is never empty.

#include <optional>
#include <string>
#include <string_view>

namespace fnd {
class UserDefaults;
}

inline constexpr const char* kDBLocalEndpointIDKey = "DBLocalEndpoint ID";

std::string DBLocalEndpointUniqueID(std::string_view endpointName,
                                    const std::optional<std::string>& hardwareAddress,
                                    fnd::UserDefaults& defaults);
