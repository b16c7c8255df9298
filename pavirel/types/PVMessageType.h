#pragma once
// The bus message types and the frame every message opens with:
//   byte 0  format marker, always 3
//   byte 1  payload offset P (writers write 3; readers find the payload through it)
//   byte 2  message type
// Integers in payloads are little-endian and unsigned unless marked; doubles are
// big-endian IEEE 754. A message is at most kSendBufferLength bytes.

#include <cstddef>
#include <cstdint>

enum PVMessageType : uint8_t {
    PVMessageTypeResourceRequest = 2,
    PVMessageTypeResourceSegment = 3,
    PVMessageTypeTriggerPress = 5,
    PVMessageTypeTriggerUpdate = 6,
    PVMessageTypeConnectionGraph = 7,
    PVMessageTypeConnectionStateAck = 8,
    PVMessageTypePing = 9,
    PVMessageTypePingReply = 10,
    PVMessageTypeRemoteActivation = 13,
    PVMessageTypePortAttributes = 14,
    PVMessageTypeTriggerValue = 15,
    PVMessageTypeStatePull = 16,
    PVMessageTypeStatePush = 17,
    PVMessageTypeStateRerequest = 18,
    PVMessageTypeStateSegment = 19,
    PVMessageTypeStatePushResult = 20,
    PVMessageTypeIAAHostStatus = 21,
    PVMessageTypeAppState = 22,
    PVMessageTypeMeteringSubscription = 23,
    PVMessageTypeMeteringSubscriptionAck = 24,
    PVMessageTypeLevelMeter = 25,
    PVMessageTypeStateWait = 26,
    PVMessageType_TriggerButtonControlEvent = 28,
    PVMessageTypeTriggerExtraInfoRecord = 29,  // never sent: the type byte of the record PVTriggerExtraInfo
    PVMessageTypeMIDIDestinationEndpoint = 32,
    PVMessageTypeSenderPortMutedByHost = 34,
    PVMessageTypeMIDISenderLocalOn = 35,
    PVMessageTypeMIDIEndpointList = 36,
    PVMessageTypeMessageDictionary = 37,
};

// "No type": what PVMessageGetType answers for something that is not a message.
inline constexpr uint8_t kPVMessageTypeNone = 255;
inline constexpr uint8_t kPVMessageFormatMarker = 3;
inline constexpr uint8_t kPVMessageHeaderLength = 3;  // the frame; what writers put in byte 1
inline constexpr size_t kSendBufferLength = 16384;

// Byte 2 when bytes is set and length is at least 3, else kPVMessageTypeNone.
inline uint8_t PVMessageGetType(const uint8_t* bytes, size_t length) {
    return bytes && length >= 3 ? bytes[2] : kPVMessageTypeNone;
}

// Whether the value is a message type of this system (29 is a record, not a message).
bool PVMessageTypeIsKnown(uint8_t type);
