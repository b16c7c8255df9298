/*
 * Checks the gzip helpers against zlib itself: round trips at sizes around the working chunk,
 * zlib-wrapped input, empty input that writes no error, a table of malformed streams with the code
 * and user info each must give, and a compressed run of zeros that must fail at the output limit.
 */
#include "ruzoduve/utilities/VDUGzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace {

fnd::Data bytesOf(const std::string& s) {
    return fnd::Data(s.begin(), s.end());
}

// compress() writes a zlib wrapper, not gzip; compressBound gives the worst-case size, and the
// buffer is then shrunk to what was written.
fnd::Data zlibCompress(const fnd::Data& in) {
    uLongf size = compressBound(in.size());
    fnd::Data out(size);
    EXPECT_EQ(compress(out.data(), &size, in.data(), in.size()), Z_OK);
    out.resize(size);
    return out;
}

TEST(VDUGzip, RoundTripStartsWithTheGzipMagic) {
    std::mt19937 rng(7);
    // 1023, 1024 and 1025 sit around the 1024-byte working chunk, and 300000 needs many passes.
    for (size_t size : {size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(300000)}) {
        SCOPED_TRACE(size);
        fnd::Data in(size);
        for (auto& b : in) b = uint8_t(rng() % 7);  // compressible, not trivial
        fnd::Error error;
        auto gz = vdu_dataByGzippingData(in, &error);
        ASSERT_TRUE(gz);
        ASSERT_GE(gz->size(), 2u);
        EXPECT_EQ((*gz)[0], 0x1f);
        EXPECT_EQ((*gz)[1], 0x8b);
        auto back = vdu_dataByInflatingGzippedData(*gz, &error);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, in);
    }
}

TEST(VDUGzip, ZlibInputInflatesToo) {
    auto in = bytesOf("zlib wrapped, not gzip wrapped");
    auto back = vdu_dataByInflatingGzippedData(zlibCompress(in));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
}

TEST(VDUGzip, EmptyInputGivesNothingAndNoError) {
    // Preset so the test can tell that the empty-input calls wrote no error.
    fnd::Error error("untouched", 99);
    EXPECT_FALSE(vdu_dataByGzippingData(fnd::Data{}, &error));
    EXPECT_FALSE(vdu_dataByInflatingGzippedData(fnd::Data{}, &error));
    EXPECT_EQ(error.domain(), "untouched");
}

TEST(VDUGzip, FailuresTable) {
    auto gz = *vdu_dataByGzippingData(bytesOf(std::string(5000, 'a') + "tail"));
    struct Case {
        const char* name;
        fnd::Data input;
        int64_t code;
        std::optional<int64_t> zlibStatus;
        std::optional<uint64_t> remaining;
    };
    fnd::Data trailing = gz;
    trailing.insert(trailing.end(), {1, 2, 3});
    // Dropping the last six bytes cuts into the eight-byte gzip trailer, so inflate runs out of
    // input and reports Z_BUF_ERROR.
    fnd::Data truncated(gz.begin(), gz.end() - 6);
    fnd::Data corrupt = gz;
    corrupt[3] = 0xff;  // reserved flag bits
    // The trailing case must also report its three extra bytes under kVDURemainingBytesKey.
    std::vector<Case> cases = {
        {"trailing bytes", trailing, 1026, std::nullopt, 3},
        {"truncated", truncated, 1025, Z_BUF_ERROR, std::nullopt},
        {"corrupt header", corrupt, 1025, Z_DATA_ERROR, std::nullopt},
        {"not compressed", bytesOf("plain text"), 1025, Z_DATA_ERROR, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fnd::Error error;
        EXPECT_FALSE(vdu_dataByInflatingGzippedData(c.input, &error));
        EXPECT_EQ(error.domain(), kVDUZlibErrorDomain);
        EXPECT_EQ(error.code(), c.code);
        if (c.zlibStatus) {
            EXPECT_EQ(error.userInfo()[kVDUZlibErrorKey].integerValue(), *c.zlibStatus);
        }
        if (c.remaining) {
            EXPECT_EQ(error.userInfo()[kVDURemainingBytesKey].integerValue(), int64_t(*c.remaining));
        }
        // Without an out-parameter the failure is still nothing.
        EXPECT_FALSE(vdu_dataByInflatingGzippedData(c.input));
    }
}

TEST(VDUGzip, ABombStopsAtTheOutputLimit) {
    // 4096 bytes past the limit, so the inflated output has to cross it.
    fnd::Data zeros(kVDUInflateOutputLimit + 4096, 0);
    auto bomb = *vdu_dataByGzippingData(zeros);
    // The source is freed before inflating, so only the compressed form and the capped output are
    // held at once.
    zeros.clear();
    zeros.shrink_to_fit();
    EXPECT_LT(bomb.size(), 200u * 1024);
    fnd::Error error;
    EXPECT_FALSE(vdu_dataByInflatingGzippedData(bomb, &error));
    EXPECT_EQ(error.code(), 1025);
    EXPECT_EQ(error.userInfo()[kVDUZlibErrorKey].integerValue(), Z_MEM_ERROR);
    // The description must name the limit in bytes, 67108864 for 64 MiB.
    EXPECT_NE(error.localizedDescription().find(std::to_string(kVDUInflateOutputLimit)), std::string::npos);
}

}  // namespace
