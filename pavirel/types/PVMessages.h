#pragma once
// The codec of every bus message: one writer and one reader per type.
//
// Writers build the whole message with the standard frame (3, 3, type), write the header
// lengths this system uses (never computed ones) and answer exactly the type's total
// length. Data that would make a message longer than kSendBufferLength is a programming
// error (LK_ASSERT).
//
// Readers take the whole datagram, apply the reader rule (PVMessageRead.h) and answer a
// view or the refusal with its log line. Readers honour the payload offset P (a frame
// longer than 3 bytes is skipped) and each payload's own header length (a longer header
// from a later sender is skipped); every length is checked before the bytes it covers
// are read. Offsets in the comments count from P.
//
// The signed types (7, 16, 17) are in PVSignedMessages.h; the MIDI endpoint list (36) and
// the trigger extra-info record (29) have headers of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavirel/types/PVMessageBytes.h"
#include "pavirel/types/PVMessageRead.h"
#include "pavirel/types/PVMessageType.h"

// --- 2: resource request ------------------------------------------------------------------
// [0] header length 9 (5: no first segment) · [1] u32 resource ID · [5] u32 first segment
struct PVResourceRequest {
    uint8_t headerLength = 0;
    uint32_t resourceID = 0;
    uint32_t firstSegment = 0;  // 0 when the header is shorter than 9
};
std::vector<uint8_t> PVWriteResourceRequest(uint32_t resourceID, uint32_t firstSegment);
PVMessageRead<PVResourceRequest> PVReadResourceRequest(PVBytes message);

// --- 3: resource segment ------------------------------------------------------------------
// [0] header length 17 · [1] u32 resource ID · [5] u8 count · [6] u8 index (both 0 from a
// count of 256) · [7] u16 data length D · [9] u32 count · [13] u32 index · D data bytes at
// [header length]. A count of 0 means "resource not found".
struct PVResourceSegment {
    uint8_t headerLength = 0;
    uint32_t resourceID = 0;
    uint32_t segmentCount = 0;  // the 8-bit fields when the header is 16 bytes or shorter
    uint32_t segmentIndex = 0;
    PVBytes data;
    bool notFound() const { return segmentCount == 0; }
};
inline constexpr size_t kPVResourceSegmentOverhead = 20;  // frame and header
std::vector<uint8_t> PVWriteResourceSegment(uint32_t resourceID, uint32_t segmentCount, uint32_t segmentIndex,
                                            PVBytes data);
// The 20-byte answer for a resource that does not exist.
std::vector<uint8_t> PVWriteResourceNotFound(uint32_t resourceID);
PVMessageRead<PVResourceSegment> PVReadResourceSegment(PVBytes message);

// --- 5: trigger press ---------------------------------------------------------------------
struct PVTriggerPress {
    uint32_t triggerID = 0;
};
std::vector<uint8_t> PVWriteTriggerPress(uint32_t triggerID);
PVMessageRead<PVTriggerPress> PVReadTriggerPress(PVBytes message);

// --- 6: trigger update: the payload is a trigger record -----------------------------------
// [0] u16 record header length · [2] u32 trigger ID · [6] u8 control type · [7] u8 state · …
struct PVTriggerUpdate {
    PVBytes record;  // the whole payload
    uint16_t recordHeaderLength = 0;
    uint32_t triggerID = 0;
    uint8_t controlType = 0;
    uint8_t state = 0;
};
std::vector<uint8_t> PVWriteTriggerUpdate(PVBytes record);
PVMessageRead<PVTriggerUpdate> PVReadTriggerUpdate(PVBytes message);

// --- 8: connection state acknowledgement (no header length) -------------------------------
enum : uint8_t { PVConnectionStateApplied = 0, PVConnectionStateRefusedNotController = 3 };
struct PVConnectionStateAck {
    uint8_t sequence = 0;
    uint8_t status = 0;
};
std::vector<uint8_t> PVWriteConnectionStateAck(uint8_t sequence, uint8_t status);
PVMessageRead<PVConnectionStateAck> PVReadConnectionStateAck(PVBytes message);

// --- 9: ping, 10: ping reply (no header length) --------------------------------------------
struct PVPing {
    uint64_t hostTime = 0;  // nanoseconds
};
std::vector<uint8_t> PVWritePing(uint64_t hostTime);
PVMessageRead<PVPing> PVReadPing(PVBytes message);

struct PVPingReply {
    uint64_t pingTime = 0;  // the ping's time stamp, echoed
    uint64_t hostTime = 0;  // the replier's, in nanoseconds
};
std::vector<uint8_t> PVWritePingReply(uint64_t pingTime, uint64_t hostTime);
PVMessageRead<PVPingReply> PVReadPingReply(PVBytes message);

// --- 13: remote activation ----------------------------------------------------------------
// [0] header length 2 · [1] u8 name length N · N bytes of UTF-8 at [header length]
struct PVRemoteActivation {
    std::string_view name;
};
std::vector<uint8_t> PVWriteRemoteActivation(std::string_view appName);  // names over 255 bytes are cut
PVMessageRead<PVRemoteActivation> PVReadRemoteActivation(PVBytes message);

// --- 14: port attributes ------------------------------------------------------------------
struct PVPortAttributes {
    uint32_t portID = 0;
    uint8_t attributes = 0;
};
std::vector<uint8_t> PVWritePortAttributes(uint32_t portID, uint8_t attributes);
PVMessageRead<PVPortAttributes> PVReadPortAttributes(PVBytes message);

// --- 15: trigger value --------------------------------------------------------------------
// [0] header length 5 · [1] u8 control type 2 (variable) · [2] u32 trigger ID · [6] BE double
struct PVTriggerValue {
    uint8_t controlType = 0;
    uint32_t triggerID = 0;
    double value = 0;
};
std::vector<uint8_t> PVWriteTriggerValue(uint32_t triggerID, double value);
PVMessageRead<PVTriggerValue> PVReadTriggerValue(PVBytes message);

// --- 18: state re-request -----------------------------------------------------------------
// [0] header length 7 · [1] u16 resource index · [3] u32 segment index · [7] 2 zero bytes
struct PVStateRerequest {
    uint16_t resourceIndex = 0;
    uint32_t segmentIndex = 0;
    // Resource index 65,535 with segment 0 cancels the transfer.
    bool isCancel() const { return resourceIndex == 0xFFFF && segmentIndex == 0; }
};
std::vector<uint8_t> PVWriteStateRerequest(uint16_t resourceIndex, uint32_t segmentIndex);
PVMessageRead<PVStateRerequest> PVReadStateRerequest(PVBytes message);

// --- 19: state segment (and the header of 17) ---------------------------------------------
// [0] header length 16 · [1] u8 1 for a resource, 0 for the state dictionary · [2] u16
// parts + 1 · [4] u16 part index · [6] u32 segment count · [10] u32 segment index · [14] u16
// data length D · D data bytes at [header length]
struct PVStateSegmentHeader {
    uint8_t headerLength = 0;
    bool isResource = false;
    uint16_t partCount = 0;  // number of parts + 1 (the dictionary and its resources)
    uint16_t partIndex = 0;  // 0 the dictionary, 1 and up the resources
    uint32_t segmentCount = 0;
    uint32_t segmentIndex = 0;
    PVBytes data;
    // The answer "no state": no parts and no segments.
    bool isEmptyState() const { return partCount == 0 && segmentCount == 0; }
};
using PVStateSegment = PVStateSegmentHeader;
inline constexpr size_t kPVStateSegmentOverhead = 19;  // frame and header
std::vector<uint8_t> PVWriteStateSegment(bool isResource, uint16_t partCount, uint16_t partIndex,
                                         uint32_t segmentCount, uint32_t segmentIndex, PVBytes data);
// Parses the segment header of types 17 and 19 from a payload that holds the fixed 16 bytes
// and its header length; nullopt when the data length runs past the payload.
std::optional<PVStateSegmentHeader> PVParseStateSegmentHeader(PVBytes payload);
// The 19-byte answer "no state".
std::vector<uint8_t> PVWriteEmptyStateSegment();
PVMessageRead<PVStateSegment> PVReadStateSegment(PVBytes message);

// The block that opens the data of a resource's first segment: u8 5 · u16 block length
// (name length + 5) · u16 name length · the name in UTF-8.
std::vector<uint8_t> PVWriteStateNameBlock(std::string_view name);
struct PVStateNameBlock {
    std::string_view name;
    PVBytes rest;  // the data after the block
};
// nullopt when the data does not open with a well-formed block.
std::optional<PVStateNameBlock> PVReadStateNameBlock(PVBytes data);

// --- 20: state push result ----------------------------------------------------------------
// [0] header length 4 · [1] u8 1 · [2] u16 text length N · [4] N bytes of UTF-8
struct PVStatePushResult {
    uint8_t status = 0;
    std::string_view text;
};
std::vector<uint8_t> PVWriteStatePushResult(std::string_view text);
PVMessageRead<PVStatePushResult> PVReadStatePushResult(PVBytes message);

// --- 21: inter-app audio host status ------------------------------------------------------
// [0] header length 9 · [1] u8 status · [2] u32 port ID · [6] u8 3 · [7] u8 unique-ID length
// U · [8] u8 name length N · U + N bytes at [header length]
enum : uint8_t { PVIAAHostStatusHosted = 0, PVIAAHostStatusFailedWithStatus = 1, PVIAAHostStatusFailed = 2 };
struct PVIAAHostStatus {
    uint8_t status = 0;
    uint32_t portID = 0;
    uint8_t kind = 0;  // 3
    std::string_view uniqueID;
    std::string_view name;
};
std::vector<uint8_t> PVWriteIAAHostStatus(uint8_t status, uint32_t portID, std::string_view uniqueID,
                                          std::string_view name);  // each cut to 255 bytes
PVMessageRead<PVIAAHostStatus> PVReadIAAHostStatus(PVBytes message);

// --- 22: application state ----------------------------------------------------------------
struct PVAppState {
    bool foreground = false;
};
std::vector<uint8_t> PVWriteAppState(bool foreground);
PVMessageRead<PVAppState> PVReadAppState(PVBytes message);

// --- 23: metering subscription, 24: its acknowledgement ------------------------------------
struct PVMeteringSubscription {
    uint32_t portID = 0;
    bool subscribe = false;
};
std::vector<uint8_t> PVWriteMeteringSubscription(uint32_t portID, bool subscribe);
PVMessageRead<PVMeteringSubscription> PVReadMeteringSubscription(PVBytes message);

struct PVNoPayload {};
std::vector<uint8_t> PVWriteMeteringSubscriptionAck();
PVMessageRead<PVNoPayload> PVReadMeteringSubscriptionAck(PVBytes message);

// --- 25: level meter ----------------------------------------------------------------------
// [0] header length 21 · [1] u32 port ID · [5] BE double channel 1 · [13] BE double channel 2
struct PVLevelMeter {
    uint32_t portID = 0;
    double level1 = 0;
    double level2 = 0;
};
std::vector<uint8_t> PVWriteLevelMeter(uint32_t portID, double level1, double level2);
PVMessageRead<PVLevelMeter> PVReadLevelMeter(PVBytes message);

// --- 26: state wait -----------------------------------------------------------------------
std::vector<uint8_t> PVWriteStateWait();
PVMessageRead<PVNoPayload> PVReadStateWait(PVBytes message);

// --- 28: trigger button control event -----------------------------------------------------
struct PVTriggerButtonControlEvent {
    uint32_t triggerID = 0;
    uint32_t controlEvents = 0;
};
std::vector<uint8_t> PVWriteTriggerButtonControlEvent(uint32_t triggerID, uint32_t controlEvents);
PVMessageRead<PVTriggerButtonControlEvent> PVReadTriggerButtonControlEvent(PVBytes message);

// --- 32: MIDI destination endpoint --------------------------------------------------------
// [0] u16 header length 15 · [2] u32 endpoint reference · [6] u32 owner's numeric unique ID ·
// [10] u32 port ID · [14] u8 0
struct PVMIDIDestinationEndpoint {
    uint32_t endpoint = 0;
    uint32_t peerID = 0;
    uint32_t portID = 0;
    bool operator==(const PVMIDIDestinationEndpoint&) const = default;
};
inline constexpr size_t kPVMIDIDestinationEndpointLength = 18;
std::vector<uint8_t> PVWriteMIDIDestinationEndpoint(const PVMIDIDestinationEndpoint& endpoint);
PVMessageRead<PVMIDIDestinationEndpoint> PVReadMIDIDestinationEndpoint(PVBytes message);

// --- 34: sender port muted by the hub -----------------------------------------------------
struct PVSenderPortMutedByHost {
    uint32_t portID = 0;
    bool muted = false;
};
std::vector<uint8_t> PVWriteSenderPortMutedByHost(uint32_t portID, bool muted);
PVMessageRead<PVSenderPortMutedByHost> PVReadSenderPortMutedByHost(PVBytes message);

// --- 35: MIDI sender local on -------------------------------------------------------------
// [0] u16 header length (at least 15) · [2]…[9] not interpreted · [10] u32 port ID · [14] u8 flag
struct PVMIDISenderLocalOn {
    uint32_t portID = 0;
    bool localOn = false;
};
std::vector<uint8_t> PVWriteMIDISenderLocalOn(uint32_t portID, bool localOn);
PVMessageRead<PVMIDISenderLocalOn> PVReadMIDISenderLocalOn(PVBytes message);

// --- 37: message dictionary ---------------------------------------------------------------
// [0] u32 sender's numeric unique ID · [4] u32 addressed peer's · [8] u8 public flag · [9] u32
// property-list length N · [13] N bytes of binary property list
struct PVMessageDictionaryMessage {
    uint32_t senderID = 0;
    uint32_t addressedID = 0;
    bool isPublic = false;
    PVBytes propertyList;
};
inline constexpr size_t kPVMessageDictionaryOverhead = 16;
std::vector<uint8_t> PVWriteMessageDictionary(uint32_t senderID, uint32_t addressedID, bool isPublic,
                                              PVBytes propertyList);
PVMessageRead<PVMessageDictionaryMessage> PVReadMessageDictionary(PVBytes message);
