/*
 * Keeps a browser's type, domain and searching flag, while its Discovery does the browsing and
 * calls the delegate. searching_ ensures stopBrowsing runs at most once for each start, and a new
 * search ends the previous one first.
 */
#include "platform/net/ServiceBrowser.h"

#include "platform/net/Discovery.h"

namespace net {

std::shared_ptr<ServiceBrowser> ServiceBrowser::make(std::shared_ptr<Discovery> discovery) {
    if (!discovery) discovery = Discovery::forCurrentLoop();
    return std::shared_ptr<ServiceBrowser>(new ServiceBrowser(std::move(discovery)));
}

ServiceBrowser::~ServiceBrowser() {
    if (searching_) discovery_->stopBrowsing(*this);
}

void ServiceBrowser::searchForServices(std::string type, std::string domain) {
    if (searching_) discovery_->stopBrowsing(*this);
    type_ = std::move(type);
    domain_ = std::move(domain);
    searching_ = true;
    discovery_->startBrowsing(shared_from_this());
}

void ServiceBrowser::stop() {
    if (!searching_) return;
    searching_ = false;
    discovery_->stopBrowsing(*this);
}

}  // namespace net
