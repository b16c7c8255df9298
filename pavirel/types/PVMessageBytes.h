#pragma once
// Little-endian and big-endian field access for bus messages. Readers take a span and an
// offset the caller has already checked against the span's size (the message readers
// check every length before they read); writers append to a byte vector.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

using PVBytes = std::span<const uint8_t>;

inline uint8_t PVRead8(PVBytes b, size_t at) {
    return b[at];
}
inline uint16_t PVRead16(PVBytes b, size_t at) {
    return uint16_t(b[at] | (b[at + 1] << 8));
}
inline uint32_t PVRead32(PVBytes b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint64_t PVRead64(PVBytes b, size_t at) {
    return uint64_t(PVRead32(b, at)) | uint64_t(PVRead32(b, at + 4)) << 32;
}
inline double PVReadBigEndianDouble(PVBytes b, size_t at) {
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) bits = bits << 8 | b[at + i];
    return std::bit_cast<double>(bits);
}

class PVMessageWriter {
  public:
    // Starts a message of the given type with the standard frame (3, 3, type).
    explicit PVMessageWriter(uint8_t type, size_t reserve = 32) {
        bytes_.reserve(reserve);
        bytes_ = {kMarker, kOffset, type};
    }
    PVMessageWriter& put8(uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    PVMessageWriter& put16(uint16_t v) { return put8(uint8_t(v)).put8(uint8_t(v >> 8)); }
    PVMessageWriter& put32(uint32_t v) { return put16(uint16_t(v)).put16(uint16_t(v >> 16)); }
    PVMessageWriter& put64(uint64_t v) { return put32(uint32_t(v)).put32(uint32_t(v >> 32)); }
    PVMessageWriter& putBigEndianDouble(double v) {
        uint64_t bits = std::bit_cast<uint64_t>(v);
        for (int shift = 56; shift >= 0; shift -= 8) put8(uint8_t(bits >> shift));
        return *this;
    }
    PVMessageWriter& putBytes(PVBytes b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    PVMessageWriter& putBytes(std::string_view s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    PVMessageWriter& putZeros(size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    size_t size() const { return bytes_.size(); }
    std::vector<uint8_t>& bytes() { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

  private:
    static constexpr uint8_t kMarker = 3, kOffset = 3;
    std::vector<uint8_t> bytes_;
};
