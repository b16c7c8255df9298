#pragma once
// net::ServiceBrowser — watches for services of one type.
//
// What a caller may rely on:
// - serviceBrowserDidFindService is called once for each name that becomes live, and
//   serviceBrowserDidRemoveService once when it stops being live (goodbye or expiry); a
//   name that comes back is found again. This process's own services are found too.
// - Callbacks run on the Discovery's run loop (call the browser's methods there as well).
//   `moreComing` is true when more callbacks of the same batch follow at once.
// - searchForServices() on a discovery whose transport cannot start gives
//   serviceBrowserDidNotSearch.
#include <memory>
#include <set>
#include <string>

#include "platform/foundation/Value.h"

namespace net {

class Discovery;
class Service;
class ServiceBrowser;

class ServiceBrowserDelegate {
  public:
    virtual ~ServiceBrowserDelegate() = default;
    virtual void serviceBrowserDidFindService(ServiceBrowser&, const std::shared_ptr<Service>&,
                                              bool /*moreComing*/) {}
    virtual void serviceBrowserDidRemoveService(ServiceBrowser&, const std::shared_ptr<Service>&,
                                                bool /*moreComing*/) {}
    virtual void serviceBrowserDidNotSearch(ServiceBrowser&, const fnd::Dictionary& /*error*/) {}
    virtual void serviceBrowserDidStopSearch(ServiceBrowser&) {}
};

class ServiceBrowser : public std::enable_shared_from_this<ServiceBrowser> {
  public:
    static std::shared_ptr<ServiceBrowser> make(std::shared_ptr<Discovery> discovery = nullptr);
    ~ServiceBrowser();

    void setDelegate(std::weak_ptr<ServiceBrowserDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<ServiceBrowserDelegate> delegate() const { return delegate_.lock(); }

    void searchForServices(std::string type, std::string domain);
    void stop();
    bool isSearching() const { return searching_; }
    const std::string& type() const { return type_; }

  private:
    friend class Discovery;
    explicit ServiceBrowser(std::shared_ptr<Discovery> d) : discovery_(std::move(d)) {}
    std::shared_ptr<Discovery> discovery_;
    std::weak_ptr<ServiceBrowserDelegate> delegate_;
    std::string type_, domain_;
    bool searching_ = false;
    std::set<std::string> live_;  // names reported found and not yet removed
};

}  // namespace net
