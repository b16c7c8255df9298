/*
 * Serialises a DiscoveryPacket to big-endian bytes and parses it back. encode() drives a Writer
 * that clips every field to the limits decode() enforces. decode() drives a Reader whose first
 * short read or overlong field becomes a sticky failure, so checks can wait until a value is
 * needed. decode() also demands the exact end of input, so a packet it accepts encodes back to
 * identical bytes.
 */
#include "platform/net/DiscoveryPacket.h"

#include <cstring>

#include "platform/net/TxtRecord.h"

namespace net {
namespace {

constexpr uint8_t kMagic[4] = {'L', 'K', 'S', 'D'};
constexpr uint8_t kAddressV4 = 4, kAddressV6 = 6;

class Writer {
  public:
    std::vector<uint8_t> out;
    void u8(uint8_t v) { out.push_back(v); }
    // The comma operator runs the two calls left to right, so the high byte goes first: 0x0102
    // becomes 01 02. u32 and u64 build on this.
    void u16(uint16_t v) { u8(uint8_t(v >> 8)), u8(uint8_t(v)); }
    void u32(uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); }
    void u64(uint64_t v) { u32(uint32_t(v >> 32)), u32(uint32_t(v)); }
    void bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
    void str8(const std::string& s) {
        // The length is one byte; encode() clips every string to 63 bytes first, so the cast never
        // wraps.
        u8(uint8_t(s.size()));
        bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    }
};

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> d) : d_(d) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ == d_.size(); }
    std::span<const uint8_t> take(size_t n) {
        // Comparing n with the bytes left, instead of computing pos_ + n, cannot overflow. Once
        // ok_ is false every later take fails and the typed reads return 0.
        if (!ok_ || n > d_.size() - pos_) {
            ok_ = false;
            return {};
        }
        auto s = d_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    uint8_t u8() {
        auto s = take(1);
        return ok_ ? s[0] : 0;
    }
    uint16_t u16() {
        auto s = take(2);
        return ok_ ? uint16_t(s[0] << 8 | s[1]) : 0;
    }
    uint32_t u32() {
        // The high half is read in its own statement, so its bytes are consumed before the low
        // half's.
        uint32_t hi = u16();
        return hi << 16 | u16();
    }
    uint64_t u64() {
        uint64_t hi = u32();
        return hi << 32 | u32();
    }
    std::string str8(size_t max) {
        const size_t n = u8();
        // An overlong length fails the reader before take(), so nothing is consumed and an empty
        // string is returned.
        if (n > max) ok_ = false;
        auto s = take(n);
        return ok_ ? std::string(s.begin(), s.end()) : std::string();
    }

  private:
    std::span<const uint8_t> d_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace

std::vector<uint8_t> DiscoveryPacket::encode() const {
    Writer w;
    w.bytes(kMagic);
    w.u8(kVersion);
    w.u8(uint8_t(kind));
    w.u64(instance);
    w.u32(ttl);
    w.str8(type.substr(0, kMaximumTypeLength));
    w.str8(domain.substr(0, kMaximumTypeLength));
    w.str8(name.substr(0, kMaximumNameLength));
    w.u16(port);
    const size_t count = std::min(addresses.size(), kMaximumAddresses);
    w.u8(uint8_t(count));
    for (size_t i = 0; i < count; ++i) {
        const auto& a = addresses[i];
        w.u8(a.isV4() ? kAddressV4 : kAddressV6);
        w.bytes(a.addressBytes());
        // Only IPv6 entries carry a 4-byte scope after their 16 address bytes; decode() reads them
        // in the same order.
        if (a.isV6()) w.u32(a.scope());
    }
    const size_t txtLength = std::min(txt.size(), TxtRecord::kMaximumRecordLength);
    w.u16(uint16_t(txtLength));
    w.bytes(std::span(txt).first(txtLength));
    return std::move(w.out);
}

std::optional<DiscoveryPacket> DiscoveryPacket::decode(std::span<const uint8_t> bytes) {
    // Oversized input is refused before any parsing.
    if (bytes.size() > kMaximumPacketLength) return std::nullopt;
    Reader r(bytes);
    auto magic = r.take(4);
    if (!r.ok() || std::memcmp(magic.data(), kMagic, 4) != 0) return std::nullopt;
    if (r.u8() != kVersion) return std::nullopt;
    DiscoveryPacket p;
    const uint8_t kind = r.u8();
    if (kind < uint8_t(DiscoveryKind::Probe) || kind > uint8_t(DiscoveryKind::Goodbye)) return std::nullopt;
    p.kind = DiscoveryKind(kind);
    p.instance = r.u64();
    p.ttl = r.u32();
    p.type = r.str8(kMaximumTypeLength);
    p.domain = r.str8(kMaximumTypeLength);
    p.name = r.str8(kMaximumNameLength);
    p.port = r.u16();
    const size_t count = r.u8();
    if (count > kMaximumAddresses) return std::nullopt;
    for (size_t i = 0; i < count && r.ok(); ++i) {
        const uint8_t family = r.u8();
        if (family == kAddressV4) {
            auto b = r.take(4);
            // The wire form of an address has no port, so each one takes the packet's port, read
            // just above.
            if (r.ok()) p.addresses.push_back(SocketAddress::v4({b[0], b[1], b[2], b[3]}, p.port));
        } else if (family == kAddressV6) {
            auto b = r.take(16);
            std::array<uint8_t, 16> a{};
            // After a failed take the array stays zeroed; the scope read then fails too, and
            // nothing is pushed.
            if (r.ok()) std::memcpy(a.data(), b.data(), 16);
            const uint32_t scope = r.u32();
            if (r.ok()) p.addresses.push_back(SocketAddress::v6(a, p.port, scope));
        } else {
            return std::nullopt;
        }
    }
    const size_t txtLength = r.u16();
    if (txtLength > TxtRecord::kMaximumRecordLength) return std::nullopt;
    auto txt = r.take(txtLength);
    // Trailing bytes invalidate the packet, which keeps decode-then-encode byte-identical.
    if (!r.ok() || !r.atEnd()) return std::nullopt;
    p.txt.assign(txt.begin(), txt.end());
    if (p.type.empty()) return std::nullopt;
    return p;
}

}  // namespace net
