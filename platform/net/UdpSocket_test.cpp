/*
 * Sends real datagrams over loopback to check that both families share one port, that round trips
 * report the sender, that empty datagrams and an empty queue read as expected, and that an
 * unusable destination is refused. A further test swaps the process-wide interface table for a
 * fixed one and then restores it.
 */
#include "platform/net/UdpSocket.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "platform/net/Interfaces.h"

namespace {

bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 5 seconds. poll returns 1 only when the one descriptor is readable.
    return ::poll(&p, 1, 5000) == 1;  // bounded wait for a datagram already sent
}

TEST(UdpSocket, BothFamiliesBindTheSamePortAndTalkOverLoopback) {
    auto v4 = net::UdpSocket::open(net::Family::V4);
    auto v6 = net::UdpSocket::open(net::Family::V6);
    ASSERT_TRUE(v4 && v6);
    ASSERT_TRUE(v4->bindWildcard(0));
    // Binding to port 0 lets the system choose, and the IPv6 socket then has to bind that same
    // number.
    const uint16_t port = v4->localPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(v6->bindWildcard(port));
    EXPECT_EQ(v6->localPort(), port);

    auto sender = net::UdpSocket::open(net::Family::V4);
    ASSERT_TRUE(sender->bindWildcard(0));
    const uint8_t msg[] = {3, 3, 9, 1};
    EXPECT_EQ(sender->send(msg, net::SocketAddress::loopbackV4(port)).status, net::SendStatus::Sent);
    ASSERT_TRUE(waitReadable(v4->fd()));
    uint8_t buf[64];
    net::SocketAddress from;
    EXPECT_EQ(v4->receive(buf, from), 4);
    // The sender bound the wildcard, yet the datagram arrives from the loopback address with the
    // sender's own port.
    EXPECT_EQ(from, net::SocketAddress::loopbackV4(sender->localPort()));

    auto sender6 = net::UdpSocket::open(net::Family::V6);
    ASSERT_TRUE(sender6->bindWildcard(0));
    EXPECT_EQ(sender6->send(msg, net::SocketAddress::loopbackV6(port)).status, net::SendStatus::Sent);
    ASSERT_TRUE(waitReadable(v6->fd()));
    EXPECT_EQ(v6->receive(buf, from), 4);
    EXPECT_TRUE(from.isV6());
}

TEST(UdpSocket, EmptyDatagramReadsAsZeroAndNothingWaitingIsNotFatal) {
    auto s = net::UdpSocket::open(net::Family::V4);
    ASSERT_TRUE(s->bindWildcard(0));
    uint8_t buf[8];
    net::SocketAddress from;
    int err = 0;
    // Nothing has been sent yet, so the receive fails with an errno that must not count as fatal.
    EXPECT_EQ(s->receive(buf, from, &err), -1);
    EXPECT_FALSE(net::isFatalReceiveError(err));
    auto sender = net::UdpSocket::open(net::Family::V4);
    // An empty span sends a zero-length datagram, which must read back as 0 rather than as an
    // error.
    EXPECT_EQ(sender->send({}, net::SocketAddress::loopbackV4(s->localPort())).status, net::SendStatus::Sent);
    ASSERT_TRUE(waitReadable(s->fd()));
    EXPECT_EQ(s->receive(buf, from), 0);
    EXPECT_TRUE(net::isFatalReceiveError(EBADF));
    EXPECT_FALSE(net::isFatalReceiveError(ECONNREFUSED));
}

TEST(UdpSocket, WrongFamilyIsRefused) {
    auto s = net::UdpSocket::open(net::Family::V4);
    // The IPv6 address fails inside sendto on the IPv4 socket, while the empty address is refused
    // before any system call.
    EXPECT_EQ(s->send({}, net::SocketAddress::loopbackV6(9)).status, net::SendStatus::Refused);
    EXPECT_EQ(s->send({}, net::SocketAddress()).status, net::SendStatus::Refused);
}

TEST(Interfaces, InjectedTableDecidesWhatIsLocal) {
    auto table = std::make_shared<net::FixedInterfaceTable>();
    table->add("en0", *net::SocketAddress::parse("192.0.2.5", 0))
        .setHardwareAddress("en0", {0x02, 0xAB, 0, 1, 2, 0xFF});
    net::InterfaceTable::setCurrent(table);
    auto t = net::InterfaceTable::current();
    // The port is ignored: the address matches at port 77 although the table holds it with port 0.
    EXPECT_TRUE(t->isLocalAddress(*net::SocketAddress::parse("192.0.2.5", 77)));
    EXPECT_FALSE(t->isLocalAddress(net::SocketAddress::loopbackV4()));
    EXPECT_EQ(net::hardwareAddressString(*t->hardwareAddress("en0")), "02:AB:00:01:02:FF");
    EXPECT_FALSE(t->hardwareAddress("en1"));
    // Clearing the table goes back to the default one, in which loopback counts as local, as the
    // next expectation checks.
    net::InterfaceTable::setCurrent(nullptr);
    EXPECT_TRUE(net::InterfaceTable::current()->isLocalAddress(net::SocketAddress::loopbackV4()));
    // The failing table reports no address as local, not even loopback.
    EXPECT_FALSE(net::FixedInterfaceTable::failing()->isLocalAddress(net::SocketAddress::loopbackV4()));
}

}  // namespace
