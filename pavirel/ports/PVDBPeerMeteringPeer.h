#pragma once
// A level-meter subscriber reached through a bus peer: each message goes out with
// DBPeerSendMessage, which serialises it with the main thread's sends under the peer's
// own lock.

#include <memory>

#include "pavirel/databus/DBPeer.h"
#include "pavirel/ports/PVSenderPortServices.h"

class PVDBPeerMeteringPeer : public PVMeteringPeer {
public:
    explicit PVDBPeerMeteringPeer(std::shared_ptr<DBPeer> peer) : peer_(std::move(peer)) {}
    int32_t sendMessage(const uint8_t* bytes, size_t length) override {
        return DBPeerSendMessage(peer_, bytes, length);
    }
    const std::shared_ptr<DBPeer>& peer() const { return peer_; }

private:
    std::shared_ptr<DBPeer> peer_;
};
