/*
 * Checks the sequence-number helpers and the metadata slicing helpers against tables of inputs and
 * expected results. The sequence cases pin down how two 32-bit values compare across the wrap. The
 * text cases pin down how loosely text is parsed. The slicing cases require that splitting a blob
 * into indexed keys and joining it back gives the same bytes.
 */
#include "pavirel/types/DBSequenceNumber.h"

#include <gtest/gtest.h>

#include "pavirel/types/DBMetadataSlices.h"

namespace {

TEST(DBSequenceNumber, SerialArithmetic) {
    struct Case {
        uint32_t candidate, stored;
        bool newer;
    };
    // Equal values are never newer. A short step from 4294967295 or 4294967290 over the wrap to 0
    // or 10 counts as newer, while a candidate 2^31 or more ahead of 0 does not.
    const Case cases[] = {
        {1, 0, true},
        {0, 0, false},
        {5, 5, false},
        {4, 5, false},
        {0, 4'294'967'295u, true},  // wrap-around
        {10, 4'294'967'290u, true},
        {2'147'483'647u, 0, true},
        {2'147'483'648u, 0, false},  // too far ahead: older in serial terms
        {4'294'967'295u, 0, false},
        {0, 2'147'483'647u, true},  // exactly the half below counts as wrapped
        {0, 2'147'483'646u, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DBSequenceIsNewer(c.candidate, c.stored), c.newer) << c.candidate << " after " << c.stored;
}

TEST(DBSequenceNumber, FromText) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    // Values past 4294967295 come back reduced modulo 2^32 (4294967297 gives 1), leading space is
    // skipped, digits stop at the first other character, and text not starting with a number gives
    // 0.
    const Case cases[] = {
        {"0", 0},
        {"17", 17},
        {"4294967295", 4'294'967'295u},
        {"4294967296", 0},
        {"4294967297", 1},
        {" 12x", 12},
        {"x12", 0},
        {"", 0},
        {"-1", 4'294'967'295u},
        {"+3", 3},
        {"99999999999999999999999", 0xFFFFFFFFu},  // saturates at the 64-bit maximum
    };
    for (const Case& c : cases) EXPECT_EQ(DBSequenceFromText(c.text), c.value) << c.text;
}

// Bytes counting up from start, wrapping at 256 through the uint8_t cast; bytes(3, 1) is {1, 2,
// 3}.
fnd::Data bytes(size_t n, uint8_t start = 0) {
    fnd::Data d(n);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(start + i);
    return d;
}

TEST(DBMetadataSlices, SplitTable) {
    struct Case {
        size_t length;
        std::vector<size_t> slices;
    };
    // Slices hold at most 200 bytes, so 450 bytes become keys [0], [1] and [2] of 200, 200 and 50
    // bytes; an empty blob adds no keys.
    const Case cases[] = {
        {0, {}}, {1, {1}}, {200, {200}}, {201, {200, 1}}, {450, {200, 200, 50}}, {600, {200, 200, 200}},
    };
    for (const Case& c : cases) {
        fnd::Dictionary metadata;
        fnd::Data data = bytes(c.length);
        DBSplitDataIntoMetadata(data, metadata, "iaaPeerURLs");
        EXPECT_EQ(metadata.size(), c.slices.size()) << c.length;
        for (size_t i = 0; i < c.slices.size(); ++i) {
            const fnd::Value* v = metadata.find("iaaPeerURLs[" + std::to_string(i) + "]");
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->data().size(), c.slices[i]);
        }
        EXPECT_EQ(DBUnsplitMetadata(metadata, "iaaPeerURLs"), data) << c.length;
    }
}

// k[2] is absent, so k[3] is never joined, and kk[0] is a different key despite the shared text; a
// string value adds its characters, while an integer value at n[0] gives an empty result.
TEST(DBMetadataSlices, JoiningStopsAtTheFirstMissingIndex) {
    fnd::Dictionary metadata;
    metadata.set("k[0]", fnd::Value(bytes(3, 1)));
    metadata.set("k[1]", fnd::Value(std::string("ab")));
    metadata.set("k[3]", fnd::Value(bytes(3, 9)));
    metadata.set("kk[0]", fnd::Value(bytes(3, 9)));
    EXPECT_EQ(DBUnsplitMetadata(metadata, "k"), (fnd::Data{1, 2, 3, 'a', 'b'}));
    EXPECT_TRUE(DBUnsplitMetadata(metadata, "missing").empty());
    metadata.set("n[0]", fnd::Value(int64_t(5)));
    EXPECT_TRUE(DBUnsplitMetadata(metadata, "n").empty());
}

}  // namespace
