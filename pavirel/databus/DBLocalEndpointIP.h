#pragma once
// DBLocalEndpointIP — the endpoint that moves bytes: one UDP socket for IPv4 and one for
// IPv6, bound to the same port on every interface, served by the listener thread
// "es.pavir.listener".
//
// What a caller may rely on:
// - make() binds the sockets and starts the listener thread before it returns, so
//   socketPort() is known at once (0 when not even IPv4 could be bound).
// - Datagrams from addresses of known peers (DBRegistry::peerMatchingAddress) are copied
//   and delivered on the main queue, at most DBPeer::kMaximumQueuedDeliveries of one peer
//   waiting at a time (the rest are dropped, and said in the log at most once per peer per
//   PVRejectionLog interval, with the count); others, empty datagrams included, are
//   dropped. A datagram from an address no peer holds is shown to the registry
//   (DBRegistry::refusedPeerSpoke) before it is dropped.
//   Loopback messages are delivered on the listener thread.
// - Sends: 0 sent; -1 longer than 65,536 bytes; -1232 refused (also when the address's
//   family has no socket); -1233 no buffer space: that socket's has-space flag turns NO
//   and "DBLocalEndpointCanSendNotification" is posted on the main queue as soon as the
//   socket can write again (after every such failure).
// - A socket that fails for real on receive is rebuilt on the same port; interrupted
//   calls, nothing waiting and refusals reported by the network leave it alone.
// - Any thread may send; has-space flags are atomic.
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/util/PVRejectionLog.h"

namespace dispatch {
class FdSource;
class RunLoop;
}  // namespace dispatch
namespace net {
class UdpSocket;
}

class DBLocalEndpointIP : public DBLocalEndpoint {
  public:
    static std::shared_ptr<DBLocalEndpointIP> make(std::string name);
    ~DBLocalEndpointIP() override;

    bool setupSockets();
    std::shared_ptr<DBPeer> selfPeer() override;

    int32_t sendSocketMessage(const uint8_t* bytes, uint64_t length, const DBAddress& address) override;
    int32_t sendLoopbackMessage(std::vector<uint8_t> message) override;

    bool hasSocketSendBufferSpace() const override { return hasSpace_.load(); }
    bool hasSocketv6SendBufferSpace() const override { return hasSpaceV6_.load(); }
    int32_t socketPort() const override { return socketPort_.load(); }
    bool hasSocket() const;
    bool hasSocketv6() const;

    // The listener thread's run loop (for tests that need to run something there).
    dispatch::RunLoop* listenerLoop() const { return listenerLoop_.load(); }

    // For tests: the next receive on either socket fails as a broken socket would.
    void simulateReceiveFailureForTesting();
    // For tests: the next `count` sends find the send buffer full.
    void simulateFullSendBufferForTesting(int count) { fullSendsForTesting_.store(count); }

  private:
    DBLocalEndpointIP() = default;
    void startListenerThread();
    void stopListenerThread();
    void addSources();
    void removeSources();
    void readable(bool v6);
    void writable(bool v6);
    void armWriteEvent(bool v6);
    void recreateSockets();

    mutable std::shared_mutex socketsMutex_;  // senders share it; a rebuild takes it alone
    std::unique_ptr<net::UdpSocket> socket_, socketv6_;
    std::shared_ptr<dispatch::FdSource> source_, sourcev6_;
    std::atomic<bool> hasSpace_{true}, hasSpaceV6_{true};
    std::atomic<int32_t> socketPort_{0};
    std::vector<uint8_t> readData_;  // listener thread only
    std::thread listener_;
    std::atomic<dispatch::RunLoop*> listenerLoop_{nullptr};
    std::atomic<bool> failNextReceive_{false};
    // Datagrams dropped because too many of their peer wait already (listener thread).
    PVRejectionLog drops_;
    std::atomic<int> fullSendsForTesting_{0};
};
