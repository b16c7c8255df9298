/*
 * Holds one service's identity (domain, type, name, port), its TXT data and its delegate, and
 * hands every network action to its Discovery, which keeps the publishing, resolving and
 * monitoring state. publish, resolve, stop and monitoring pass shared_from_this(), so a Service
 * must be owned by a shared_ptr, which make() guarantees. The destructor withdraws the service
 * from its Discovery on that Discovery's loop thread.
 */
#include "platform/net/Service.h"

#include "platform/dispatch/RunLoop.h"
#include "platform/net/Discovery.h"
#include "platform/net/TxtRecord.h"

namespace net {

std::shared_ptr<Service> Service::make(std::string domain, std::string type, std::string name, int port,
                                       std::shared_ptr<Discovery> discovery) {
    // Without a given discovery, the one of the calling thread's run loop is used.
    if (!discovery) discovery = Discovery::forCurrentLoop();
    return std::shared_ptr<Service>(
        new Service(std::move(domain), std::move(type), std::move(name), port, std::move(discovery)));
}

Service::Service(std::string domain, std::string type, std::string name, int port,
                 std::shared_ptr<Discovery> d)
    : domain_(std::move(domain)),
      type_(std::move(type)),
      name_(std::move(name)),
      port_(port),
      discovery_(std::move(d)) {}

Service::~Service() {
    if (!discovery_) return;
    // The discovery belongs to its loop's thread; a service let go elsewhere is withdrawn
    // there (by identity only: this object is gone by then).
    if (&dispatch::RunLoop::current() == &discovery_->loop()) {
        discovery_->forget(this, type_, name_);
        return;
    }
    // Copies of the type, name and discovery are captured because this object is destroyed before
    // the posted task runs.
    discovery_->loop().post([d = discovery_, self = static_cast<const Service*>(this), type = type_,
                             name = name_] { d->forget(self, type, name); });
}

bool Service::setTXTRecordData(const std::vector<uint8_t>& data) {
    // Validation happens before txt_ is assigned, so a refused record leaves the stored and
    // published data as they were.
    if (data.size() > TxtRecord::kMaximumRecordLength || !TxtRecord::decode(data)) return false;
    txt_ = data;
    discovery_->updateTXT(*this);
    return true;
}

// The options are ignored: publishing never renames.
void Service::publish(unsigned) {
    discovery_->publish(shared_from_this());
}

void Service::resolve(double timeout) {
    discovery_->resolve(shared_from_this(), timeout);
}

void Service::stop() {
    // Read before unpublish(), which would make it false. serviceDidStop is only sent for a
    // service that was published, and it is posted so that it never runs inside stop(); the weak
    // reference skips the callback if the service is released first.
    const bool wasActive = discovery_->isPublished(*this);
    discovery_->unpublish(*this, true);
    discovery_->cancelResolve(*this);
    discovery_->monitor(shared_from_this(), false);
    if (!wasActive) return;
    std::weak_ptr<Service> self = weak_from_this();
    discovery_->loop().post([self] {
        if (auto s = self.lock())
            if (auto d = s->delegate()) d->serviceDidStop(*s);
    });
}

void Service::startMonitoring() {
    discovery_->monitor(shared_from_this(), true);
}

void Service::stopMonitoring() {
    discovery_->monitor(shared_from_this(), false);
}

bool Service::isPublished() const {
    return discovery_->isPublished(*this);
}

}  // namespace net
