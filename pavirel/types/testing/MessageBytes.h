#pragma once
// Test helpers for bus messages: byte vectors and the payload offset of 5 (two bytes a
// reader must skip) that every reader is checked with.

#include <cstdint>
#include <vector>

namespace pvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes withOffset5(Bytes m) {
    m[1] = 5;
    m.insert(m.begin() + 3, {0xEE, 0xEE});
    return m;
}

}  // namespace pvtest
