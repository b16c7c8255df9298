#pragma once
// net::Service — one discoverable service: published by this process, or found by a
// ServiceBrowser and then resolved to its addresses and TXT record.
//
// What a caller may rely on:
// - A Service belongs to the run loop of its Discovery (the "scheduling" loop): call its
//   methods on that loop's thread; its delegate is called there, never inside publish(),
//   resolve() or stop() themselves.
// - publish() never renames: when another holder of the name answers while the name is
//   being probed, the delegate gets serviceDidNotPublish with kServiceCollisionError
//   (-72001) in the error's kServiceErrorCodeKey. stop() withdraws a published service
//   with a goodbye, so browsers see it removed at once; a publisher that vanishes without
//   one is removed once its records expire (the configured TTL).
// - resolve(timeout) ends with serviceDidResolveAddress (addresses() then lists the
//   service's IPv4 addresses, then its IPv6 ones, each with the service's port) or with
//   serviceDidNotResolve (kServiceTimeoutError) after `timeout` seconds on the clock.
// - setTXTRecordData() refuses (false) data that is not a valid TXT record or is longer
//   than TxtRecord::kMaximumRecordLength; the published record is then unchanged. A
//   published service sends the new record at once.
// - startMonitoring(): serviceDidUpdateTXTRecordData for each later change of the
//   service's TXT record, until stopMonitoring() or stop().
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/net/SocketAddress.h"

namespace net {

class Discovery;
class Service;

inline constexpr int kServiceCollisionError = -72001;
inline constexpr int kServiceNotFoundError = -72002;
inline constexpr int kServiceActivityInProgressError = -72003;
inline constexpr int kServiceBadArgumentError = -72004;
inline constexpr int kServiceCancelledError = -72005;
inline constexpr int kServiceInvalidError = -72006;
inline constexpr int kServiceTimeoutError = -72007;
inline constexpr const char* kServiceErrorCodeKey = "ServiceErrorCode";
inline constexpr const char* kServiceErrorDomainKey = "ServiceErrorDomain";

class ServiceDelegate {
  public:
    virtual ~ServiceDelegate() = default;
    virtual void serviceWillPublish(Service&) {}
    virtual void serviceDidPublish(Service&) {}
    virtual void serviceDidNotPublish(Service&, const fnd::Dictionary& /*error*/) {}
    virtual void serviceWillResolve(Service&) {}
    virtual void serviceDidResolveAddress(Service&) {}
    virtual void serviceDidNotResolve(Service&, const fnd::Dictionary& /*error*/) {}
    virtual void serviceDidStop(Service&) {}
    virtual void serviceDidUpdateTXTRecordData(Service&, const std::vector<uint8_t>& /*data*/) {}
};

class Service : public std::enable_shared_from_this<Service> {
  public:
    enum PublishOptions : unsigned { NoAutoRename = 1 };

    // A service to publish (or to resolve by name). `discovery` defaults to the one of the
    // calling thread's run loop (Discovery::forCurrentLoop()).
    static std::shared_ptr<Service> make(std::string domain, std::string type, std::string name, int port,
                                         std::shared_ptr<Discovery> discovery = nullptr);
    ~Service();

    const std::string& domain() const { return domain_; }
    const std::string& type() const { return type_; }
    const std::string& name() const { return name_; }
    int port() const { return port_; }  // -1 until resolved for a found service
    const std::vector<SocketAddress>& addresses() const { return addresses_; }
    // Where the resolved record came from on the network (its port 0): the host that
    // announced it, whatever addresses the record claims. Invalid when not known.
    const SocketAddress& source() const { return source_; }
    const std::vector<uint8_t>& txtRecordData() const { return txt_; }
    bool setTXTRecordData(const std::vector<uint8_t>& data);

    void setDelegate(std::weak_ptr<ServiceDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<ServiceDelegate> delegate() const { return delegate_.lock(); }

    void publish(unsigned options = NoAutoRename);
    void resolve(double timeout);
    void stop();
    void startMonitoring();
    void stopMonitoring();

    bool isPublished() const;
    const std::shared_ptr<Discovery>& discovery() const { return discovery_; }

  private:
    friend class Discovery;
    Service(std::string domain, std::string type, std::string name, int port, std::shared_ptr<Discovery> d);
    std::string domain_, type_, name_;
    int port_ = -1;
    std::vector<SocketAddress> addresses_;
    SocketAddress source_;
    std::vector<uint8_t> txt_;
    std::weak_ptr<ServiceDelegate> delegate_;
    std::shared_ptr<Discovery> discovery_;
};

}  // namespace net
