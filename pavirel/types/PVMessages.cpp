/*
 * Writes and reads each bus message type. Every writer starts a PVMessageWriter with the frame,
 * appends the payload fields, and passes through finish(), which asserts the exact total and the
 * send-buffer bound. Readers first run check(): a broken frame gives BadFrame, and a payload
 * shorter than the type's fixed part or its own 8-bit header length gives Invalid. They then bound
 * any declared variable length by the payload before building a view. Text and data fields are
 * views into the message bytes, so a result stays valid only while those bytes do.
 */
#include "pavirel/types/PVMessages.h"

#include "platform/foundation/Assert.h"
#include "platform/foundation/Utf8.h"

namespace {

constexpr PVLogChannel kSystem = PVLogChannel::SystemLog;

// No bounds check here: every caller has already proved at + length fits within p.
std::string_view textAt(PVBytes p, size_t at, size_t length) {
    return {reinterpret_cast<const char*>(p.data() + at), length};
}

// expectedTotal is the frame's 3 bytes plus the payload; a mismatch means a writer's field list
// and its declared length have drifted apart.
std::vector<uint8_t> finish(PVMessageWriter& w, size_t expectedTotal) {
    LK_ASSERT(w.size() == expectedTotal, "A bus message was not written at its exact length.");
    LK_ASSERT(w.size() <= kSendBufferLength, "A bus message is longer than the send buffer.");
    return w.take();
}

// The payload when the frame holds and the payload has at least `minimum` bytes and its
// 8-bit header length; the refusal otherwise.
template <typename T>
struct Checked {
    // Exactly one of payload and refusal is set.
    std::optional<PVBytes> payload;
    std::optional<PVMessageRead<T>> refusal;
};

// Pass headerLengthByte false for types whose payload does not open with an 8-bit header length
// (16-bit header or no header at all). Then only minimum is checked.
template <typename T>
Checked<T> check(PVBytes message, uint8_t type, size_t minimum, const char* log,
                 bool headerLengthByte = true) {
    auto p = PVMessagePayload(message, type);
    if (!p) return {std::nullopt, PVMessageRead<T>::badFrame()};
    // With minimum 0 the header byte is not consulted, since the payload may be empty. A refusal
    // logs to the system log when log is set and stays silent when it is null.
    if (p->size() < minimum || (headerLengthByte && minimum > 0 && p->size() < (*p)[0]))
        return {std::nullopt, PVMessageRead<T>::invalid(log, kSystem)};
    return {p, std::nullopt};
}

}  // namespace

// --- 2 -----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteResourceRequest(uint32_t resourceID, uint32_t firstSegment) {
    PVMessageWriter w(PVMessageTypeResourceRequest);
    // Header length 9 covers itself, the resource ID and the first segment; 3 + 9 gives the
    // 12-byte total.
    w.put8(9).put32(resourceID).put32(firstSegment);
    return finish(w, 12);
}

PVMessageRead<PVResourceRequest> PVReadResourceRequest(PVBytes message) {
    auto c = check<PVResourceRequest>(message, PVMessageTypeResourceRequest, 5,
                                      "Invalid resource request message from %@");
    if (c.refusal) return *c.refusal;
    PVBytes p = *c.payload;
    PVResourceRequest r;
    r.headerLength = p[0];
    r.resourceID = PVRead32(p, 1);
    // A header shorter than 9 bytes carries no first segment, and the request then starts from
    // segment 0.
    r.firstSegment = r.headerLength >= 9 ? PVRead32(p, 5) : 0;  // inside the header, so inside p
    return r;
}

// --- 3 -----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteResourceSegment(uint32_t resourceID, uint32_t segmentCount, uint32_t segmentIndex,
                                            PVBytes data) {
    LK_ASSERT(data.size() <= kSendBufferLength - kPVResourceSegmentOverhead,
              "A resource segment is longer than the send buffer.");
    PVMessageWriter w(PVMessageTypeResourceSegment, kPVResourceSegmentOverhead + data.size());
    // Counts under 256 are also written into the one-byte fields at payload bytes 5 and 6; larger
    // counts leave those bytes 0 and live only in the 32-bit fields at 9 and 13. For example, a
    // count of 300 writes 0 and 0 there.
    bool small = segmentCount < 256;
    w.put8(17).put32(resourceID);
    w.put8(small ? uint8_t(segmentCount) : 0).put8(small ? uint8_t(segmentIndex) : 0);
    // The data starts right after the 17-byte header, and its 16-bit length is at payload byte 7.
    w.put16(uint16_t(data.size())).put32(segmentCount).put32(segmentIndex).putBytes(data);
    return finish(w, kPVResourceSegmentOverhead + data.size());
}

std::vector<uint8_t> PVWriteResourceNotFound(uint32_t resourceID) {
    // A segment with zero count, zero index and no data.
    return PVWriteResourceSegment(resourceID, 0, 0, {});
}

PVMessageRead<PVResourceSegment> PVReadResourceSegment(PVBytes message) {
    const char* log = "Invalid info reply packet from %@";
    auto c = check<PVResourceSegment>(message, PVMessageTypeResourceSegment, 17, log);
    if (c.refusal) return *c.refusal;
    PVBytes p = *c.payload;
    PVResourceSegment s;
    s.headerLength = p[0];
    uint16_t length = PVRead16(p, 7);
    // Header and data together must fit the payload; the sum is taken in size_t, so a large length
    // cannot wrap.
    if (p.size() < size_t(s.headerLength) + length) return PVMessageRead<PVResourceSegment>::invalid(log);
    s.resourceID = PVRead32(p, 1);
    // Readers take the 32-bit count and index only when the sender's header reaches them.
    // Otherwise the one-byte fields at 5 and 6 are used.
    if (s.headerLength >= 17) {
        s.segmentCount = PVRead32(p, 9);
        s.segmentIndex = PVRead32(p, 13);
    } else {
        s.segmentCount = p[5];
        s.segmentIndex = p[6];
    }
    // Data begins at the declared header length, not at a fixed 17, so a longer header is skipped
    // over.
    s.data = p.subspan(s.headerLength, length);
    return s;
}

// --- 5 -----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteTriggerPress(uint32_t triggerID) {
    PVMessageWriter w(PVMessageTypeTriggerPress);
    // Header length 5: itself plus the 32-bit trigger ID; refusals of this type are silent.
    w.put8(5).put32(triggerID);
    return finish(w, 8);
}

PVMessageRead<PVTriggerPress> PVReadTriggerPress(PVBytes message) {
    auto c = check<PVTriggerPress>(message, PVMessageTypeTriggerPress, 5, nullptr);
    if (c.refusal) return *c.refusal;
    return PVTriggerPress{PVRead32(*c.payload, 1)};
}

// --- 6 -----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteTriggerUpdate(PVBytes record) {
    LK_ASSERT(record.size() <= kSendBufferLength - 3, "A trigger record is longer than the send buffer.");
    PVMessageWriter w(PVMessageTypeTriggerUpdate, 3 + record.size());
    // The record goes in unchanged as the whole payload; it carries its own 16-bit header length
    // at its start.
    w.putBytes(record);
    return finish(w, 3 + record.size());
}

PVMessageRead<PVTriggerUpdate> PVReadTriggerUpdate(PVBytes message) {
    // Eight bytes cover the 16-bit record header length, the trigger ID at 2, the control type at
    // 6 and the state at 7.
    auto c = check<PVTriggerUpdate>(message, PVMessageTypeTriggerUpdate, 8, nullptr, false);
    if (c.refusal) return *c.refusal;
    PVBytes p = *c.payload;
    PVTriggerUpdate u;
    u.recordHeaderLength = PVRead16(p, 0);
    if (p.size() < u.recordHeaderLength) return PVMessageRead<PVTriggerUpdate>::invalid(nullptr);
    // The record view spans the whole payload, including its header, so it can be passed on as
    // written.
    u.record = p;
    u.triggerID = PVRead32(p, 2);
    u.controlType = p[6];
    u.state = p[7];
    return u;
}

// --- 8 -----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteConnectionStateAck(uint8_t sequence, uint8_t status) {
    PVMessageWriter w(PVMessageTypeConnectionStateAck);
    // Two bare bytes with no header length, 5 bytes in all.
    w.put8(sequence).put8(status);
    return finish(w, 5);
}

PVMessageRead<PVConnectionStateAck> PVReadConnectionStateAck(PVBytes message) {
    auto c = check<PVConnectionStateAck>(message, PVMessageTypeConnectionStateAck, 2, nullptr, false);
    if (c.refusal) return *c.refusal;
    return PVConnectionStateAck{(*c.payload)[0], (*c.payload)[1]};
}

// --- 9, 10 -------------------------------------------------------------------------------
std::vector<uint8_t> PVWritePing(uint64_t hostTime) {
    PVMessageWriter w(PVMessageTypePing);
    // The 64-bit time is the entire payload; 3 + 8 = 11.
    w.put64(hostTime);
    return finish(w, 11);
}

PVMessageRead<PVPing> PVReadPing(PVBytes message) {
    auto c = check<PVPing>(message, PVMessageTypePing, 8, nullptr, false);
    if (c.refusal) return *c.refusal;
    return PVPing{PVRead64(*c.payload, 0)};
}

std::vector<uint8_t> PVWritePingReply(uint64_t pingTime, uint64_t hostTime) {
    PVMessageWriter w(PVMessageTypePingReply);
    // The two 64-bit times follow each other directly: 3 + 16 = 19 bytes.
    w.put64(pingTime).put64(hostTime);
    return finish(w, 19);
}

PVMessageRead<PVPingReply> PVReadPingReply(PVBytes message) {
    auto c = check<PVPingReply>(message, PVMessageTypePingReply, 16, nullptr, false);
    if (c.refusal) return *c.refusal;
    return PVPingReply{PVRead64(*c.payload, 0), PVRead64(*c.payload, 8)};
}

// --- 13 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteRemoteActivation(std::string_view appName) {
    // fnd::utf8::prefix cuts the name to at most 255 bytes, so its size fits the one-byte length
    // field.
    std::string_view name = fnd::utf8::prefix(appName, 255);
    PVMessageWriter w(PVMessageTypeRemoteActivation, 5 + name.size());
    // Header length 2 (itself and the name length), then the name bytes.
    w.put8(2).put8(uint8_t(name.size())).putBytes(name);
    return finish(w, 5 + name.size());
}

PVMessageRead<PVRemoteActivation> PVReadRemoteActivation(PVBytes message) {
    const char* log = "Invalid remote activation request from %@";
    auto c = check<PVRemoteActivation>(message, PVMessageTypeRemoteActivation, 2, log);
    if (c.refusal) return *c.refusal;
    PVBytes p = *c.payload;
    size_t header = p[0], length = p[1];
    // The name starts at the declared header length; the header and the name together must fit the
    // payload.
    if (p.size() < header + length) return PVMessageRead<PVRemoteActivation>::invalid(log);
    return PVRemoteActivation{textAt(p, header, length)};
}

// --- 14 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWritePortAttributes(uint32_t portID, uint8_t attributes) {
    PVMessageWriter w(PVMessageTypePortAttributes);
    // Header length 6: itself, the port ID and the attribute byte, 9 bytes in all.
    w.put8(6).put32(portID).put8(attributes);
    return finish(w, 9);
}

PVMessageRead<PVPortAttributes> PVReadPortAttributes(PVBytes message) {
    auto c = check<PVPortAttributes>(message, PVMessageTypePortAttributes, 6,
                                     "Invalid port attribute update message from %@");
    if (c.refusal) return *c.refusal;
    return PVPortAttributes{PVRead32(*c.payload, 1), (*c.payload)[5]};
}

// --- 15 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteTriggerValue(uint32_t triggerID, double value) {
    PVMessageWriter w(PVMessageTypeTriggerValue);
    // Payload byte 1 is written as 2 and read back as the first field. The declared header length
    // of 5 is below the 14-byte minimum, so the header check never tightens it.
    w.put8(5).put8(2).put32(triggerID).putBigEndianDouble(value);
    return finish(w, 17);
}

PVMessageRead<PVTriggerValue> PVReadTriggerValue(PVBytes message) {
    auto c = check<PVTriggerValue>(message, PVMessageTypeTriggerValue, 14, nullptr);
    if (c.refusal) return *c.refusal;
    PVBytes p = *c.payload;
    // The double is stored big-endian at payload byte 6, unlike the little-endian integers.
    return PVTriggerValue{p[1], PVRead32(p, 2), PVReadBigEndianDouble(p, 6)};
}

// --- 18 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteStateRerequest(uint16_t resourceIndex, uint32_t segmentIndex) {
    PVMessageWriter w(PVMessageTypeStateRerequest);
    // Header length 7 covers the length byte, the 16-bit resource index and the 32-bit segment
    // index; two zero bytes follow past the header, making 12 bytes in all.
    w.put8(7).put16(resourceIndex).put32(segmentIndex).put16(0);
    return finish(w, 12);
}

PVMessageRead<PVStateRerequest> PVReadStateRerequest(PVBytes message) {
    auto c = check<PVStateRerequest>(message, PVMessageTypeStateRerequest, 7,
                                     "Invalid state request message from %@");
    if (c.refusal) return *c.refusal;
    return PVStateRerequest{PVRead16(*c.payload, 1), PVRead32(*c.payload, 3)};
}

// --- 19 ----------------------------------------------------------------------------------
namespace {

void putStateSegmentHeader(PVMessageWriter& w, bool isResource, uint16_t partCount, uint16_t partIndex,
                           uint32_t segmentCount, uint32_t segmentIndex, size_t dataLength) {
    // 16 bytes: length, resource flag, part count and index (16 bits each), segment count and
    // index (32 bits each), data length (16 bits).
    w.put8(16).put8(isResource ? 1 : 0).put16(partCount).put16(partIndex);
    w.put32(segmentCount).put32(segmentIndex).put16(uint16_t(dataLength));
}

}  // namespace

// Shared by the state-segment reader and any caller that already holds a checked payload. The
// result is nullopt when the header plus the 16-bit data length at byte 14 runs past p.
std::optional<PVStateSegmentHeader> PVParseStateSegmentHeader(PVBytes p) {
    // The caller has checked the fixed 16 bytes and the header length.
    PVStateSegmentHeader h;
    h.headerLength = p[0];
    uint16_t length = PVRead16(p, 14);
    if (p.size() < size_t(h.headerLength) + length) return std::nullopt;
    h.isResource = p[1] != 0;
    h.partCount = PVRead16(p, 2);
    h.partIndex = PVRead16(p, 4);
    h.segmentCount = PVRead32(p, 6);
    h.segmentIndex = PVRead32(p, 10);
    // Data starts at the declared header length, so a header longer than 16 bytes is skipped.
    h.data = p.subspan(h.headerLength, length);
    return h;
}

std::vector<uint8_t> PVWriteStateSegment(bool isResource, uint16_t partCount, uint16_t partIndex,
                                         uint32_t segmentCount, uint32_t segmentIndex, PVBytes data) {
    LK_ASSERT(data.size() <= kSendBufferLength - kPVStateSegmentOverhead,
              "A state segment is longer than the send buffer.");
    PVMessageWriter w(PVMessageTypeStateSegment, kPVStateSegmentOverhead + data.size());
    putStateSegmentHeader(w, isResource, partCount, partIndex, segmentCount, segmentIndex, data.size());
    w.putBytes(data);
    return finish(w, kPVStateSegmentOverhead + data.size());
}

std::vector<uint8_t> PVWriteEmptyStateSegment() {
    // Every header field zero and no data.
    return PVWriteStateSegment(false, 0, 0, 0, 0, {});
}

PVMessageRead<PVStateSegment> PVReadStateSegment(PVBytes message) {
    auto c = check<PVStateSegment>(message, PVMessageTypeStateSegment, 16, nullptr);
    if (c.refusal) return *c.refusal;
    auto h = PVParseStateSegmentHeader(*c.payload);
    if (!h) return PVMessageRead<PVStateSegment>::invalid(nullptr);
    return *h;
}

std::vector<uint8_t> PVWriteStateNameBlock(std::string_view name) {
    // Cutting the name to 0xFFFF - 5 bytes keeps the block length, name plus 5, inside 16 bits.
    std::string_view cut = fnd::utf8::prefix(name, 0xFFFF - 5);
    std::vector<uint8_t> block;
    block.reserve(5 + cut.size());
    uint16_t blockLength = uint16_t(cut.size() + 5), nameLength = uint16_t(cut.size());
    // Block header: marker 5, the 16-bit block length, then the 16-bit name length; "ab" becomes
    // {5, 7, 0, 2, 0, 'a', 'b'}.
    block = {5, uint8_t(blockLength), uint8_t(blockLength >> 8), uint8_t(nameLength),
             uint8_t(nameLength >> 8)};
    block.insert(block.end(), cut.begin(), cut.end());
    return block;
}

std::optional<PVStateNameBlock> PVReadStateNameBlock(PVBytes data) {
    if (data.size() < 5 || data[0] != 5) return std::nullopt;
    size_t blockLength = PVRead16(data, 1), nameLength = PVRead16(data, 3);
    // The block must hold its 5-byte header and the name, and the data must hold the whole block;
    // both sums are in size_t.
    if (blockLength < 5 + nameLength || data.size() < blockLength) return std::nullopt;
    // Anything in data after blockLength is handed back as the rest, so blocks can be read one
    // after another.
    return PVStateNameBlock{textAt(data, 5, nameLength), data.subspan(blockLength)};
}

// --- 20 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteStatePushResult(std::string_view text) {
    // Cutting the text to kSendBufferLength - 7 keeps the 3-byte frame plus the 4-byte header
    // inside the send buffer.
    std::string_view cut = fnd::utf8::prefix(text, kSendBufferLength - 7);
    PVMessageWriter w(PVMessageTypeStatePushResult, 7 + cut.size());
    // Header length 4, payload byte 1 written as 1 and read back as the first field, then the
    // 16-bit text length and the text.
    w.put8(4).put8(1).put16(uint16_t(cut.size())).putBytes(cut);
    return finish(w, 7 + cut.size());
}

PVMessageRead<PVStatePushResult> PVReadStatePushResult(PVBytes message) {
    auto c = check<PVStatePushResult>(message, PVMessageTypeStatePushResult, 4, nullptr);
    if (c.refusal) return *c.refusal;
    PVBytes p = *c.payload;
    size_t header = p[0], length = PVRead16(p, 2);
    // The text starts at the declared header length and must end within the payload.
    if (p.size() < header + length) return PVMessageRead<PVStatePushResult>::invalid(nullptr);
    return PVStatePushResult{p[1], textAt(p, header, length)};
}

// --- 21 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteIAAHostStatus(uint8_t status, uint32_t portID, std::string_view uniqueID,
                                          std::string_view name) {
    // Both strings are cut to 255 bytes so their lengths fit the one-byte fields at payload bytes
    // 7 and 8.
    std::string_view id = fnd::utf8::prefix(uniqueID, 255), n = fnd::utf8::prefix(name, 255);
    size_t total = 12 + id.size() + n.size();
    PVMessageWriter w(PVMessageTypeIAAHostStatus, total);
    // Header length 9: status, 32-bit port ID at 2, payload byte 6 written as 3, then the two
    // lengths; total 12 plus both strings.
    w.put8(9).put8(status).put32(portID).put8(3).put8(uint8_t(id.size())).put8(uint8_t(n.size()));
    w.putBytes(id).putBytes(n);
    return finish(w, total);
}

PVMessageRead<PVIAAHostStatus> PVReadIAAHostStatus(PVBytes message) {
    auto c = check<PVIAAHostStatus>(message, PVMessageTypeIAAHostStatus, 9, nullptr);
    if (c.refusal) return *c.refusal;
    PVBytes p = *c.payload;
    size_t header = p[0], idLength = p[7], nameLength = p[8];
    // The ID follows the header directly and the name follows the ID, so all three lengths
    // together must fit the payload.
    if (p.size() < header + idLength + nameLength) return PVMessageRead<PVIAAHostStatus>::invalid(nullptr);
    return PVIAAHostStatus{p[1], PVRead32(p, 2), p[6], textAt(p, header, idLength),
                           textAt(p, header + idLength, nameLength)};
}

// --- 22 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteAppState(bool foreground) {
    PVMessageWriter w(PVMessageTypeAppState);
    // Header length 2 and a foreground flag; any nonzero flag reads back as true.
    w.put8(2).put8(foreground ? 1 : 0);
    return finish(w, 5);
}

PVMessageRead<PVAppState> PVReadAppState(PVBytes message) {
    auto c = check<PVAppState>(message, PVMessageTypeAppState, 2,
                               "Invalid application state update message from %@");
    if (c.refusal) return *c.refusal;
    return PVAppState{(*c.payload)[1] != 0};
}

// --- 23, 24 ------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteMeteringSubscription(uint32_t portID, bool subscribe) {
    PVMessageWriter w(PVMessageTypeMeteringSubscription);
    // Header length 6: port ID, then the subscribe flag at payload byte 5.
    w.put8(6).put32(portID).put8(subscribe ? 1 : 0);
    return finish(w, 9);
}

PVMessageRead<PVMeteringSubscription> PVReadMeteringSubscription(PVBytes message) {
    auto c = check<PVMeteringSubscription>(message, PVMessageTypeMeteringSubscription, 6,
                                           "Invalid sender metering subscription message from %@");
    if (c.refusal) return *c.refusal;
    return PVMeteringSubscription{PVRead32(*c.payload, 1), (*c.payload)[5] != 0};
}

std::vector<uint8_t> PVWriteMeteringSubscriptionAck() {
    PVMessageWriter w(PVMessageTypeMeteringSubscriptionAck);
    // Frame only: the payload is empty and the total is 3.
    return finish(w, 3);
}

PVMessageRead<PVNoPayload> PVReadMeteringSubscriptionAck(PVBytes message) {
    // Only the frame is checked, so any trailing payload is ignored.
    if (!PVMessagePayload(message, PVMessageTypeMeteringSubscriptionAck))
        return PVMessageRead<PVNoPayload>::badFrame();
    return PVNoPayload{};
}

// --- 25 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteLevelMeter(uint32_t portID, double level1, double level2) {
    PVMessageWriter w(PVMessageTypeLevelMeter);
    // Header length 21: port ID, then two big-endian doubles at payload bytes 5 and 13; 24 bytes
    // in all.
    w.put8(21).put32(portID).putBigEndianDouble(level1).putBigEndianDouble(level2);
    return finish(w, 24);
}

PVMessageRead<PVLevelMeter> PVReadLevelMeter(PVBytes message) {
    auto c = check<PVLevelMeter>(message, PVMessageTypeLevelMeter, 21, nullptr);
    if (c.refusal) return *c.refusal;
    PVBytes p = *c.payload;
    return PVLevelMeter{PVRead32(p, 1), PVReadBigEndianDouble(p, 5), PVReadBigEndianDouble(p, 13)};
}

// --- 26 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteStateWait() {
    PVMessageWriter w(PVMessageTypeStateWait);
    return finish(w, 3);
}

PVMessageRead<PVNoPayload> PVReadStateWait(PVBytes message) {
    // Frame only, as for the metering acknowledgement; the payload is not looked at.
    if (!PVMessagePayload(message, PVMessageTypeStateWait)) return PVMessageRead<PVNoPayload>::badFrame();
    return PVNoPayload{};
}

// --- 28 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteTriggerButtonControlEvent(uint32_t triggerID, uint32_t controlEvents) {
    PVMessageWriter w(PVMessageType_TriggerButtonControlEvent);
    // Header length 9: trigger ID, then the control-event mask; 12 bytes in all.
    w.put8(9).put32(triggerID).put32(controlEvents);
    return finish(w, 12);
}

PVMessageRead<PVTriggerButtonControlEvent> PVReadTriggerButtonControlEvent(PVBytes message) {
    auto c = check<PVTriggerButtonControlEvent>(message, PVMessageType_TriggerButtonControlEvent, 9, nullptr);
    if (c.refusal) return *c.refusal;
    return PVTriggerButtonControlEvent{PVRead32(*c.payload, 1), PVRead32(*c.payload, 5)};
}

// --- 32 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteMIDIDestinationEndpoint(const PVMIDIDestinationEndpoint& e) {
    PVMessageWriter w(PVMessageTypeMIDIDestinationEndpoint);
    // A 16-bit header length of 15 (itself, three 32-bit fields and a zero byte) gives
    // kPVMIDIDestinationEndpointLength, the 18-byte item the endpoint list embeds.
    w.put16(15).put32(e.endpoint).put32(e.peerID).put32(e.portID).put8(0);
    return finish(w, kPVMIDIDestinationEndpointLength);
}

PVMessageRead<PVMIDIDestinationEndpoint> PVReadMIDIDestinationEndpoint(PVBytes message) {
    auto c =
        check<PVMIDIDestinationEndpoint>(message, PVMessageTypeMIDIDestinationEndpoint, 14, nullptr, false);
    if (c.refusal) return *c.refusal;
    PVBytes p = *c.payload;
    // The 16-bit header length must also fit; a declared 15 with only 14 bytes present is refused,
    // silently.
    if (p.size() < PVRead16(p, 0)) return PVMessageRead<PVMIDIDestinationEndpoint>::invalid(nullptr);
    return PVMIDIDestinationEndpoint{PVRead32(p, 2), PVRead32(p, 6), PVRead32(p, 10)};
}

// --- 34 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteSenderPortMutedByHost(uint32_t portID, bool muted) {
    PVMessageWriter w(PVMessageTypeSenderPortMutedByHost);
    w.put8(6).put32(portID).put8(muted ? 1 : 0);
    return finish(w, 9);
}

PVMessageRead<PVSenderPortMutedByHost> PVReadSenderPortMutedByHost(PVBytes message) {
    auto c = check<PVSenderPortMutedByHost>(message, PVMessageTypeSenderPortMutedByHost, 6, nullptr);
    if (c.refusal) return *c.refusal;
    return PVSenderPortMutedByHost{PVRead32(*c.payload, 1), (*c.payload)[5] != 0};
}

// --- 35 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteMIDISenderLocalOn(uint32_t portID, bool localOn) {
    PVMessageWriter w(PVMessageTypeMIDISenderLocalOn);
    // A 16-bit header length of 15, eight zero bytes, the port ID at payload byte 10 and the flag
    // at 14: 18 bytes in all.
    w.put16(15).putZeros(8).put32(portID).put8(localOn ? 1 : 0);
    return finish(w, 18);
}

PVMessageRead<PVMIDISenderLocalOn> PVReadMIDISenderLocalOn(PVBytes message) {
    auto c = check<PVMIDISenderLocalOn>(message, PVMessageTypeMIDISenderLocalOn, 15, nullptr, false);
    if (c.refusal) return *c.refusal;
    PVBytes p = *c.payload;
    // As for type 32, the declared 16-bit header length has to fit in the payload as well as the
    // fixed 15 bytes.
    if (p.size() < PVRead16(p, 0)) return PVMessageRead<PVMIDISenderLocalOn>::invalid(nullptr);
    return PVMIDISenderLocalOn{PVRead32(p, 10), p[14] != 0};
}

// --- 37 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteMessageDictionary(uint32_t senderID, uint32_t addressedID, bool isPublic,
                                              PVBytes propertyList) {
    LK_ASSERT(propertyList.size() <= kSendBufferLength - kPVMessageDictionaryOverhead,
              "A message dictionary is longer than the send buffer.");
    size_t total = kPVMessageDictionaryOverhead + propertyList.size();
    PVMessageWriter w(PVMessageTypeMessageDictionary, total);
    // No header length: sender ID, addressed ID, public flag at 8, then the 32-bit list length at
    // 9 and the list from 13.
    w.put32(senderID).put32(addressedID).put8(isPublic ? 1 : 0).put32(uint32_t(propertyList.size()));
    w.putBytes(propertyList);
    return finish(w, total);
}

PVMessageRead<PVMessageDictionaryMessage> PVReadMessageDictionary(PVBytes message) {
    using R = PVMessageRead<PVMessageDictionaryMessage>;
    const char* log = "Error: Message dictionary is too large!";
    auto p = PVMessagePayload(message, PVMessageTypeMessageDictionary);
    if (!p) return R::badFrame();
    // Refusals of this type go to the SDK log instead of the system log.
    if (p->size() < 13) return R::invalid(log, PVLogChannel::SDKLog);
    uint32_t length = PVRead32(*p, 9);
    // Subtracting instead of adding keeps the check from wrapping: a declared length of 0xFFFFFFFF
    // in a 20-byte payload compares 7 with it and is refused.
    if (p->size() - 13 < length) return R::invalid(log, PVLogChannel::SDKLog);
    return PVMessageDictionaryMessage{PVRead32(*p, 0), PVRead32(*p, 4), (*p)[8] != 0, p->subspan(13, length)};
}

// True for each PVMessageType value except 29, the record type, and false for everything else,
// including kPVMessageTypeNone.
bool PVMessageTypeIsKnown(uint8_t type) {
    switch (type) {
        case 2:
        case 3:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
        case 24:
        case 25:
        case 26:
        case 28:
        case 32:
        case 34:
        case 35:
        case 36:
        case 37:
            return true;
        default:
            return false;
    }
}
