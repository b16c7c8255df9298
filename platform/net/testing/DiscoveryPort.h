#pragma once
// A discovery port of the test's own, held for as long as the object lives: parallel tests
// never hear each other, and nothing else on the machine can take the port first.
//
// Bus peers bind the discovery group's address at the port with address and port reuse, and
// that bind fails while any datagram socket without reuse holds the port, which any program's
// socket on an ephemeral port may (the ports chosen here lie in the ephemeral range). So the
// port is chosen where an exclusive bind succeeds (no socket at all holds it), then held by a
// socket of ours that shares it the way the peers do: from then on the system gives the port
// to no socket that would not share it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

#include "platform/net/DiscoveryTransport.h"

namespace net_test {

class DiscoveryPort {
  public:
    // Who holds the port: the peers (shared, as above), or another program, whose socket is
    // bound to every address without sharing, as a program's socket on an ephemeral port is.
    enum class Holder { Peers, AnotherProgram };

    explicit DiscoveryPort(Holder holder = Holder::Peers) {
        in_addr group{};
        if (inet_pton(AF_INET, net::DiscoveryConfig{}.group.c_str(), &group) != 1) {
            ADD_FAILURE() << "the discovery group is not an IPv4 address";
            return;
        }
        std::random_device rd;
        for (int attempt = 0; attempt < 500 && held_ < 0; ++attempt) {
            const uint16_t port = uint16_t(42000 + rd() % 16000);
            const int probe = bindAt(group, port, false);
            if (probe < 0) continue;
            ::close(probe);
            held_ = holder == Holder::Peers ? bindAt(group, port, true) : bindAt(in_addr{INADDR_ANY}, port, false);
            if (held_ >= 0) port_ = port;
        }
        if (held_ < 0) ADD_FAILURE() << "no free discovery port found";
        group_ = group;
    }
    // The other program lets the port go; from now on it is held as the peers hold it.
    void shareWithPeers() {
        if (held_ >= 0) ::close(held_);
        held_ = bindAt(group_, port_, true);
        if (held_ < 0) ADD_FAILURE() << "the discovery port was taken when it was let go";
    }
    ~DiscoveryPort() {
        if (held_ >= 0) ::close(held_);
    }
    DiscoveryPort(const DiscoveryPort&) = delete;
    DiscoveryPort& operator=(const DiscoveryPort&) = delete;

    uint16_t port() const { return port_; }
    operator uint16_t() const { return port_; }

  private:
    // A datagram socket bound to the group at `port`; with `shared`, as the peers bind it, and
    // taking in none of their packets (it is never read).
    static int bindAt(in_addr group, uint16_t port, bool shared) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        const int one = 1, zero = 0;
        if (shared) {
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr = group;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    int held_ = -1;
    uint16_t port_ = 0;
    in_addr group_{};
};

}  // namespace net_test
