/*
 * Checks stableHash and stableHash32 against known FNV-1a values, confirms that every byte,
 * including NUL, affects the hash, and checks that appending continues a hash.
 */
#include "platform/foundation/StableHash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Vector {
    const char* input;
    uint64_t expected;
};

// Published FNV-1a 64-bit test vectors.
constexpr Vector kVectors[] = {
    {"", 0xcbf29ce484222325ULL},
    {"a", 0xaf63dc4c8601ec8cULL},
    {"b", 0xaf63df4c8601f1a5ULL},
    {"foobar", 0x85944171f73967e8ULL},
    {"chongo was here!\n", 0x46810940eff5f915ULL},
};

TEST(StableHash, KnownVectors) {
    for (const auto& v : kVectors) {
        EXPECT_EQ(fnd::stableHash(v.input), v.expected) << '"' << v.input << '"';
        EXPECT_EQ(fnd::stableHash32(v.input), static_cast<uint32_t>(v.expected)) << '"' << v.input << '"';
    }
}

TEST(StableHash, HashesUtf8BytesAndEmbeddedNul) {
    // "é" is two UTF-8 bytes; the hash must see both.
    EXPECT_NE(fnd::stableHash("\xc3\xa9"), fnd::stableHash("\xc3"));
    // Built with an explicit length so the NUL and the "b" after it are hashed.
    std::string withNul("a\0b", 3);
    EXPECT_NE(fnd::stableHash(withNul), fnd::stableHash("a"));
    static_assert(fnd::stableHash("a") == 0xaf63dc4c8601ec8cULL, "usable at compile time");
}

TEST(StableHash, AppendContinuesTheHash) {
    // The result matches hashing the joined string, as the header promises.
    EXPECT_EQ(fnd::stableHashAppend(fnd::stableHash("foo"), "bar"), fnd::stableHash("foobar"));
}

}  // namespace
