#pragma once
// Names of the notifications the controller posts on the default centre, and how to read
// the peer they are about: like the discovery registry's, a peer notification carries the
// PVPeer as its object reference (Notification::objectRef) and its numeric unique ID under
// "peer" in the user info; its `object` is the controller.

#include <memory>

#include "platform/foundation/NotificationCenter.h"

class PVPeer;

inline constexpr const char* kPVConnectedNotification = "PVConnectedNotification";
inline constexpr const char* kPVDisconnectedNotification = "PVDisconnectedNotification";
inline constexpr const char* kPVConnectionsChangedNotification = "PVConnectionsChangedNotification";
inline constexpr const char* kPVPeerAppearedNotification = "PVPeerAppearedNotification";
inline constexpr const char* kPVPeerDisappearedNotification = "PVPeerDisappearedNotification";
inline constexpr const char* kPVPeerAttributesChangedNotification = "PVPeerAttributesChangedNotification";
inline constexpr const char* kPVPavirelControllerDidLoadPeerIconNotification =
    "PVPavirelControllerDidLoadPeerIconNotification";
inline constexpr const char* kPVAudioUnitSourceAudioUnitConnectedNotification =
    "PVAudioUnitSourceAudioUnitConnectedNotification";
inline constexpr const char* kPVAudioUnitSourceAudioUnitDisconnectedNotification =
    "PVAudioUnitSourceAudioUnitDisconnectedNotification";
inline constexpr const char* kPVPavirelControllerErrorDomain = "PVPavirelControllerErrorDomain";

// The PVPeer a peer notification is about (null for other notifications).
std::shared_ptr<PVPeer> PVPeerOfNotification(const fnd::Notification& notification);
// Posts a peer notification.
void PVPostPeerNotification(const char* name, const void* controller, const std::shared_ptr<PVPeer>& peer);
