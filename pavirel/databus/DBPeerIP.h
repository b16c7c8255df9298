#pragma once
// DBPeerIP — the peer behind a resolved discovery service (and the loopback peer, whose
// service is this app's own publication).
//
// What a caller may rely on:
// - make() answers nullptr when the service's name is not a registry name ("<app>
//   (<device>)"); nothing of the service is taken then.
// - setNetService() takes name, device name, "deviceID", "DBVersion" (1 when absent) and
//   "sequence" from the service; a peer local once stays local; the first IPv4 or IPv6
//   address of the service becomes its address; the largest datagram is 8192 bytes for a
//   local service and 1492 for a remote one; TXT monitoring starts on the net-service
//   thread and the peer becomes present.
// - matchesAddress() compares with the service's addresses (family and address bytes, and
//   the port when asked); any thread.
#include <memory>
#include <mutex>
#include <vector>

#include "pavirel/databus/DBPeer.h"
#include "platform/net/Service.h"

class DBPeerIP : public DBPeer, public net::ServiceDelegate {
  public:
    static std::shared_ptr<DBPeerIP> make(const std::shared_ptr<net::Service>& service,
                                          const std::shared_ptr<DBLocalEndpoint>& endpoint);
    static std::shared_ptr<DBPeerIP> makeLoopback(std::string name,
                                                  const std::shared_ptr<DBLocalEndpoint>& endpoint);
    ~DBPeerIP() override;

    std::shared_ptr<net::Service> netService() const;
    // Takes a (new) resolved service; nullptr lets go of the current one. False when the
    // service's name is no registry name (nothing changes then).
    bool setNetService(const std::shared_ptr<net::Service>& service);

    // Whether one of the service's addresses is one of this device's.
    static bool serviceIsLocal(const net::Service& service);
    bool matchesAddress(const DBAddress& address, bool checkPort) const override;

    void serviceDidUpdateTXTRecordData(net::Service& service, const std::vector<uint8_t>& data) override;

    static constexpr int32_t kLocalMaxPacketSize = 8192;
    static constexpr int32_t kRemoteMaxPacketSize = 1492;

  private:
    DBPeerIP() = default;
    mutable std::mutex serviceMutex_;
    std::shared_ptr<net::Service> service_;
    std::vector<net::SocketAddress> serviceAddresses_;
};
