/*
 * Checks the network codecs byte for byte. It covers SocketAddress key bytes and text forms, and
 * TXT record encoding with its per-entry and total limits. It also covers DiscoveryPacket round
 * trips and the strict refusal of truncated, extended or altered input.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/net/DiscoveryPacket.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/TxtRecord.h"

namespace {

using Bytes = std::vector<uint8_t>;
Bytes b(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(SocketAddress, KeyBytesKeepThePlatformLayout) {
    auto v4 = net::SocketAddress::v4({127, 0, 0, 1}, 0x1234);
    // The port 0x1234 appears high byte first at bytes 2–3, followed by the four address bytes,
    // then zeros to 16 bytes.
    EXPECT_EQ(v4.keyBytes(), (Bytes{16, 2, 0x12, 0x34, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto v6 = net::SocketAddress::loopbackV6(80);
    // The IPv6 key is 28 bytes long; port 80 is high byte first at 2–3, and the loopback address's
    // final 1 is at byte 23.
    auto k = v6.keyBytes();
    ASSERT_EQ(k.size(), 28u);
    EXPECT_EQ(k[0], 28);
    EXPECT_EQ(k[1], 30);
    EXPECT_EQ(k[2], 0);
    EXPECT_EQ(k[3], 80);
    EXPECT_EQ(k[23], 1);
    for (const auto& a : {v4, v6}) EXPECT_EQ(net::SocketAddress::fromKeyBytes(a.keyBytes()), a);
}

TEST(SocketAddress, KeyBytesOfOtherShapesAreRefused) {
    const Bytes cases[] = {
        {}, {16}, {16, 2, 0, 1, 127, 0, 0}, Bytes(27, 0), {16, 10, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}};
    for (auto c : cases) EXPECT_FALSE(net::SocketAddress::fromKeyBytes(c));
    // Matches an IPv6 key in its second byte but is one byte short of 28.
    Bytes v6Short(27, 0);
    v6Short[1] = 30;
    EXPECT_FALSE(net::SocketAddress::fromKeyBytes(v6Short));
}

TEST(SocketAddress, TextForms) {
    EXPECT_EQ(net::SocketAddress::v4({127, 0, 0, 1}, 5000).description(), "127.0.0.1:5000");
    EXPECT_EQ(net::SocketAddress::loopbackV6(5000).description(), "::1:5000");
    auto parsed = net::SocketAddress::parse("::1", 9);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->isV6());
    EXPECT_FALSE(net::SocketAddress::parse("300.1.1.1", 1));
    // sameHost ignores the port but not the address family.
    EXPECT_TRUE(net::SocketAddress::v4({127, 0, 0, 1}, 1).sameHost(net::SocketAddress::loopbackV4(2)));
    EXPECT_FALSE(net::SocketAddress::loopbackV4(1).sameHost(net::SocketAddress::loopbackV6(1)));
}

TEST(TxtRecord, EncodesAndDecodes) {
    net::TxtDictionary d{{"deviceID", b("ABC")}, {"DBVersion", b("3")}, {"empty", {}}};
    auto data = net::TxtRecord::encode(d);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)[0], 11);  // "DBVersion=3", keys in order
    EXPECT_EQ(net::TxtRecord::decode(*data), d);
    // An empty dictionary encodes as a single zero byte; decoding that, or no bytes at all, gives
    // an empty dictionary.
    EXPECT_EQ(net::TxtRecord::encode({}), Bytes{0});
    EXPECT_EQ(net::TxtRecord::decode(Bytes{0}), net::TxtDictionary{});
    EXPECT_EQ(net::TxtRecord::decode(Bytes{}), net::TxtDictionary{});
}

TEST(TxtRecord, EntryLimits) {
    const std::string key = "k";
    std::vector<std::string> skipped;
    net::TxtDictionary fits{{key, Bytes(253, 'x')}};  // 1 + 1 + 253 = 255
    auto data = net::TxtRecord::encode(fits, &skipped);
    ASSERT_TRUE(data);
    EXPECT_TRUE(skipped.empty());
    // 255 entry bytes plus one length byte make 256.
    EXPECT_EQ(data->size(), 256u);
    // A 254-byte value makes 256 entry bytes, and "a=b" holds an '='. Both are skipped and
    // reported in sorted order, while "ok" is kept.
    net::TxtDictionary over{{key, Bytes(254, 'x')}, {"ok", b("1")}, {"a=b", b("1")}};
    data = net::TxtRecord::encode(over, &skipped);
    ASSERT_TRUE(data);
    EXPECT_EQ(skipped, (std::vector<std::string>{"a=b", "k"}));
    EXPECT_EQ(net::TxtRecord::decode(*data), (net::TxtDictionary{{"ok", b("1")}}));
    net::TxtDictionary huge;
    for (int i = 0; i < 100; ++i) huge["key" + std::to_string(i)] = Bytes(200, 'v');
    // A hundred entries of over 200 bytes each are too large for one record, so encode returns
    // nothing.
    EXPECT_FALSE(net::TxtRecord::encode(huge));
}

TEST(TxtRecord, DecodeTable) {
    // Entries split at the first '=', so a value may contain '='. Zero-length entries are passed
    // over, and a length that runs past the end fails the whole decode.
    struct Case {
        Bytes data;
        std::optional<net::TxtDictionary> expected;
    } cases[] = {
        {{3, 'a', '=', 'b'}, net::TxtDictionary{{"a", b("b")}}},
        {{4, 'a', '=', 'b'}, std::nullopt},                                         // runs over the end
        {{1, 'a'}, net::TxtDictionary{{"a", {}}}},                                  // no '=': empty value
        {{2, '=', 'x', 1, 'k'}, net::TxtDictionary{{"k", {}}}},                     // empty key skipped
        {{3, 'a', '=', '1', 3, 'a', '=', '2'}, net::TxtDictionary{{"a", b("1")}}},  // first wins
        {{
             0,
             0,
             3,
             'a',
             '=',
             '=',
         },
         net::TxtDictionary{{"a", b("=")}}},
    };
    for (const auto& c : cases) EXPECT_EQ(net::TxtRecord::decode(c.data), c.expected);
}

net::DiscoveryPacket samplePacket() {
    net::DiscoveryPacket p;
    p.kind = net::DiscoveryKind::Announce;
    p.instance = 0x0102030405060708ULL;
    p.ttl = 10;
    p.type = "_pavirel._udp.";
    p.domain = "local.";
    p.name = "Player (Studio iPad)";
    p.port = 50000;
    p.addresses = {net::SocketAddress::loopbackV4(50000), net::SocketAddress::loopbackV6(50000)};
    p.txt = *net::TxtRecord::encode({{"DBVersion", b("3")}});
    return p;
}

TEST(DiscoveryPacket, RoundTrip) {
    auto p = samplePacket();
    auto bytes = p.encode();
    auto back = net::DiscoveryPacket::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, p.name);
    EXPECT_EQ(back->addresses, p.addresses);
    EXPECT_EQ(back->txt, p.txt);
    // The re-encoded bytes must equal the originals, not just the decoded fields.
    EXPECT_EQ(back->encode(), bytes);
}

TEST(DiscoveryPacket, EveryTruncationAndTrailingByteIsRefused) {
    auto bytes = samplePacket().encode();
    // Every proper prefix of a valid packet, down to zero bytes, must fail, and so must one extra
    // byte at the end.
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(net::DiscoveryPacket::decode(std::span(bytes).first(n))) << n;
    bytes.push_back(0);
    EXPECT_FALSE(net::DiscoveryPacket::decode(bytes));
}

TEST(DiscoveryPacket, UnknownVersionKindOrFamilyIsRefused) {
    auto bytes = samplePacket().encode();
    // Each case overwrites one header byte with a value the decoder must reject.
    for (auto [offset, value] : {std::pair{4, 2}, {5, 0}, {5, 5}, {0, 'X'}}) {
        auto bad = bytes;
        bad[size_t(offset)] = uint8_t(value);
        EXPECT_FALSE(net::DiscoveryPacket::decode(bad));
    }
}

}  // namespace
