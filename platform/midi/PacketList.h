#pragma once
// midi packet lists: the byte layout every MIDI send and delivery of this module uses.
//
//   [0] u32 packet count (host order)
//   then each packet: [0] u64 timestamp (host ticks, dispatch::Clock) · [8] u16 data
//   length · [10] the data bytes; the next packet starts at the data's end rounded up to
//   a multiple of 4 bytes from the list's start.
//
// What a caller may rely on:
// - PacketListBuilder writes into a buffer the caller owns; add() appends one packet and
//   refuses (false, nothing written) when the packet would not fit or is longer than
//   65,535 bytes. Nothing here allocates, so the builder and the walker run on the MIDI
//   thread.
// - PacketWalker never reads outside the list's bytes: it stops at the first packet whose
//   header or data runs past the list's end, and after the declared count.
// - A timestamp of 0 means "now".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace midi {

inline constexpr size_t kPacketListHeaderSize = 4;
inline constexpr size_t kPacketHeaderSize = 10;
inline constexpr size_t kMaxPacketLength = 65535;

constexpr size_t alignPacketOffset(size_t offset) {
    return (offset + 3) & ~size_t(3);
}
// Bytes one packet of `length` data bytes takes in a list, its padding included.
constexpr size_t packetFootprint(size_t length) {
    return alignPacketOffset(kPacketHeaderSize + length);
}

// A packet list's bytes: `size` is the number of bytes the list uses.
struct PacketListRef {
    const uint8_t* bytes = nullptr;
    size_t size = 0;

    // The declared packet count (0 for a list shorter than its header).
    uint32_t declaredCount() const {
        if (!bytes || size < kPacketListHeaderSize) return 0;
        uint32_t n;
        std::memcpy(&n, bytes, sizeof n);
        return n;
    }
    std::span<const uint8_t> span() const { return {bytes, size}; }
};

struct Packet {
    uint64_t timeStamp = 0;
    std::span<const uint8_t> data;
};

class PacketWalker {
  public:
    explicit PacketWalker(PacketListRef list) : list_(list), remaining_(list.declaredCount()) {}
    // The next whole packet, or false at the end (or at a packet that runs past the list).
    bool next(Packet& packet);
    // Offset of the next packet from the list's start.
    size_t offset() const { return offset_; }

  private:
    bool stop();
    PacketListRef list_;
    uint32_t remaining_;
    size_t offset_ = kPacketListHeaderSize;
};

// The number of whole packets the walker yields.
uint32_t packetCount(PacketListRef list);

class PacketListBuilder {
  public:
    // Starts an empty list in `buffer` (at least kPacketListHeaderSize bytes).
    PacketListBuilder(uint8_t* buffer, size_t capacity);
    bool add(uint64_t timeStamp, std::span<const uint8_t> data);
    uint32_t count() const { return count_; }
    size_t size() const { return size_; }
    PacketListRef list() const { return {buffer_, size_}; }

  private:
    uint8_t* buffer_;
    size_t capacity_;
    size_t size_ = kPacketListHeaderSize;
    uint32_t count_ = 0;
};

// A list with room for one packet of up to N bytes, on the stack.
template <size_t N>
struct OnePacketList {
    alignas(8) uint8_t bytes[kPacketListHeaderSize + packetFootprint(N)];
    PacketListRef make(uint64_t timeStamp, std::span<const uint8_t> data) {
        PacketListBuilder b(bytes, sizeof bytes);
        b.add(timeStamp, data);
        return b.list();
    }
};

}  // namespace midi
