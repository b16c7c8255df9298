/*
 * Tests the bus message codec from a table. allTypes gives one case per known message type: the
 * bytes its writer produced, the expected total and header-length byte, the payload's fixed
 * minimum, the refusal log line and channel, and a typed reader wrapped to return a common
 * outcome. The generic tests loop over that table to check the frame, round trips, a payload
 * offset of 5, silent dropping of broken frames, short payloads, every truncation and header
 * lengths past the end. Type-specific tests then cover single formats. Every read goes through an
 * Exact block, so AddressSanitizer flags any byte read past the datagram.
 */
#include "pavirel/types/testing/MessageBytes.h"
#include "pavirel/types/PVMessages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "pavirel/types/PVMIDIEndpointList.h"
#include "pavirel/types/PVSignedMessages.h"
#include "platform/foundation/Log.h"

namespace {

using pvtest::Bytes;
using pvtest::withOffset5;

// A heap block of exactly the message's length, so that AddressSanitizer sees any read past
// the datagram (a vector's spare capacity would hide it).
class Exact {
  public:
    // An empty message still gets a one-byte block, but span() reports size 0, so no reader may
    // touch that byte.
    explicit Exact(const Bytes& b) : size_(b.size()), data_(new uint8_t[b.size() ? b.size() : 1]) {
        std::copy(b.begin(), b.end(), data_.get());
    }
    PVBytes span() const { return {data_.get(), size_}; }

  private:
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

Bytes fakeSignature(PVBytes content, size_t length) {
    Bytes s(length);
    for (size_t i = 0; i < length; ++i) s[i] = uint8_t(0xA0 + (content.size() + i) % 31);
    return s;
}

// Describes one message type for the table-driven tests; each field is compared against what the
// writer produced or what the reader answers.
struct TypeCase {
    const char* name;
    uint8_t type;
    Bytes message;   // as written
    size_t total;    // the total this system writes
    // For example 9 for a resource request, whose payload opens with the header-length byte; -1
    // for types with no such byte or a 16-bit one, which the header-length tests skip.
    int header;      // the header-length byte at [0] this system writes (-1: none / 16-bit)
    // Payload lengths below this are refused as Invalid; 0 marks the two empty-payload types, 24
    // and 26, whose bare 3-byte frame parses.
    size_t minimum;  // the payload's fixed part
    // nullptr when the type refuses without a log line; the expected channel is then None.
    const char* log;
    PVLogChannel channel;
    // Reads a message and, when it parses, checks the fields against what was written.
    std::function<PVReadOutcome(PVBytes)> readAndCheck;
    // The shortest prefix of the message that still parses (0: only the whole message): the
    // signature runs to the end, or trailing bytes lie beyond the fixed part and header.
    size_t shortest = 0;
};

// Adapts a typed reader to one signature: it runs the field checks only when the read succeeds and
// returns the read as its outcome, so generic tests can inspect status, channel and log line
// whatever the type.
template <typename T>
std::function<PVReadOutcome(PVBytes)> reader(PVMessageRead<T> (*read)(PVBytes),
                                             std::function<void(const T&)> check) {
    return [read, check](PVBytes m) -> PVReadOutcome {
        auto r = read(m);
        if (r) check(*r);
        return r;
    };
}

// Copies a byte view into a std::string so data can be compared with a literal.
std::string str(PVBytes b) {
    return std::string(b.begin(), b.end());
}

// The expected totals are frame plus payload. For example: resource segment 3 + 17 + 4 = 24;
// remote activation 3 + 2 + 8 for "Larkspan" = 13; IAA host status 3 + 9 + 8 + 8; connection graph
// 3 + 28 + 96 signature + 3 + 2 + 4 table bytes; MIDI endpoint list 3 + 7 + 2 × 20.
std::vector<TypeCase> allTypes() {
    // A 12-byte trigger record: u16 header length 12, trigger ID 0x11223344 little-endian, control
    // type 2, state 1, then four filler bytes. The record's fixed part ends after the state byte
    // at [7], so the minimum is 8.
    static const Bytes record = {12, 0, 0x44, 0x33, 0x22, 0x11, 2, 1, 9, 9, 9, 9};
    static const Bytes plist = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3};
    static const Bytes peers = {1, 2, 3}, edges = {4, 5}, pipes = {6, 7, 8, 9};
    static const std::array<PVMIDIDestinationEndpoint, 2> endpoints = {
        PVMIDIDestinationEndpoint{101, 202, 303}, PVMIDIDestinationEndpoint{0xFFFFFFFF, 1, 2}};
    PVConnectionGraphFields graph;
    graph.sequence = 42;
    graph.opaque = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    graph.peerTable = peers;
    graph.edgeTable = edges;
    graph.pipelineTable = pipes;
    // All signed types in the table use a 96-byte signature.
    auto sign96 = [](PVBytes content) { return fakeSignature(content, 96); };
    const auto sys = PVLogChannel::SystemLog, none = PVLogChannel::None;

    // State pull, state push and state re-request carry a shortest prefix. For pull it is 3 + 7 =
    // 10, because the signature runs to the end. For push it is 3 + 16 + 2 = 21. For re-request it
    // is 10, because its two trailing zero bytes lie past the 7-byte header.
    return {
        {"resource request", 2, PVWriteResourceRequest(0xA1B2C3D4, 7), 12, 9, 5,
         "Invalid resource request message from %@", sys,
         reader<PVResourceRequest>(PVReadResourceRequest,
                                   [](const PVResourceRequest& r) {
                                       EXPECT_EQ(r.resourceID, 0xA1B2C3D4u);
                                       EXPECT_EQ(r.firstSegment, 7u);
                                   })},
        {"resource segment", 3, PVWriteResourceSegment(77, 3, 1, Bytes{'a', 'b', 'c', 'd'}), 24, 17, 17,
         "Invalid info reply packet from %@", sys,
         reader<PVResourceSegment>(PVReadResourceSegment,
                                   [](const PVResourceSegment& s) {
                                       EXPECT_EQ(s.resourceID, 77u);
                                       EXPECT_EQ(s.segmentCount, 3u);
                                       EXPECT_EQ(s.segmentIndex, 1u);
                                       EXPECT_EQ(str(s.data), "abcd");
                                   })},
        {"trigger press", 5, PVWriteTriggerPress(0x01020304), 8, 5, 5, nullptr, none,
         reader<PVTriggerPress>(PVReadTriggerPress,
                                [](const PVTriggerPress& p) { EXPECT_EQ(p.triggerID, 0x01020304u); })},
        {"trigger update", 6, PVWriteTriggerUpdate(record), 3 + record.size(), -1, 8, nullptr, none,
         reader<PVTriggerUpdate>(PVReadTriggerUpdate,
                                 [](const PVTriggerUpdate& u) {
                                     // The u16 at [0] of the record is read little-endian from the
                                     // bytes 12, 0.
                                     EXPECT_EQ(u.recordHeaderLength, 12);
                                     // The bytes 0x44 0x33 0x22 0x11 are read little-endian.
                                     EXPECT_EQ(u.triggerID, 0x11223344u);
                                     EXPECT_EQ(u.controlType, 2);
                                     EXPECT_EQ(u.state, 1);
                                     EXPECT_EQ(u.record.size(), record.size());
                                 })},
        {"connection graph", 7, PVWriteConnectionGraph(graph, 96, sign96), 3 + 28 + 96 + 3 + 2 + 4, 28, 28,
         "Invalid connection state update message from %@", sys,
         reader<PVConnectionGraphMessage>(PVReadConnectionGraph,
                                          [](const PVConnectionGraphMessage& g) {
                                              EXPECT_EQ(g.sequence, 42);
                                              EXPECT_EQ(g.header.size(), 28u);
                                              EXPECT_EQ(g.header[2], 1);
                                              EXPECT_EQ(g.header[17], 16);
                                              EXPECT_EQ(g.signature.size(), 96u);
                                              EXPECT_EQ(Bytes(g.peerTable.begin(), g.peerTable.end()), peers);
                                              EXPECT_EQ(Bytes(g.edgeTable.begin(), g.edgeTable.end()), edges);
                                              EXPECT_EQ(Bytes(g.pipelineTable.begin(), g.pipelineTable.end()),
                                                        pipes);
                                          })},
        {"connection state ack", 8, PVWriteConnectionStateAck(42, PVConnectionStateRefusedNotController), 5,
         -1, 2, nullptr, none,
         reader<PVConnectionStateAck>(PVReadConnectionStateAck,
                                      [](const PVConnectionStateAck& a) {
                                          EXPECT_EQ(a.sequence, 42);
                                          EXPECT_EQ(a.status, 3);
                                      })},
        {"ping", 9, PVWritePing(0x0102030405060708ull), 11, -1, 8, nullptr, none,
         reader<PVPing>(PVReadPing, [](const PVPing& p) { EXPECT_EQ(p.hostTime, 0x0102030405060708ull); })},
        {"ping reply", 10, PVWritePingReply(5, 0xFFFFFFFFFFFFFFFFull), 19, -1, 16, nullptr, none,
         reader<PVPingReply>(PVReadPingReply,
                             [](const PVPingReply& r) {
                                 EXPECT_EQ(r.pingTime, 5u);
                                 EXPECT_EQ(r.hostTime, 0xFFFFFFFFFFFFFFFFull);
                             })},
        {"remote activation", 13, PVWriteRemoteActivation("Larkspan"), 13, 2, 2,
         "Invalid remote activation request from %@", sys,
         reader<PVRemoteActivation>(PVReadRemoteActivation,
                                    [](const PVRemoteActivation& a) { EXPECT_EQ(a.name, "Larkspan"); })},
        {"port attributes", 14, PVWritePortAttributes(0xCAFE, 0x81), 9, 6, 6,
         "Invalid port attribute update message from %@", sys,
         reader<PVPortAttributes>(PVReadPortAttributes,
                                  [](const PVPortAttributes& a) {
                                      EXPECT_EQ(a.portID, 0xCAFEu);
                                      EXPECT_EQ(a.attributes, 0x81);
                                  })},
        {"trigger value", 15, PVWriteTriggerValue(9, -0.25), 17, 5, 14, nullptr, none,
         reader<PVTriggerValue>(PVReadTriggerValue,
                                [](const PVTriggerValue& v) {
                                    EXPECT_EQ(v.controlType, 2);
                                    EXPECT_EQ(v.triggerID, 9u);
                                    EXPECT_EQ(v.value, -0.25);
                                })},
        {"state pull", 16, PVWriteStatePull({1, 2, 3, 4, 5, 6}, sign96), 3 + 7 + 96, 7, 7,
         "Invalid state pull from %@", sys,
         reader<PVStatePull>(PVReadStatePull,
                             [](const PVStatePull& s) {
                                 EXPECT_EQ(s.headerLength, 7);
                                 EXPECT_EQ(s.header[6], 6);
                             }),
         10},
        {"state push", 17, PVWriteStatePush(true, 3, 1, 10, 4, Bytes{'x', 'y'}, sign96), 3 + 16 + 2 + 96, 16,
         16, "Invalid state push message from %@", sys,
         reader<PVStatePush>(PVReadStatePush,
                             [](const PVStatePush& s) {
                                 // The fields given to PVWriteStatePush (true, 3, 1, 10, 4) come
                                 // back one for one, and the data is the two bytes after the
                                 // 16-byte header.
                                 EXPECT_TRUE(s.segment.isResource);
                                 EXPECT_EQ(s.segment.partCount, 3);
                                 EXPECT_EQ(s.segment.partIndex, 1);
                                 EXPECT_EQ(s.segment.segmentCount, 10u);
                                 EXPECT_EQ(s.segment.segmentIndex, 4u);
                                 EXPECT_EQ(str(s.segment.data), "xy");
                             }),
         21},
        {"state re-request", 18, PVWriteStateRerequest(0xFFFF, 0), 12, 7, 7,
         "Invalid state request message from %@", sys,
         reader<PVStateRerequest>(PVReadStateRerequest,
                                  [](const PVStateRerequest& r) { EXPECT_TRUE(r.isCancel()); }),
         10},
        {"state segment", 19, PVWriteStateSegment(false, 2, 0, 1, 0, Bytes{'d', 'i', 'c', 't'}), 23, 16, 16,
         nullptr, none,
         reader<PVStateSegment>(PVReadStateSegment,
                                [](const PVStateSegment& s) {
                                    EXPECT_FALSE(s.isResource);
                                    EXPECT_EQ(s.partCount, 2);
                                    EXPECT_EQ(s.segmentCount, 1u);
                                    EXPECT_EQ(str(s.data), "dict");
                                    // partCount 2 makes this non-empty even with segment index 0.
                                    EXPECT_FALSE(s.isEmptyState());
                                })},
        {"state push result", 20, PVWriteStatePushResult("OK done"), 14, 4, 4, nullptr, none,
         reader<PVStatePushResult>(PVReadStatePushResult,
                                   [](const PVStatePushResult& r) {
                                       EXPECT_EQ(r.status, 1);
                                       EXPECT_EQ(r.text, "OK done");
                                   })},
        {"inter-app audio host status", 21, PVWriteIAAHostStatus(1, 55, "E621E1F8", "Larkspan"), 12 + 8 + 8,
         9, 9, nullptr, none,
         reader<PVIAAHostStatus>(PVReadIAAHostStatus,
                                 [](const PVIAAHostStatus& s) {
                                     EXPECT_EQ(s.status, 1);
                                     EXPECT_EQ(s.portID, 55u);
                                     EXPECT_EQ(s.kind, 3);
                                     EXPECT_EQ(s.uniqueID, "E621E1F8");
                                     EXPECT_EQ(s.name, "Larkspan");
                                 })},
        {"application state", 22, PVWriteAppState(true), 5, 2, 2,
         "Invalid application state update message from %@", sys,
         reader<PVAppState>(PVReadAppState, [](const PVAppState& s) { EXPECT_TRUE(s.foreground); })},
        {"metering subscription", 23, PVWriteMeteringSubscription(31, true), 9, 6, 6,
         "Invalid sender metering subscription message from %@", sys,
         reader<PVMeteringSubscription>(PVReadMeteringSubscription,
                                        [](const PVMeteringSubscription& s) {
                                            EXPECT_EQ(s.portID, 31u);
                                            EXPECT_TRUE(s.subscribe);
                                        })},
        {"metering subscription ack", 24, PVWriteMeteringSubscriptionAck(), 3, -1, 0, nullptr, none,
         reader<PVNoPayload>(PVReadMeteringSubscriptionAck, [](const PVNoPayload&) {})},
        {"level meter", 25, PVWriteLevelMeter(31, -6.5, -INFINITY), 24, 21, 21, nullptr, none,
         reader<PVLevelMeter>(PVReadLevelMeter,
                              [](const PVLevelMeter& l) {
                                  EXPECT_EQ(l.portID, 31u);
                                  EXPECT_EQ(l.level1, -6.5);
                                  // An infinite level survives the big-endian double round trip
                                  // unchanged.
                                  EXPECT_EQ(l.level2, -INFINITY);
                              })},
        {"state wait", 26, PVWriteStateWait(), 3, -1, 0, nullptr, none,
         reader<PVNoPayload>(PVReadStateWait, [](const PVNoPayload&) {})},
        {"trigger button control event", 28, PVWriteTriggerButtonControlEvent(8, 0x40), 12, 9, 9, nullptr,
         none,
         reader<PVTriggerButtonControlEvent>(PVReadTriggerButtonControlEvent,
                                             [](const PVTriggerButtonControlEvent& e) {
                                                 EXPECT_EQ(e.triggerID, 8u);
                                                 EXPECT_EQ(e.controlEvents, 0x40u);
                                             })},
        {"MIDI destination endpoint", 32, PVWriteMIDIDestinationEndpoint({11, 22, 33}), 18, -1, 14, nullptr,
         none,
         reader<PVMIDIDestinationEndpoint>(PVReadMIDIDestinationEndpoint,
                                           [](const PVMIDIDestinationEndpoint& e) {
                                               EXPECT_EQ(e, (PVMIDIDestinationEndpoint{11, 22, 33}));
                                           })},
        {"sender port muted by host", 34, PVWriteSenderPortMutedByHost(4, true), 9, 6, 6, nullptr, none,
         reader<PVSenderPortMutedByHost>(PVReadSenderPortMutedByHost,
                                         [](const PVSenderPortMutedByHost& m) {
                                             EXPECT_EQ(m.portID, 4u);
                                             EXPECT_TRUE(m.muted);
                                         })},
        {"MIDI sender local on", 35, PVWriteMIDISenderLocalOn(12, true), 18, -1, 15, nullptr, none,
         reader<PVMIDISenderLocalOn>(PVReadMIDISenderLocalOn,
                                     [](const PVMIDISenderLocalOn& m) {
                                         EXPECT_EQ(m.portID, 12u);
                                         EXPECT_TRUE(m.localOn);
                                     })},
        {"MIDI endpoint list", 36, PVWriteMIDIEndpointList(endpoints), 3 + 7 + 40, -1, 7, nullptr, none,
         reader<PVMIDIEndpointList>(PVReadMIDIEndpointList,
                                    [](const PVMIDIEndpointList& l) {
                                        EXPECT_EQ(l.declaredCount, 2);
                                        EXPECT_EQ(l.endpoints, std::vector<PVMIDIDestinationEndpoint>(
                                                                   endpoints.begin(), endpoints.end()));
                                    })},
        {"message dictionary", 37, PVWriteMessageDictionary(1, 2, true, plist), 16 + plist.size(), -1, 13,
         "Error: Message dictionary is too large!", PVLogChannel::SDKLog,
         reader<PVMessageDictionaryMessage>(PVReadMessageDictionary,
                                            [](const PVMessageDictionaryMessage& d) {
                                                EXPECT_EQ(d.senderID, 1u);
                                                EXPECT_EQ(d.addressedID, 2u);
                                                EXPECT_TRUE(d.isPublic);
                                                EXPECT_EQ(Bytes(d.propertyList.begin(), d.propertyList.end()),
                                                          plist);
                                            })},
    };
}

// Counting known types over all 256 byte values ties the table to the type registry: adding a
// known type without a case fails here. Type 29 is a record, not a message.
TEST(PVMessages, EveryTypeIsCovered) {
    size_t known = 0;
    for (int t = 0; t < 256; ++t) known += PVMessageTypeIsKnown(uint8_t(t));
    EXPECT_EQ(allTypes().size(), known);
    for (const TypeCase& c : allTypes()) EXPECT_TRUE(PVMessageTypeIsKnown(c.type)) << c.name;
    EXPECT_FALSE(PVMessageTypeIsKnown(29));
}

TEST(PVMessages, WritersWriteTheFrameTheTotalAndTheHeaderLength) {
    for (const TypeCase& c : allTypes()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.message.size(), c.total);
        EXPECT_EQ(c.message[0], 3);
        EXPECT_EQ(c.message[1], 3);
        EXPECT_EQ(c.message[2], c.type);
        if (c.header >= 0) {
            // Only for types whose payload opens with an 8-bit header length; the table marks the
            // others with -1.
            EXPECT_EQ(c.message[3], c.header);
        }
        // PVMessageGetType reads the type from byte [2] of the written message.
        EXPECT_EQ(PVMessageGetType(c.message.data(), c.message.size()), c.type);
    }
}

TEST(PVMessages, ReadersReadWhatWritersWrote) {
    for (const TypeCase& c : allTypes()) {
        SCOPED_TRACE(c.name);
        Exact m(c.message);
        // Readers must accept the exact bytes their writer made and return the same fields.
        EXPECT_TRUE(c.readAndCheck(m.span()).ok());
    }
}

TEST(PVMessages, ReadersHonourAPayloadOffsetOf5) {
    for (const TypeCase& c : allTypes()) {
        SCOPED_TRACE(c.name);
        // The payload then starts at [5], not [3], and every reader must skip the longer frame.
        Exact m(withOffset5(c.message));
        EXPECT_TRUE(c.readAndCheck(m.span()).ok());
    }
}

TEST(PVMessages, BrokenFramesAreDroppedSilently) {
    for (const TypeCase& c : allTypes()) {
        SCOPED_TRACE(c.name);
        // Each of these frame faults must give BadFrame on the None channel. The faults are: fewer
        // than 3 bytes, an offset byte past the end, an offset that points into the frame itself,
        // and the type byte of another type.
        std::vector<Bytes> broken = {{}, {3}, {3, 3}};
        Bytes offsetPastEnd = c.message;
        // For a 12-byte resource request the offset becomes 13; the value is capped at 255 because
        // it is one byte.
        offsetPastEnd[1] = uint8_t(std::min<size_t>(c.message.size() + 1, 255));
        broken.push_back(offsetPastEnd);
        Bytes offsetInFrame = c.message;
        offsetInFrame[1] = 2;
        broken.push_back(offsetInFrame);
        Bytes otherType = c.message;
        // Type 2 is swapped to 3, every other type to 2, so the type byte always differs from the
        // reader's own type.
        otherType[2] = c.type == 2 ? 3 : 2;
        broken.push_back(otherType);
        for (const Bytes& b : broken) {
            Exact m(b);
            PVReadOutcome r = c.readAndCheck(m.span());
            EXPECT_EQ(r.status(), PVReadStatus::BadFrame) << b.size();
            EXPECT_EQ(r.channel(), PVLogChannel::None);
        }
        // The frame alone with P = L is a frame; the payload is then empty.
        Bytes frameOnly = {3, 3, c.type};
        Exact m(frameOnly);
        // P equal to the length leaves an empty payload, which parses only when the table's
        // minimum is 0.
        EXPECT_EQ(c.readAndCheck(m.span()).ok(), c.minimum == 0);
    }
}

TEST(PVMessages, PayloadsShorterThanTheMinimumAreRefusedWithTheirLine) {
    for (const TypeCase& c : allTypes()) {
        SCOPED_TRACE(c.name);
        // Every payload length from 0 to minimum - 1 is tried with both frame lengths, cutting the
        // message at (3 or 5) + payload bytes.
        for (size_t payload = 0; payload < c.minimum; ++payload) {
            for (bool offset5 : {false, true}) {
                Bytes b = offset5 ? withOffset5(c.message) : c.message;
                b.resize((offset5 ? 5 : 3) + payload);
                Exact m(b);
                PVReadOutcome r = c.readAndCheck(m.span());
                EXPECT_EQ(r.status(), PVReadStatus::Invalid) << payload;
                // A type without a log line must refuse silently; the others must use their own
                // channel and format.
                EXPECT_EQ(r.channel(), c.log ? c.channel : PVLogChannel::None);
                if (c.log) {
                    EXPECT_STREQ(r.logFormat(), c.log);
                }
            }
        }
    }
}

TEST(PVMessages, EveryTruncationIsRefused) {
    for (const TypeCase& c : allTypes()) {
        SCOPED_TRACE(c.name);
        // Every prefix shorter than the whole message is refused, except those at least as long as
        // shortest. For a state pull that means lengths 10 to 105 parse, with a shorter signature.
        size_t shortest = c.shortest ? c.shortest : c.message.size();
        for (size_t length = 0; length < c.message.size(); ++length) {
            Bytes b(c.message.begin(), c.message.begin() + ptrdiff_t(length));
            Exact m(b);
            EXPECT_EQ(c.readAndCheck(m.span()).ok(), length >= shortest) << length;
        }
    }
}

TEST(PVMessages, HeaderLengthsPastTheEndAreRefused) {
    for (const TypeCase& c : allTypes()) {
        if (c.header < 0) continue;
        SCOPED_TRACE(c.name);
        Bytes b = c.message;
        // A header length one past the payload, e.g. 10 for a resource request whose payload is 9
        // bytes, must be refused before the reader looks past the end.
        b[3] = uint8_t(std::min<size_t>(b.size() - 3 + 1, 255));
        Exact m(b);
        PVReadOutcome r = c.readAndCheck(m.span());
        EXPECT_EQ(r.status(), PVReadStatus::Invalid);
        if (c.log) {
            // The log line is the format with the peer description put in place of %@.
            EXPECT_EQ(r.logLine("<Peer Hub (local) 0x1>"), fnd::format(c.log, "<Peer Hub (local) 0x1>"));
        }
    }
}

TEST(PVMessages, LongerHeadersFromLaterSendersAreSkipped) {
    // A type-13 header of 4 bytes: the name starts at [4].
    Bytes b = {3, 3, 13, 4, 3, 0xEE, 0xEE, 'A', 'p', 'p'};
    Exact m(b);
    auto r = PVReadRemoteActivation(m.span());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "App");
    // A type-3 header of 20: data at [20].
    Bytes s = PVWriteResourceSegment(1, 2, 0, Bytes{'z'});
    s[3] = 20;
    // The three zero bytes go right after the 17-byte header, so the data byte 'z' lands at
    // payload [20] as the new header length says.
    s.insert(s.begin() + 3 + 17, {0, 0, 0});
    Exact ms(s);
    auto seg = PVReadResourceSegment(ms.span());
    ASSERT_TRUE(seg);
    EXPECT_EQ(str(seg->data), "z");
}

TEST(PVResourceRequest, ShortHeaderMeansNoFirstSegment) {
    // Header length 5 holds only the resource ID 0x10, so firstSegment stays 0.
    Bytes b = {3, 3, 2, 5, 0x10, 0, 0, 0};
    Exact m(b);
    auto r = PVReadResourceRequest(m.span());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resourceID, 0x10u);
    EXPECT_EQ(r->firstSegment, 0u);
}

TEST(PVResourceSegment, CountsFrom256AreOnlyIn32Bits) {
    Bytes b = PVWriteResourceSegment(9, 300, 299, Bytes{1});
    // A count of 300 does not fit the 8-bit fields at payload [5] and [6], so both are written as
    // 0 and only the u32 fields carry it.
    EXPECT_EQ(b[3 + 5], 0);
    EXPECT_EQ(b[3 + 6], 0);
    Bytes small = PVWriteResourceSegment(9, 255, 254, Bytes{1});
    EXPECT_EQ(small[3 + 5], 255);
    EXPECT_EQ(small[3 + 6], 254);
    // A reader of an older 16-byte header takes the 8-bit fields.
    small[3] = 16;
    Exact m(small);
    auto r = PVReadResourceSegment(m.span());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->segmentCount, 255u);
    EXPECT_EQ(r->segmentIndex, 254u);
}

TEST(PVResourceSegment, NotFoundIs20BytesOfZeroAfterTheID) {
    Bytes b = PVWriteResourceNotFound(0x01020304);
    // Frame, header length 17, the ID little-endian as 4, 3, 2, 1, and zeros for every count,
    // index and data length: 20 bytes and no data.
    EXPECT_EQ(b, (Bytes{3, 3, 3, 17, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Exact m(b);
    auto r = PVReadResourceSegment(m.span());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->notFound());
}

TEST(PVResourceSegment, DataLengthPastTheEndIsRefused) {
    Bytes b = PVWriteResourceSegment(1, 1, 0, Bytes{1, 2, 3});
    // The data length at payload [7] claims 4 bytes while 3 follow the header.
    b[3 + 7] = 4;
    Exact m(b);
    auto r = PVReadResourceSegment(m.span());
    EXPECT_EQ(r.status(), PVReadStatus::Invalid);
    EXPECT_EQ(r.logLine("Hub"), "Invalid info reply packet from Hub");
}

TEST(PVRemoteActivation, NameLengthPastTheEnd) {
    Bytes b = PVWriteRemoteActivation("Larkspan");
    // A name length of 9 against the 8 bytes of "Larkspan" runs one byte past the datagram.
    b[4] = 9;
    Exact m(b);
    auto r = PVReadRemoteActivation(m.span());
    EXPECT_EQ(r.status(), PVReadStatus::Invalid);
    fnd::LogCapture capture;
    // logFailure writes the line the refusal formats, captured here as exactly one log line.
    r.logFailure("<Peer Hub (local) 0x1>");
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"Invalid remote activation request from <Peer Hub (local) 0x1>"});
}

TEST(PVRemoteActivation, LongNamesAreCutOnACodePoint) {
    std::string name(254, 'a');
    // 254 ASCII bytes plus two 2-byte characters. A 255-byte cut would split the first é (bytes
    // 255 and 256), so the writer drops it and writes 254, giving 3 + 2 + 254 bytes.
    name += "\xC3\xA9\xC3\xA9";  // é é: the first é ends at byte 256
    Bytes b = PVWriteRemoteActivation(name);
    EXPECT_EQ(b[4], 254);
    EXPECT_EQ(b.size(), 5u + 254);
}

TEST(PVMessageDictionary, LengthPastTheEndIsRefusedBeforeAnyByteIsRead) {
    // The u32 length at payload [9] becomes 12 (one past the 11 bytes present) or a value near
    // 2^31 or 2^32. Each must be refused without overflow in the bounds check.
    for (uint32_t length : {12u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Bytes b = PVWriteMessageDictionary(1, 2, false, Bytes(11, 'p'));
        b[3 + 9] = uint8_t(length);
        b[3 + 10] = uint8_t(length >> 8);
        b[3 + 11] = uint8_t(length >> 16);
        b[3 + 12] = uint8_t(length >> 24);
        Exact m(b);
        auto r = PVReadMessageDictionary(m.span());
        EXPECT_EQ(r.status(), PVReadStatus::Invalid);
        EXPECT_EQ(r.channel(), PVLogChannel::SDKLog);
        // This type's line has no peer, so the peer text passed in does not appear.
        EXPECT_EQ(r.logLine("x"), "Error: Message dictionary is too large!");
    }
}

TEST(PVMIDIEndpointList, ItemsThatRunPastThePayloadAreLeftOut) {
    std::array<PVMIDIDestinationEndpoint, 3> e = {PVMIDIDestinationEndpoint{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    Bytes full = PVWriteMIDIEndpointList(e);
    // The payload length claims only two and a half items.
    Bytes b = full;
    // 57 bytes cover the 7-byte list header, two 20-byte items and half of the third item. Only
    // the low byte of the u32 length at payload [3] changes, since 57 fits in it.
    uint32_t shorter = 7 + 20 + 20 + 10;
    b[3 + 3] = uint8_t(shorter);
    Exact m(b);
    auto r = PVReadMIDIEndpointList(m.span());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->endpoints, (std::vector<PVMIDIDestinationEndpoint>{{1, 2, 3}, {4, 5, 6}}));
    // An item length that runs past the payload ends the list there.
    b = full;
    // The first byte of the second item, its length, set to 200 runs past the payload and ends the
    // list after item one.
    b[3 + 7 + 20] = 200;
    Exact m2(b);
    r = PVReadMIDIEndpointList(m2.span());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->endpoints, (std::vector<PVMIDIDestinationEndpoint>{{1, 2, 3}}));
    // More items declared than present.
    b = full;
    // The declared count at payload [1] exceeds the items present; the reader still returns the
    // three that fit.
    b[3 + 1] = 50;
    Exact m3(b);
    r = PVReadMIDIEndpointList(m3.span());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->endpoints.size(), 3u);
}

TEST(PVMIDIEndpointList, InvalidItemsAreSkipped) {
    std::array<PVMIDIDestinationEndpoint, 3> e = {PVMIDIDestinationEndpoint{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    Bytes b = PVWriteMIDIEndpointList(e);
    // Payload offset 7 + 20 is the second item, and its byte [4] is the type; changing it drops
    // only that item.
    b[3 + 7 + 20 + 2 + 2] = 31;  // the second item's type byte
    Exact m(b);
    auto r = PVReadMIDIEndpointList(m.span());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->endpoints, (std::vector<PVMIDIDestinationEndpoint>{{1, 2, 3}, {7, 8, 9}}));
}

TEST(PVMIDIEndpointList, RefusedPayloads) {
    std::array<PVMIDIDestinationEndpoint, 1> e = {PVMIDIDestinationEndpoint{1, 2, 3}};
    Bytes notMIDI = PVWriteMIDIEndpointList(e);
    // Payload byte [0] changed to 33 marks a list whose items are not of type 32. pastDatagram
    // sets the length field one past the payload, and huge sets that field's top byte. All three
    // are refused without a log line.
    notMIDI[3] = 33;
    Bytes pastDatagram = PVWriteMIDIEndpointList(e);
    pastDatagram[3 + 3] = uint8_t(pastDatagram.size() - 3 + 1);
    Bytes huge = PVWriteMIDIEndpointList(e);
    huge[3 + 6] = 0xFF;
    for (const Bytes& b : {notMIDI, pastDatagram, huge}) {
        Exact m(b);
        auto r = PVReadMIDIEndpointList(m.span());
        EXPECT_EQ(r.status(), PVReadStatus::Invalid);
        EXPECT_EQ(r.channel(), PVLogChannel::None);
    }
}

TEST(PVMIDIEndpointList, TheManagersItemsAreBoundedByTheLengthFieldAndTheDatagram) {
    std::array<PVMIDIDestinationEndpoint, 3> e = {PVMIDIDestinationEndpoint{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    const Bytes full = PVWriteMIDIEndpointList(e);
    struct Case {
        const char* what;
        size_t datagram;         // bytes of the message received
        uint32_t payloadLength;  // the length field
        size_t items;
    };
    // The item count follows from the smaller of the length field and the datagram. Cutting 5
    // bytes leaves 2 whole items. A 4 GiB field is capped by the 3 present items. A field of 7 +
    // 20 + 19 falls one byte short of the second item. Ten bytes into the first item give none.
    const Case cases[] = {
        {"as written", full.size(), uint32_t(full.size() - 3), 3},
        {"length field past the datagram", full.size() - 5, 60000, 2},
        {"length field 4 GiB", full.size(), 0xFFFFFFFF, 3},
        {"length field shorter than the datagram", full.size(), 7 + 20 + 19, 1},
        {"cut inside the first item", 3 + 7 + 10, 7 + 60, 0},
    };
    for (const Case& c : cases) {
        Bytes b = full;
        // Writes the u32 length field little-endian at payload [3].
        for (int i = 0; i < 4; ++i) b[3 + 3 + i] = uint8_t(c.payloadLength >> (8 * i));
        b.resize(c.datagram);
        Exact m(b);
        auto items = PVMIDIEndpointListItems(m.span());
        EXPECT_EQ(items.size(), c.items) << c.what;
        for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], e[i]) << c.what;
    }
    // Not a list of type-32 items: none.
    Bytes other = full;
    other[3] = 33;
    Exact m(other);
    EXPECT_TRUE(PVMIDIEndpointListItems(m.span()).empty());
}

TEST(PVMIDIEndpointList, AFullListFitsTheSendBuffer) {
    // The largest list the writer allows must stay within kSendBufferLength and read back in full.
    std::vector<PVMIDIDestinationEndpoint> e(kPVMIDIEndpointListMaxItems, PVMIDIDestinationEndpoint{1, 2, 3});
    Bytes b = PVWriteMIDIEndpointList(e);
    EXPECT_LE(b.size(), kSendBufferLength);
    Exact m(b);
    auto r = PVReadMIDIEndpointList(m.span());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->endpoints.size(), kPVMIDIEndpointListMaxItems);
}

TEST(PVStateSegment, EmptyStateAnswerIs19Bytes) {
    Bytes b = PVWriteEmptyStateSegment();
    // Frame, header length 16 and fifteen zero bytes: no parts, no segments and no data.
    EXPECT_EQ(b, (Bytes{3, 3, 19, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Exact m(b);
    auto r = PVReadStateSegment(m.span());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isEmptyState());
}

TEST(PVStateSegment, NameBlock) {
    Bytes data = PVWriteStateNameBlock("icon.png");
    // Lead byte 5, block length 13 = 8 + 5 little-endian, name length 8, then the name.
    EXPECT_EQ(data, (Bytes{5, 13, 0, 8, 0, 'i', 'c', 'o', 'n', '.', 'p', 'n', 'g'}));
    data.insert(data.end(), {0xAA, 0xBB});
    // Bytes after the block come back as rest.
    auto block = PVReadStateNameBlock(data);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->name, "icon.png");
    EXPECT_EQ(block->rest.size(), 2u);
    struct Case {
        Bytes data;
    };
    // Refused: empty data, a block cut after its lengths, lead byte 4, and block lengths 12 and 14
    // that do not equal name length + 5.
    for (const Bytes& bad :
         {Bytes{}, Bytes{5, 13, 0, 8}, Bytes{4, 13, 0, 8, 0, 'i', 'c', 'o', 'n', '.', 'p', 'n', 'g'},
          Bytes{5, 12, 0, 8, 0, 'i', 'c', 'o', 'n', '.', 'p', 'n', 'g'},
          Bytes{5, 14, 0, 8, 0, 'i', 'c', 'o', 'n', '.', 'p', 'n', 'g'}}) {
        Exact m(bad);
        EXPECT_FALSE(PVReadStateNameBlock(m.span()));
    }
}

TEST(PVTriggerValue, DoubleIsBigEndian) {
    Bytes b = PVWriteTriggerValue(1, 1.0);
    // The double starts at byte 9, after the 3-byte frame, the header length, the control type and
    // the u32 trigger ID; 1.0 is 0x3FF0 followed by six zero bytes, most significant first.
    EXPECT_EQ(Bytes(b.begin() + 9, b.end()), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
}

TEST(PVMessageGetType, NeedsThreeBytes) {
    uint8_t b[] = {3, 3, 9};
    EXPECT_EQ(PVMessageGetType(b, 3), 9);
    // Fewer than 3 bytes, or no buffer at all, answer 255.
    EXPECT_EQ(PVMessageGetType(b, 2), 255);
    EXPECT_EQ(PVMessageGetType(nullptr, 3), 255);
}

}  // namespace
