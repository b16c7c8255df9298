/*
 * Reads and writes the packet-list layout in place. PacketWalker steps through a list's bytes and
 * checks every header and data length against the list's size. PacketListBuilder appends packets
 * into a caller's buffer and rewrites the count after each add, so the list is always whole.
 */
#include "platform/midi/PacketList.h"

namespace midi {

bool PacketWalker::next(Packet& packet) {
    if (remaining_ == 0 || !list_.bytes) return false;
    // The offset is compared first so that size_t cannot wrap; stop() zeroes remaining_, so later
    // calls also return false.
    if (offset_ > list_.size || list_.size - offset_ < kPacketHeaderSize) return stop();
    uint16_t length;
    std::memcpy(&packet.timeStamp, list_.bytes + offset_, 8);
    std::memcpy(&length, list_.bytes + offset_ + 8, 2);
    const size_t dataAt = offset_ + kPacketHeaderSize;
    if (list_.size - dataAt < length) return stop();
    packet.data = {list_.bytes + dataAt, length};
    // Example: a 3-byte packet at 4 has its data at 14 to 17, so the next packet starts at 20.
    offset_ = alignPacketOffset(dataAt + length);
    --remaining_;
    return true;
}

bool PacketWalker::stop() {
    remaining_ = 0;
    return false;
}

uint32_t packetCount(PacketListRef list) {
    PacketWalker w(list);
    Packet p;
    uint32_t n = 0;
    while (w.next(p)) ++n;
    return n;
}

PacketListBuilder::PacketListBuilder(uint8_t* buffer, size_t capacity)
    : buffer_(buffer), capacity_(capacity) {
    // Zero capacity makes every add() refuse, and list() then gives a list of size 0.
    if (capacity_ < kPacketListHeaderSize) {
        capacity_ = 0;
        size_ = 0;
        return;
    }
    std::memset(buffer_, 0, kPacketListHeaderSize);
}

bool PacketListBuilder::add(uint64_t timeStamp, std::span<const uint8_t> data) {
    if (capacity_ == 0 || data.size() > kMaxPacketLength) return false;
    // The packet starts where the previous one's padding ends.
    const size_t at = alignPacketOffset(size_);
    if (at > capacity_ || capacity_ - at < kPacketHeaderSize + data.size()) return false;
    // Zeroes the padding between the previous packet's end and this packet's start.
    std::memset(buffer_ + size_, 0, at - size_);
    const uint16_t length = uint16_t(data.size());
    std::memcpy(buffer_ + at, &timeStamp, 8);
    std::memcpy(buffer_ + at + 8, &length, 2);
    if (!data.empty()) std::memcpy(buffer_ + at + kPacketHeaderSize, data.data(), data.size());
    size_ = at + kPacketHeaderSize + data.size();
    ++count_;
    std::memcpy(buffer_, &count_, sizeof count_);
    return true;
}

}  // namespace midi
