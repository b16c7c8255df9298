#pragma once
// PVPeerLimits — how many peers the bus keeps track of at once. The discovery registry and
// the peer registry above it hold the same peers, so they share one cap.

#include <cstddef>

// Peers kept at most, present or not yet forgotten.
inline constexpr size_t kPVMaximumPeers = 512;
// Of those, announced at most from one host (one source address), so that one machine's
// made-up announcements cannot take every place.
inline constexpr size_t kPVMaximumPeersPerHost = 128;
