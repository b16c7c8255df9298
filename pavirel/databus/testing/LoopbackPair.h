#pragma once
// Test helper: two endpoints on 127.0.0.1 that know each other without discovery. The
// receiver maps the sender's address to a peer of its own (so its datagrams count as from
// a known peer); `peer` is the receiver as the sender's side sees it, ready to send to.
// Each process gets its own LARKSPAN_HOME under the temporary directory.

#include <filesystem>
#include <memory>
#include <string>

#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/testing/MappableRegistry.h"
#include "platform/net/SocketAddress.h"

namespace pvtest {

struct LoopbackPair {
    std::shared_ptr<DBLocalEndpointIP> receiver, sender;
    std::shared_ptr<MappableRegistry> registry;
    std::shared_ptr<DBPeer> senderSeenByReceiver, peer;

    static LoopbackPair make(const std::string& receiverName, const std::string& senderName, const std::string& tag) {
        static std::string home;
        home = (std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(getpid()))).string();
        setenv("LARKSPAN_HOME", home.c_str(), 1);
        LoopbackPair p;
        p.receiver = DBLocalEndpointIP::make(receiverName);
        p.sender = DBLocalEndpointIP::make(senderName);
        p.registry = MappableRegistry::make(p.receiver);
        p.receiver->setRegistry(p.registry);
        p.senderSeenByReceiver = DBPeer::make(p.receiver);
        p.senderSeenByReceiver->setAddress(
            net::SocketAddress::loopbackV4(uint16_t(p.sender->socketPort())).keyBytes());
        p.registry->mapAddress(p.senderSeenByReceiver->address(), p.senderSeenByReceiver);
        p.peer = DBPeer::make(p.sender);
        p.peer->setType(DBPeerTypeLocal);
        p.peer->setName(receiverName);
        p.peer->setAddress(net::SocketAddress::loopbackV4(uint16_t(p.receiver->socketPort())).keyBytes());
        return p;
    }
};

}  // namespace pvtest
