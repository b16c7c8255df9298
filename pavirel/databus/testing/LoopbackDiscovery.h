#pragma once
// Test helpers: the bus's discovery on one machine's loopback. Apps of a test announce
// themselves with hand-written packets on an in-memory discovery network, where the
// registry under test listens (its endpoint's sockets stay real, on loopback).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/databus/DBNetServiceThread.h"
#include "platform/net/Discovery.h"
#include "platform/net/DiscoveryPacket.h"
#include "platform/net/DiscoveryTransport.h"
#include "platform/net/Interfaces.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/TxtRecord.h"

namespace pvtest {

// The machine's interfaces as the test sees them: loopback in both families, and a hardware
// address (the endpoint's identity is made from one). Undone with
// net::InterfaceTable::setCurrent(nullptr).
inline void useLoopbackInterfaces() {
    auto table = std::make_shared<net::FixedInterfaceTable>();
    table->add("lo", net::SocketAddress::loopbackV4()).add("lo", net::SocketAddress::loopbackV6());
    table->setHardwareAddress("en0", {0x02, 0, 0, 0, 0, 0});
    net::InterfaceTable::setCurrent(table);
}

// Discovery for a registry: on `network`, from loopback, announcing with a TTL of 10 s, on
// the bus's network service thread.
inline std::shared_ptr<net::Discovery> loopbackDiscovery(net::InMemoryDiscoveryNetwork& network) {
    net::Discovery::Options o;
    o.config.ttl = 10;
    o.transport = network.makeTransport(net::SocketAddress::loopbackV4());
    o.interfaces = net::InterfaceTable::current();
    return net::Discovery::make(DBNetServiceThread::sharedThread().runLoop(), o);
}

// A bus app's announcement of `service` at loopback `port` (a TTL of 0: its goodbye), with
// the bus's TXT keys (protocol versions 3, sequence 1, `deviceID`) and `extra` over them.
inline net::DiscoveryPacket busAnnouncement(const std::string& service, uint16_t port, uint64_t instance,
                                            uint32_t ttl, const std::string& deviceID,
                                            const net::TxtDictionary& extra = {}) {
    net::DiscoveryPacket p;
    p.kind = ttl ? net::DiscoveryKind::Announce : net::DiscoveryKind::Goodbye;
    p.instance = instance;
    p.ttl = ttl;
    p.type = "_pavirel._udp.";
    p.domain = "local.";
    p.name = service;
    p.port = port;
    p.addresses = {net::SocketAddress::loopbackV4(port)};
    net::TxtDictionary txt{{"DBVersion", {'3'}}, {"sequence", {'1'}}, {"version", {'3'}}};
    txt["deviceID"] = std::vector<uint8_t>(deviceID.begin(), deviceID.end());
    for (const auto& [k, v] : extra) txt[k] = v;
    p.txt = *net::TxtRecord::encode(txt);
    return p;
}

}  // namespace pvtest
