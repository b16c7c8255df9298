#pragma once
// How discovery packets travel. A Discovery (Discovery.h) talks through one transport:
// UDP multicast on a configured group, port and interface in the app, or an in-memory
// network in tests that run on the virtual clock (several "processes" in one test, each
// with a transport of its own).
//
// A transport delivers every packet sent on its network to every started transport of
// that network, the sender's own included (as multicast with loop-back does); receivers
// tell their own packets apart themselves. Delivery is always later, on the receiving
// transport's run loop, never inside send().
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/FdSource.h"
#include "platform/net/SocketAddress.h"

namespace dispatch {
class RunLoop;
}

namespace net {

struct DiscoveryConfig {
    std::string group = "239.255.76.75";  // an IPv4 multicast group of the organisation-local scope
    uint16_t port = 52368;                // never the platform's own 5353
    std::string interfaceName = "lo";     // where packets go out and whose addresses are announced
    double ttl = 10.0;                    // seconds a record stays live without a re-announcement
    double probeInterval = 0.25;          // seconds between the three probes of a new name

    // The defaults, overridden by LARKSPAN_DISCOVERY_GROUP, LARKSPAN_DISCOVERY_PORT,
    // LARKSPAN_DISCOVERY_INTERFACE and LARKSPAN_DISCOVERY_TTL when set and valid.
    static DiscoveryConfig fromEnvironment();
};

class DiscoveryTransport {
  public:
    using Receiver = std::function<void(std::span<const uint8_t> packet, const SocketAddress& from)>;
    virtual ~DiscoveryTransport() = default;
    // Starts delivering packets to `receiver` on `loop`. False when the transport cannot
    // work (the reason is logged); it may be started again later, when the cause may be gone.
    virtual bool start(dispatch::RunLoop& loop, Receiver receiver) = 0;
    virtual void send(std::span<const uint8_t> packet) = 0;
    virtual void stop() = 0;
};

class MulticastTransport : public DiscoveryTransport {
  public:
    explicit MulticastTransport(DiscoveryConfig config) : config_(std::move(config)) {}
    ~MulticastTransport() override;
    bool start(dispatch::RunLoop& loop, Receiver receiver) override;
    void send(std::span<const uint8_t> packet) override;
    void stop() override;

  private:
    bool failed(const std::string& reason);
    void drain();
    DiscoveryConfig config_;
    std::string lastFailure_;  // why the last start failed; empty after a start that worked
    int failedStarts_ = 0;     // since the last start that worked
    int receiveFd_ = -1, sendFd_ = -1;
    SocketAddress group_;
    std::shared_ptr<dispatch::FdSource> source_;
    Receiver receiver_;
    std::vector<uint8_t> buffer_;
};

// An in-memory network for tests: every transport made from it hears every packet.
class InMemoryDiscoveryNetwork : public std::enable_shared_from_this<InMemoryDiscoveryNetwork> {
  public:
    static std::shared_ptr<InMemoryDiscoveryNetwork> make() {
        return std::shared_ptr<InMemoryDiscoveryNetwork>(new InMemoryDiscoveryNetwork);
    }
    class Transport;
    // A transport whose packets arrive from `source` (the address receivers see).
    std::shared_ptr<Transport> makeTransport(SocketAddress source = SocketAddress::loopbackV4());
    size_t packetsSent() const;
    // Every packet sent so far, in order (for tests that look at the protocol).
    std::vector<std::vector<uint8_t>> sentPackets() const;

  private:
    InMemoryDiscoveryNetwork() = default;
    void deliver(const Transport* sender, std::vector<uint8_t> packet);
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<Transport>> members_;
    std::vector<std::vector<uint8_t>> sent_;
};

class InMemoryDiscoveryNetwork::Transport : public DiscoveryTransport,
                                            public std::enable_shared_from_this<Transport> {
  public:
    bool start(dispatch::RunLoop& loop, Receiver receiver) override;
    void send(std::span<const uint8_t> packet) override;
    void stop() override;
    // Cuts this member off without a word, as when its process is killed: it neither sends
    // nor receives from now on.
    void sever();
    bool severed() const;
    // Cuts this member off for a while (a network split) or joins it again: while cut it
    // neither sends nor receives; what was sent meanwhile is lost.
    void setCut(bool cut);

  private:
    friend class InMemoryDiscoveryNetwork;
    Transport(std::weak_ptr<InMemoryDiscoveryNetwork> network, SocketAddress source)
        : network_(std::move(network)), source_(source) {}
    void receive(std::vector<uint8_t> packet, SocketAddress from);
    std::weak_ptr<InMemoryDiscoveryNetwork> network_;
    SocketAddress source_;
    mutable std::mutex mutex_;
    dispatch::RunLoop* loop_ = nullptr;
    std::shared_ptr<Receiver> receiver_;
    bool severed_ = false;
    bool cut_ = false;
};

}  // namespace net
