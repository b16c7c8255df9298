#pragma once
// Values every layer of the bus shares: peer types, datagram limits and send statuses.
#include <cstdint>
#include <vector>

#include "pavirel/types/PVMessageType.h"

// What a DBPeer stands for.
enum DBPeerType : int32_t {
    DBPeerTypeUnknown = -1,  // not known yet (a stand-in)
    DBPeerTypeLocal = 0,     // another app on this device; a peer local once stays local
    DBPeerTypeRemote = 1,    // an app on another device
    DBPeerTypeSelf = 2,      // this app: the loopback peer
};
inline bool DBPeerTypeIsLocal(int32_t type) {
    return type == DBPeerTypeLocal || type == DBPeerTypeSelf;
}
inline bool DBPeerTypeIsRemote(int32_t type) {
    return type == DBPeerTypeRemote;
}

// Send statuses (0 = sent).
inline constexpr int32_t kDBSendStatusSent = 0;
inline constexpr int32_t kDBSendStatusTooLong = -1;       // longer than kDBMaximumDatagramLength
inline constexpr int32_t kDBSendStatusRefused = -1232;    // the system refused the datagram
inline constexpr int32_t kDBSendStatusNoSpace = -1233;    // send buffer full; wait for "can send"
inline constexpr int32_t kDBSendStatusNoAddress = -1235;  // the peer has no address

inline constexpr size_t kDBMaximumDatagramLength = 65536;

// A socket address in its key-byte form (net::SocketAddress::keyBytes()).
using DBAddress = std::vector<uint8_t>;

inline constexpr const char* kDBLocalEndpointCanSendNotification = "DBLocalEndpointCanSendNotification";
inline constexpr const char* kDBPeerCanSendNotification = "DBPeerCanSendNotification";
inline constexpr const char* kDBRegistryPeerDidAppearNotification = "DBRegistryPeerDidAppearNotification";
inline constexpr const char* kDBRegistryPeerDidDisappearNotification =
    "DBRegistryPeerDidDisappearNotification";
// Posted by the network registry (object the registry, main thread) each time it sees its own
// published service resolved, with the service's name under "name": after a name collision
// moved the app to a suffix, the new name arrives here (readyForFullMetadata stays YES).
inline constexpr const char* kDBRegistryOwnServiceSeenNotification = "DBRegistryOwnServiceSeenNotification";
