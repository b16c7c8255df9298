#pragma once
// fnd::stableHash — the one string hash every process and peer agrees on: 64-bit FNV-1a
// over the UTF-8 bytes. The value never depends on the run, the platform or the build,
// so it may be stored and sent. stableHash32 is its low 32 bits.

#include <cstdint>
#include <string_view>

namespace fnd {

inline constexpr uint64_t kFnvOffsetBasis64 = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime64 = 0x100000001b3ULL;

constexpr uint64_t stableHash(std::string_view utf8) {
    uint64_t h = kFnvOffsetBasis64;
    for (char c : utf8) {
        h ^= static_cast<uint8_t>(c);
        h *= kFnvPrime64;
    }
    return h;
}

constexpr uint32_t stableHash32(std::string_view utf8) {
    return static_cast<uint32_t>(stableHash(utf8));
}

// Continues a hash over more bytes, so a caller can hash pieces without joining them:
// stableHashAppend(stableHash(a), b) == stableHash(a + b).
constexpr uint64_t stableHashAppend(uint64_t hash, std::string_view more) {
    for (char c : more) {
        hash ^= static_cast<uint8_t>(c);
        hash *= kFnvPrime64;
    }
    return hash;
}

}  // namespace fnd
