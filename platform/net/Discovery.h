#pragma once
// net::Discovery — this process's part in service discovery on one run loop: it probes
// and announces the services published here, answers queries for them, keeps the records
// heard from others until their TTL runs out, and feeds browsers, resolutions and TXT
// monitors. docs/discovery-protocol.md describes the packets and their timing.
//
// Publishing: three probes 0.25 s apart; a holder of the name that answers (or a rival
// prober with the greater instance number) makes the publication fail with a collision.
// Then the record is announced at once, after 1 s, and again every 0.4 x TTL while it is
// published. A rival's announce of a published name is defended: we announce the name
// and challenge the rival with a probe of ours (at most once a second). The name is given
// up only to a rival that answers the challenge in time (0.375 s), as a live holder does
// (after a split network heals), that has the greater instance number, that did not probe
// the name as a newcomer within the last 10 s (it heard our answer then, and had to pick
// another name), and that did not flood it (more than 4 announces within 0.25 s) within
// the last 10 s; the decision falls at the end of the challenge's 0.375 s. So one announce, or a probe and an announce, however often repeated, never take
// a published name; a rival that answers challenges like a live holder still can, since
// nothing in discovery proves who holds a name.
// Probes, queries and rival announces of a published name are answered at once, but at
// most once per 0.25 s per name (what comes within the interval draws one answer at its
// end).
// stop() sends a goodbye.
//
// Browsing: a record heard from another instance than the one that holds the name is
// taken as a new publication (browsers see the old one removed and the new one found)
// only when that instance probed the name first and the holder then stayed silent for
// two probe intervals (a live holder answers a probe within one), as after a restart;
// otherwise the holder's record stands.
//
// Every timer runs on the dispatch clock, so a test on a VirtualClock over an in-memory
// transport sees the protocol step by step. All methods are called on the loop's thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/DiscoveryPacket.h"
#include "platform/net/DiscoveryTransport.h"
#include "platform/net/Interfaces.h"

namespace dispatch {
class RunLoop;
}

namespace net {

class Service;
class ServiceBrowser;

class Discovery : public std::enable_shared_from_this<Discovery> {
  public:
    struct Options {
        DiscoveryConfig config = DiscoveryConfig::fromEnvironment();
        // Null: a MulticastTransport of `config` (or what setTransportFactory() makes).
        std::shared_ptr<DiscoveryTransport> transport;
        // Where the announced addresses come from (the configured interface's); null: the
        // table in force when a record is announced.
        std::shared_ptr<const InterfaceTable> interfaces;
    };
    static std::shared_ptr<Discovery> make(dispatch::RunLoop& loop, Options options);
    // The process's discovery on the calling thread's run loop, made on first use and kept
    // while a service or browser uses it.
    static std::shared_ptr<Discovery> forCurrentLoop();
    // Makes the transports of discoveries made from now on without an explicit transport
    // (tests install an in-memory network here); null restores multicast.
    using TransportFactory = std::function<std::shared_ptr<DiscoveryTransport>(const DiscoveryConfig&)>;
    static void setTransportFactory(TransportFactory factory);

    ~Discovery();
    dispatch::RunLoop& loop() const { return *loop_; }
    const DiscoveryConfig& config() const { return options_.config; }
    // False while the transport could not start (its port held by another program's socket,
    // the interface without an address yet). Every publication, search and resolution asked
    // for meanwhile tries to start it again before it fails, so callers that retry join
    // discovery as soon as the cause is gone.
    bool transportStarted() const { return started_; }
    uint64_t instance() const { return instance_; }

    // --- used by Service and ServiceBrowser ------------------------------------------
    void publish(const std::shared_ptr<Service>& service);
    void unpublish(Service& service, bool sendGoodbye);
    // A service object that is gone: withdraws its publication (with a goodbye) and drops
    // its resolutions. `owner` is only compared, never used.
    void forget(const Service* owner, const std::string& type, const std::string& name);
    bool isPublished(const Service& service) const;
    void updateTXT(Service& service);
    void resolve(const std::shared_ptr<Service>& service, double timeout);
    void cancelResolve(Service& service);
    void monitor(const std::shared_ptr<Service>& service, bool on);
    void startBrowsing(const std::shared_ptr<ServiceBrowser>& browser);
    void stopBrowsing(ServiceBrowser& browser);

  private:
    struct Published;
    struct Rival;
    struct Record;
    struct Resolution;
    Discovery(dispatch::RunLoop& loop, Options options);
    static std::string key(const std::string& type, const std::string& name) { return type + '\n' + name; }
    void startTransport();
    // Starts the transport if it is not running yet (see transportStarted()).
    bool transportUp();
    void receive(std::span<const uint8_t> bytes, const SocketAddress& from);
    void send(DiscoveryKind kind, const std::string& type, const std::string& domain, const std::string& name,
              uint16_t port = 0, uint32_t ttl = 0, const std::vector<uint8_t>& txt = {});
    void sendAnnounce(const Published& p);
    void answer(Published& p);
    // The rival `instance` of a name we hold (null when too many are followed already).
    Rival* rival(Published& p, uint64_t instance);
    void challenge(Published& p);
    double challengeWindow() const;
    void decide(const std::string& key);
    std::vector<SocketAddress> ownAddresses(uint16_t port) const;
    void withdraw(const Service* owner, const std::string& key, bool sendGoodbye);
    void probeStep(const std::string& key);
    void reannounce(const std::string& key);
    void collide(const std::string& key);
    void putRecord(const std::string& key, Record record);
    void removeRecord(const std::string& key);
    void expire(const std::string& key);
    bool takesOver(const Record& held, uint64_t rival) const;
    void notifyFound(const Record& r);
    void notifyRemoved(const Record& r);
    void fillService(Service& s, const Record& r) const;
    void completeResolutions(const std::string& key);
    std::weak_ptr<Discovery> weak() { return weak_from_this(); }

    dispatch::RunLoop* loop_;
    Options options_;
    uint64_t instance_ = 0;
    uint64_t received_ = 0;  // packets heard (ours looped back too), in order
    bool started_ = false;
    std::map<std::string, std::shared_ptr<Published>> published_;
    std::map<std::string, std::shared_ptr<Record>> records_;
    std::vector<std::shared_ptr<Resolution>> resolutions_;
    std::vector<std::weak_ptr<Service>> monitors_;
    std::vector<std::weak_ptr<ServiceBrowser>> browsers_;
};

}  // namespace net
