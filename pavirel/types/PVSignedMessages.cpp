/*
 * Builds and parses three signed bus messages: a connection graph, a state pull and a state push.
 * Each writer lays out a fixed header after PVMessageWriter's framing, has the signer sign the
 * bytes written so far, and then places the signature. Each reader checks the declared lengths
 * against the payload and returns spans into the message. These include PVSignedContent, the bytes
 * that were signed, which the caller verifies. A connection graph's signature sits between its
 * header and its tables, so its signed content has two parts. The pull and push readers set only
 * the first part.
 */
#include "pavirel/types/PVSignedMessages.h"

#include "platform/foundation/Assert.h"

// Joining the two spans rebuilds the signed bytes. For a connection graph, that is the whole
// message minus the signature in its middle.
std::vector<uint8_t> PVSignedContent::bytes() const {
    std::vector<uint8_t> out;
    out.reserve(size());
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// --- 7 -----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteConnectionGraph(const PVConnectionGraphFields& f, size_t signatureLength,
                                            const PVMessageSigner& sign) {
    LK_ASSERT(signatureLength <= 0xFFFF && f.peerTable.size() <= 0xFFFF && f.edgeTable.size() <= 0xFFFF,
              "A connection graph field is longer than its length field.");
    // The 3 counts the framing that PVMessageWriter puts before the payload, as the exact-length
    // check at the end requires, and 28 is the header. Example: a 64-byte signature and tables of
    // 10, 20 and 0 bytes give 3 + 28 + 64 + 30 = 125.
    size_t total =
        3 + 28 + signatureLength + f.peerTable.size() + f.edgeTable.size() + f.pipelineTable.size();
    LK_ASSERT(total <= kSendBufferLength, "A connection graph is longer than the send buffer.");
    PVMessageWriter w(PVMessageTypeConnectionGraph, total);
    // Offset 0 holds the header length and offset 1 the sequence. The opaque field fills offsets 2
    // to 17, so the signature length lands at 18, where the reader looks for it. The peer and edge
    // lengths follow at 20 and 22, and the 32-bit pipeline length at 24 ends the header at 28.
    w.put8(28).put8(f.sequence).putBytes(PVBytes(f.opaque));
    w.put16(uint16_t(signatureLength))
        .put16(uint16_t(f.peerTable.size()))
        .put16(uint16_t(f.edgeTable.size()));
    w.put32(uint32_t(f.pipelineTable.size()));
    size_t signatureAt = w.size();
    w.putBytes(f.peerTable).putBytes(f.edgeTable).putBytes(f.pipelineTable);
    // The signer sees everything except the signature. The signature is spliced in between the
    // header and the tables afterwards, matching the two spans the reader returns as signed
    // content.
    std::vector<uint8_t> signature = sign(PVBytes(w.bytes()));
    LK_ASSERT(signature.size() == signatureLength, "The signature does not have the announced length.");
    std::vector<uint8_t> out = w.take();
    out.insert(out.begin() + ptrdiff_t(signatureAt), signature.begin(), signature.end());
    LK_ASSERT(out.size() == total, "A bus message was not written at its exact length.");
    return out;
}

PVMessageRead<PVConnectionGraphMessage> PVReadConnectionGraph(PVBytes message) {
    using R = PVMessageRead<PVConnectionGraphMessage>;
    const char* log = "Invalid connection state update message from %@";
    auto payload = PVMessagePayload(message, PVMessageTypeConnectionGraph);
    if (!payload) return R::badFrame();
    PVBytes p = *payload;
    // A payload shorter than 28 bytes, or shorter than its own declared header length, is refused.
    if (p.size() < 28 || p.size() < p[0]) return R::invalid(log);
    PVConnectionGraphMessage g;
    g.headerLength = p[0];
    g.sequence = p[1];
    size_t header = g.headerLength;
    size_t signature = PVRead16(p, 18), peers = PVRead16(p, 20), edges = PVRead16(p, 22);
    // A declared header of 27 bytes or fewer has no room for the pipeline length, so that length
    // counts as 0.
    size_t pipelines = header > 27 ? PVRead32(p, 24) : 0;
    // The pipeline table is bounded like the others: a length past the end refuses the
    // message rather than letting the graph reader run off the datagram.
    if (p.size() - header < signature + peers + edges ||
        p.size() - header - signature - peers - edges < pipelines)
        return R::invalid(log);
    // The subtractions above cannot wrap: p.size() >= header was already checked, and the second
    // test runs only when the first passed. Example: payload 100, header 28, signature 40, peers
    // 20 and edges 10 give 72 >= 70, leaving room for at most 2 pipeline bytes.
    size_t at = header;
    g.header = p.first(header);
    g.signature = p.subspan(at, signature);
    g.peerTable = p.subspan(at += signature, peers);
    g.edgeTable = p.subspan(at += peers, edges);
    g.pipelineTable = p.subspan(at += edges, pipelines);
    // offset is the length of the framing before the payload. The first span runs through the
    // header, and the second resumes right after the signature.
    size_t offset = message.size() - p.size();
    g.signedContent.first = message.first(offset + header);
    g.signedContent.second = message.subspan(offset + header + signature);
    return g;
}

// --- 16 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteStatePull(const std::array<uint8_t, 6>& opaque, const PVMessageSigner& sign) {
    PVMessageWriter w(PVMessageTypeStatePull);
    // The header is the length byte 7 followed by six opaque bytes. The signature follows with no
    // length field, so the reader takes everything after the header as the signature.
    w.put8(7).putBytes(PVBytes(opaque));
    std::vector<uint8_t> signature = sign(PVBytes(w.bytes()));
    // 10 is the 3 framing bytes plus the 7-byte header.
    LK_ASSERT(!signature.empty() && 10 + signature.size() <= kSendBufferLength,
              "A state pull needs a signature.");
    w.putBytes(signature);
    return w.take();
}

PVMessageRead<PVStatePull> PVReadStatePull(PVBytes message) {
    using R = PVMessageRead<PVStatePull>;
    const char* log = "Invalid state pull from %@";
    auto payload = PVMessagePayload(message, PVMessageTypeStatePull);
    if (!payload) return R::badFrame();
    PVBytes p = *payload;
    if (p.size() < 7 || p.size() < p[0]) return R::invalid(log);
    PVStatePull s;
    s.headerLength = p[0];
    s.header = p.first(s.headerLength);
    s.signature = p.subspan(s.headerLength);
    // The signed bytes run from the start of the message through the header.
    s.signedContent.first = message.first(message.size() - p.size() + s.headerLength);
    return s;
}

// --- 17 ----------------------------------------------------------------------------------
std::vector<uint8_t> PVWriteStatePush(bool isResource, uint16_t partCount, uint16_t partIndex,
                                      uint32_t segmentCount, uint32_t segmentIndex, PVBytes data,
                                      const PVMessageSigner& sign) {
    LK_ASSERT(data.size() <= kSendBufferLength - kPVStateSegmentOverhead,
              "A state push is longer than the send buffer.");
    PVMessageWriter w(PVMessageTypeStatePush, kPVStateSegmentOverhead + data.size() + 128);
    // The 16-byte header holds: the length 16, the resource flag, the 16-bit part count and part
    // index, the 32-bit segment count and segment index, and finally the 16-bit data length at
    // offset 14.
    w.put8(16).put8(isResource ? 1 : 0).put16(partCount).put16(partIndex);
    w.put32(segmentCount).put32(segmentIndex).put16(uint16_t(data.size())).putBytes(data);
    std::vector<uint8_t> signature = sign(PVBytes(w.bytes()));
    LK_ASSERT(!signature.empty(), "A state push needs a signature.");
    // This size check can only run here, because the signature's length is known only once the
    // signer returns it.
    LK_ASSERT(w.size() + signature.size() <= kSendBufferLength,
              "A state push is longer than the send buffer.");
    w.putBytes(signature);
    return w.take();
}

PVMessageRead<PVStatePush> PVReadStatePush(PVBytes message) {
    using R = PVMessageRead<PVStatePush>;
    const char* log = "Invalid state push message from %@";
    auto payload = PVMessagePayload(message, PVMessageTypeStatePush);
    if (!payload) return R::badFrame();
    PVBytes p = *payload;
    if (p.size() < 16 || p.size() < p[0]) return R::invalid(log);
    // The segment header parser supplies the header length and the data span. The signature is
    // whatever follows the data, and the signed bytes run from the start of the message to the end
    // of the data.
    auto segment = PVParseStateSegmentHeader(p);
    if (!segment) return R::invalid(log);
    PVStatePush s;
    s.segment = *segment;
    size_t signedEnd = size_t(segment->headerLength) + segment->data.size();
    s.signature = p.subspan(signedEnd);
    s.signedContent.first = message.first(message.size() - p.size() + signedEnd);
    return s;
}
