/*
 * Checks that each signed-message reader answers spans into the message for the signature and the
 * signed content, and that the content equals what the writer handed to its signer. Each test
 * writes a message with a PVWrite function whose signer is a SigningRecorder, then reads it back
 * both as written (payload at 3) and through withOffset5 (payload at 5), comparing pointers and
 * sizes. Only the unshifted message is compared with the recorded bytes, since the shift changes
 * the first span. Other tests patch header bytes to check refused lengths, an older short header
 * and truncated pushes.
 */
#include "pavirel/types/testing/MessageBytes.h"
#include "pavirel/types/PVSignedMessages.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using pvtest::Bytes;
using pvtest::withOffset5;

Bytes exactCopy(PVBytes b) {
    return Bytes(b.begin(), b.end());
}

// Keeps the last content the signer was given and answers `length` bytes counting up from 0xC0. A
// test can then find 0xC0 as the signature's first byte. The lambda captures `this`, so the
// recorder must outlive the signer it hands out.
struct SigningRecorder {
    Bytes seen;
    size_t length;
    PVMessageSigner signer() {
        return [this](PVBytes content) {
            seen = exactCopy(content);
            Bytes s(length);
            for (size_t i = 0; i < length; ++i) s[i] = uint8_t(0xC0 + i);
            return s;
        };
    }
};

// The tables are static so any view the fields keep of them stays valid after return. Their sizes
// are 3, 2 and 4 bytes.
PVConnectionGraphFields graphFields() {
    static const Bytes peers = {1, 2, 3}, edges = {4, 5}, pipes = {6, 7, 8, 9};
    PVConnectionGraphFields f;
    f.sequence = 9;
    f.opaque.fill(0x5A);
    f.peerTable = peers;
    f.edgeTable = edges;
    f.pipelineTable = pipes;
    return f;
}

TEST(PVConnectionGraph, SignedContentSkipsTheSignature) {
    SigningRecorder rec{{}, 96};
    Bytes m = PVWriteConnectionGraph(graphFields(), 96, rec.signer());
    for (bool offset5 : {false, true}) {
        SCOPED_TRACE(offset5);
        Bytes msg = offset5 ? withOffset5(m) : m;
        // For P = 3 the first span is 31 bytes, the signature runs from 31 for 96 bytes, and the
        // second span is the three tables.
        size_t P = offset5 ? 5 : 3, H = 28, S = 96, L = msg.size();
        auto g = PVReadConnectionGraph(msg);
        ASSERT_TRUE(g);
        // [0, P+H) then [P+H+S, L)
        EXPECT_EQ(g->signedContent.first.data(), msg.data());
        EXPECT_EQ(g->signedContent.first.size(), P + H);
        EXPECT_EQ(g->signedContent.second.data(), msg.data() + P + H + S);
        EXPECT_EQ(g->signedContent.second.size(), L - (P + H + S));
        EXPECT_EQ(g->signature.data(), msg.data() + P + H);
        EXPECT_EQ(g->signature.size(), S);
        // 0xC0 shows the span holds the signer's output, not just bytes of the right length.
        EXPECT_EQ(g->signature[0], 0xC0);
        // Shifting rewrites byte [1] and inserts two bytes, so the shifted content differs from
        // what was signed.
        if (!offset5) {  // what the hub signed
            EXPECT_EQ(g->signedContent.bytes(), rec.seen);
        }
    }
}

// Each case sets one little-endian length field of a valid message at payload offset 3 + at. With
// a peer table of 3, a value of 4 runs one byte past the end and is refused with the
// connection-state log line. A pipeline length of 3 against 4 bytes present leaves a byte over and
// is still accepted.
TEST(PVConnectionGraph, LengthsPastTheEndAreRefused) {
    SigningRecorder rec{{}, 96};
    const Bytes m = PVWriteConnectionGraph(graphFields(), 96, rec.signer());
    struct Case {
        const char* what;
        size_t at;  // payload offset of a 16-bit field, or 24 for the 32-bit pipeline length
        uint32_t value;
        bool ok;
    };
    const Case cases[] = {
        {"signature one more", 18, 97, false},          {"peer table one more", 20, 4, false},
        {"edge table one more", 22, 3, false},          {"pipeline table one more", 24, 5, false},
        {"pipeline table huge", 24, 0xFFFFFFFF, false}, {"signature huge", 18, 0xFFFF, false},
        {"pipeline table one less", 24, 3, true},
    };
    for (const Case& c : cases) {
        Bytes b = m;
        b[3 + c.at] = uint8_t(c.value);
        b[3 + c.at + 1] = uint8_t(c.value >> 8);
        if (c.at == 24) {
            b[3 + c.at + 2] = uint8_t(c.value >> 16);
            b[3 + c.at + 3] = uint8_t(c.value >> 24);
        }
        auto g = PVReadConnectionGraph(b);
        EXPECT_EQ(g.ok(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(g.logLine("P"), "Invalid connection state update message from P") << c.what;
        }
    }
}

// With H = 24 the reader takes the 4 signature bytes from [27]. The peer and edge tables it then
// reads (3 and 2 bytes) still fit in the 40-byte message.
TEST(PVConnectionGraph, ShortHeaderHasNoPipelineTable) {
    SigningRecorder rec{{}, 4};
    PVConnectionGraphFields f = graphFields();
    f.pipelineTable = {};
    Bytes m = PVWriteConnectionGraph(f, 4, rec.signer());
    m[3] = 24;         // an older header: the table lengths end at [24]
    m[3 + 24] = 0xFF;  // now the signature's first byte, not a length
    auto g = PVReadConnectionGraph(m);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->pipelineTable.empty());
    EXPECT_EQ(g->signature.size(), 4u);
    EXPECT_EQ(g->signature.data(), m.data() + 3 + 24);
}

// The writer emits H at [0] plus the six opaque bytes, then 96 signature bytes: 3 + 7 + 96 = 106.
TEST(PVStatePull, SignatureIsEverythingAfterTheHeader) {
    SigningRecorder rec{{}, 96};
    Bytes m = PVWriteStatePull({1, 2, 3, 4, 5, 6}, rec.signer());
    EXPECT_EQ(m.size(), 3u + 7 + 96);
    for (bool offset5 : {false, true}) {
        Bytes msg = offset5 ? withOffset5(m) : m;
        size_t P = offset5 ? 5 : 3;
        auto s = PVReadStatePull(msg);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->signedContent.first.size(), P + 7);
        EXPECT_TRUE(s->signedContent.second.empty());
        EXPECT_EQ(s->signature.data(), msg.data() + P + 7);
        EXPECT_EQ(s->signature.size(), 96u);
        if (!offset5) {
            EXPECT_EQ(s->signedContent.bytes(), rec.seen);
        }
    }
    // A longer header moves the signature.
    Bytes longer = m;
    // A header length of 9 starts the signature two bytes later, so it shrinks from 96 to 94.
    longer[3] = 9;
    auto s = PVReadStatePull(longer);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->signature.size(), 94u);
}

// A 16-byte segment header, 100 data bytes and 96 signature bytes give 215. The first span covers
// P + 116 bytes.
TEST(PVStatePush, SignatureFollowsTheData) {
    SigningRecorder rec{{}, 96};
    Bytes data(100, 0x11);
    Bytes m = PVWriteStatePush(false, 1, 0, 1, 0, data, rec.signer());
    EXPECT_EQ(m.size(), 3u + 16 + 100 + 96);
    for (bool offset5 : {false, true}) {
        Bytes msg = offset5 ? withOffset5(m) : m;
        size_t P = offset5 ? 5 : 3;
        auto s = PVReadStatePush(msg);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->signedContent.first.size(), P + 16 + 100);
        EXPECT_EQ(s->signature.size(), 96u);
        EXPECT_TRUE(s->isSigned());
        if (!offset5) {
            EXPECT_EQ(s->signedContent.bytes(), rec.seen);
        }
    }
}

// Ending the message right after the data leaves an empty signature. It still reads but is not
// signed. One byte less and the declared data overruns the end, so the read is Invalid.
TEST(PVStatePush, NothingAfterTheDataIsUnsigned) {
    SigningRecorder rec{{}, 96};
    Bytes m = PVWriteStatePush(false, 1, 0, 1, 0, Bytes(10, 1), rec.signer());
    m.resize(3 + 16 + 10);
    auto s = PVReadStatePush(m);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->isSigned());
    m.resize(3 + 16 + 9);  // data runs past the end
    auto t = PVReadStatePush(m);
    EXPECT_EQ(t.status(), PVReadStatus::Invalid);
    EXPECT_EQ(t.logLine("P"), "Invalid state push message from P");
}

}  // namespace
