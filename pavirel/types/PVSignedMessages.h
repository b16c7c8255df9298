#pragma once
// The three messages the hub signs with its private key, and the bytes each signature
// covers (L = message length, P = payload offset, H = payload header length):
//   7  connection graph  signed [0, P+H) then [P+H+S, L); signature [P+H, P+H+S), S at [18]
//   16 state pull        signed [0, P+H);                 signature [P+H, L)
//   17 state push        signed [0, P+H+D);               signature [P+H+D, L), D at [14]
// A reader answers the ranges as spans into the message; the signature validator checks
// signature against content. An empty signature is never valid (isSigned() is false).
//
// Writers (for the test hub and tools) take the signature length where the header carries
// it, build the content, and ask `sign` for the signature of exactly that content.

#include <array>
#include <functional>
#include <vector>

#include "pavirel/types/PVMessages.h"

struct PVSignedContent {
    PVBytes first;
    PVBytes second;  // empty except for type 7
    size_t size() const { return first.size() + second.size(); }
    std::vector<uint8_t> bytes() const;
};

using PVMessageSigner = std::function<std::vector<uint8_t>(PVBytes content)>;

// --- 7: connection graph ------------------------------------------------------------------
// [0] header length H (28) · [1] u8 sequence · [2]…[17] opaque (the graph's) · [18] u16
// signature length S · [20] u16 peer-table length · [22] u16 edge-table length · [24] u32
// pipeline-table length (when H > 27) · at [H]: signature, peer table, edge table,
// pipeline table.
struct PVConnectionGraphMessage {
    uint8_t headerLength = 0;
    uint8_t sequence = 0;
    PVBytes header;  // the payload's header, [0, H)
    PVBytes signature;
    PVBytes peerTable;
    PVBytes edgeTable;
    PVBytes pipelineTable;
    PVSignedContent signedContent;
    bool isSigned() const { return !signature.empty(); }
};
struct PVConnectionGraphFields {
    uint8_t sequence = 0;
    std::array<uint8_t, 16> opaque{};  // header bytes [2] to [17]
    PVBytes peerTable;
    PVBytes edgeTable;
    PVBytes pipelineTable;
};
std::vector<uint8_t> PVWriteConnectionGraph(const PVConnectionGraphFields& fields, size_t signatureLength,
                                            const PVMessageSigner& sign);
PVMessageRead<PVConnectionGraphMessage> PVReadConnectionGraph(PVBytes message);

// --- 16: state pull -----------------------------------------------------------------------
// [0] header length H (at least 7; the rest of the header is not interpreted) · signature
// from [H] to the end
struct PVStatePull {
    uint8_t headerLength = 0;
    PVBytes header;
    PVBytes signature;
    PVSignedContent signedContent;
    bool isSigned() const { return !signature.empty(); }
};
std::vector<uint8_t> PVWriteStatePull(const std::array<uint8_t, 6>& opaque, const PVMessageSigner& sign);
PVMessageRead<PVStatePull> PVReadStatePull(PVBytes message);

// --- 17: state push -----------------------------------------------------------------------
// the segment header of type 19 · D data bytes at [H] · the signature from [H + D] to the end
struct PVStatePush {
    PVStateSegmentHeader segment;
    PVBytes signature;
    PVSignedContent signedContent;
    bool isSigned() const { return !signature.empty(); }
};
std::vector<uint8_t> PVWriteStatePush(bool isResource, uint16_t partCount, uint16_t partIndex,
                                      uint32_t segmentCount, uint32_t segmentIndex, PVBytes data,
                                      const PVMessageSigner& sign);
PVMessageRead<PVStatePush> PVReadStatePush(PVBytes message);
