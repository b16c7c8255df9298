#pragma once
// Test helper: two in-process endpoints wired to each other. A datagram sent to the other
// side's peer reaches the other endpoint's receive delegates on the main queue (as network
// messages do), with the sender's peer object as seen from there. A test can inject send
// statuses (e.g. -1233), take away send-buffer space, drop datagrams and read what was sent.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/DBTypes.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"

namespace pvtest {

class WiredEndpoint : public DBLocalEndpoint {
  public:
    static std::shared_ptr<WiredEndpoint> make(const std::string& name) {
        auto e = std::shared_ptr<WiredEndpoint>(new WiredEndpoint);
        e->initWithName(name);
        return e;
    }
    int32_t sendSocketMessage(const uint8_t* bytes, uint64_t length, const DBAddress&) override {
        std::vector<uint8_t> m(bytes, bytes + length);
        std::shared_ptr<WiredEndpoint> to;
        std::shared_ptr<DBPeer> from;
        {
            std::lock_guard lock(mutex_);
            if (!statuses_.empty()) {
                const int32_t s = statuses_.front();
                statuses_.pop_front();
                if (s != kDBSendStatusSent) return s;
            }
            sent_.push_back(m);
            if (drop_ && drop_(m)) return kDBSendStatusSent;
            if (transform_) m = transform_(m);
            to = partner_.lock();
            from = seenByPartner_;
        }
        if (to)
            dispatch::Queue::main().async(
                [to, from, m] { to->deliverToDelegates(m.data(), m.size(), from); });
        return kDBSendStatusSent;
    }
    bool hasSocketSendBufferSpace() const override {
        std::lock_guard lock(mutex_);
        return space_;
    }
    void setSpace(bool v) {
        {
            std::lock_guard lock(mutex_);
            space_ = v;
        }
        if (v) fnd::NotificationCenter::defaultCenter().post(kDBLocalEndpointCanSendNotification, this);
    }
    void injectStatus(int32_t s) {
        std::lock_guard lock(mutex_);
        statuses_.push_back(s);
    }
    void setDrop(std::function<bool(const std::vector<uint8_t>&)> d) {
        std::lock_guard lock(mutex_);
        drop_ = std::move(d);
    }
    // Rewrites what reaches the partner (e.g. a hub that signs what passes through).
    void setTransform(std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> t) {
        std::lock_guard lock(mutex_);
        transform_ = std::move(t);
    }
    std::vector<std::vector<uint8_t>> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    size_t sentCount() const {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }
    size_t sentOfType(uint8_t type) const {
        size_t n = 0;
        for (const auto& m : sent())
            if (m.size() > 2 && m[2] == type) ++n;
        return n;
    }
    void clearSent() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }
    void wire(const std::shared_ptr<WiredEndpoint>& partner, const std::shared_ptr<DBPeer>& meSeenByPartner) {
        std::lock_guard lock(mutex_);
        partner_ = partner;
        seenByPartner_ = meSeenByPartner;
    }

  private:
    WiredEndpoint() = default;
    mutable std::mutex mutex_;
    std::weak_ptr<WiredEndpoint> partner_;
    std::shared_ptr<DBPeer> seenByPartner_;
    std::deque<int32_t> statuses_;
    std::function<bool(const std::vector<uint8_t>&)> drop_;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> transform_;
    std::vector<std::vector<uint8_t>> sent_;
    bool space_ = true;
};

// Endpoint a ("host") and b ("client"); bOnA is b as a's peer, aOnB is a as b's peer.
struct WiredPair {
    std::shared_ptr<WiredEndpoint> a, b;
    std::shared_ptr<DBPeer> bOnA, aOnB;

    static WiredPair make(int32_t packetSize = 8192, const std::string& aName = "Host",
                          const std::string& bName = "Client") {
        WiredPair p;
        p.a = WiredEndpoint::make(aName);
        p.b = WiredEndpoint::make(bName);
        p.bOnA = peerFor(p.a, bName, packetSize);
        p.aOnB = peerFor(p.b, aName, packetSize);
        p.a->wire(p.b, p.aOnB);
        p.b->wire(p.a, p.bOnA);
        return p;
    }
    static std::shared_ptr<DBPeer> peerFor(const std::shared_ptr<WiredEndpoint>& on, const std::string& name,
                                           int32_t packetSize) {
        auto peer = DBPeer::make(on);
        peer->setName(name);
        peer->setType(DBPeerTypeLocal);
        peer->setMaxPacketSize(packetSize);
        peer->setAddress(DBAddress{16, 2, 0, 1, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
        return peer;
    }
};

}  // namespace pvtest
