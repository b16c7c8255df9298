#pragma once
// Test helpers for transfers: bytes that differ from position to position (so a misplaced
// segment shows), and the record format the transfer fuzz targets read their input in:
// [u8 kind][u16 length][bytes], the length cut to what is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pvtest {

inline std::vector<uint8_t> patternBytes(size_t n, uint8_t seed = 1, unsigned step = 7) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * step + (i >> 8));
    return b;
}

template <typename Each>
void forEachFuzzRecord(const uint8_t* data, size_t size, Each each) {
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        size_t n = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        n = std::min(n, size - at);
        each(kind, data + at, n);
        at += n;
    }
}

}  // namespace pvtest
