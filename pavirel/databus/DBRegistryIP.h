#pragma once
// DBRegistryIP — discovery at work: publishes this app's endpoint as one service
// "_<type>._udp." in "local.", browses for the services of the same type, resolves each
// one found into a DBPeerIP, keeps the published TXT record in step with the endpoint's
// metadata, and recovers from name collisions, failed publications and silent browsers.
//
// What a caller may rely on:
// - Every discovery object lives on DBNetServiceThread; the model (peers, notifications,
//   present flags, readyForFullMetadata) changes on the main thread.
// - readyForFullMetadata turns YES (main queue) once this app's own published service is
//   seen resolved; nothing else sets it. Each such sighting also posts
//   "DBRegistryOwnServiceSeenNotification" with the name seen (a suffix taken later shows
//   there).
// - A name collision republishes at once under the next suffix ("App (Device 2)", 3, ...);
//   other failures retry after 1.0 s; a publication not confirmed within 1.0 s is retried
//   1.0 s later; a browse that finds nothing within 2.0 s is restarted 1.0 s later.
// - A peer whose service goes away is reported gone 4.0 s later unless it resolves again
//   meanwhile ("Peer %s reappeared", and its DBPeer::session() grows; in Developer Mode
//   this line and "Peer %s appeared" come at most once per peer per PVRejectionLog
//   interval, within that log's limit, however fast peers come and go); then it is
//   forgotten: it leaves peers() and the address map, so its datagrams are dropped until it
//   is found again (as a new DBPeer).
// - After a name collision moved this app to a suffix, the app takes its first name back
//   as soon as the service that holds it goes away.
// - A service found while the registry has no room for it (DBRegistry::appendPeer) is
//   kept, at most kMaximumRefused of them: it is resolved again whenever a peer is
//   forgotten, and taken at once, in the place of a peer that never spoke, when a datagram
//   comes from one of its addresses. A refused service that goes away is dropped.
// - With enableNetwork NO services of other devices are ignored; so are remote services
//   with the deprecated device ID "02:00:00:00:00:00" and this app's own service.
// - Metadata changes of the endpoint are published 0.1 s after the last of a burst, with
//   the next "sequence". A TXT entry over 255 bytes is left out (logged with its key); a
//   record too large to publish keeps the published one ("Warning: Unable to update TXT
//   record data").
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "pavirel/databus/DBRegistry.h"
#include "pavirel/util/PVRejectionLog.h"
#include "platform/foundation/KeyValueObservation.h"
#include "platform/net/Service.h"
#include "platform/net/ServiceBrowser.h"

namespace net {
class Discovery;
}

class DBRegistryIP : public DBRegistry, public net::ServiceDelegate, public net::ServiceBrowserDelegate {
  public:
    static std::shared_ptr<DBRegistryIP> make(std::string serviceType,
                                              std::shared_ptr<DBLocalEndpoint> endpoint);
    ~DBRegistryIP() override;

    // The discovery this registry works through (for tests: an in-memory one); by default
    // the one of the net-service thread's run loop. Set before startService().
    void setDiscovery(std::shared_ptr<net::Discovery> discovery);

    void setLocalEndpoint(std::shared_ptr<DBLocalEndpoint> endpoint) override;
    void setPublishing(bool publishing) override;
    void startService() override;
    void stopService() override;
    void restartServiceBrowser();
    void restartServicePublisher();
    void propagateMetadataChange();
    void applicationDidBecomeActive() override;
    void applicationWillTerminate() override;

    std::string registryNameForPeer(const std::string& name, const std::string& deviceName) const;
    // The peer found under the service's name (an index lookup, main thread).
    std::shared_ptr<DBPeer> peerMatchingService(const net::Service& service) const;
    void forgetPeer(const std::shared_ptr<DBPeer>& peer) override;
    void refusedPeerSpoke(const DBAddress& address) override;
    int collisionIndex() const { return collisionIndex_.load(); }
    // Services found while there was no room for them, waiting (main thread).
    size_t refusedCount() const { return refused_.size(); }

    // net::ServiceDelegate / net::ServiceBrowserDelegate (net-service thread).
    void serviceDidPublish(net::Service& service) override;
    void serviceDidNotPublish(net::Service& service, const fnd::Dictionary& error) override;
    void serviceDidResolveAddress(net::Service& service) override;
    void serviceDidNotResolve(net::Service& service, const fnd::Dictionary& error) override;
    void serviceBrowserDidFindService(net::ServiceBrowser&, const std::shared_ptr<net::Service>& service,
                                      bool moreComing) override;
    void serviceBrowserDidRemoveService(net::ServiceBrowser&, const std::shared_ptr<net::Service>& service,
                                        bool moreComing) override;
    void serviceBrowserDidNotSearch(net::ServiceBrowser&, const fnd::Dictionary& error) override;

    static constexpr double kPublisherTimeout = 1.0;
    static constexpr double kBrowserTimeout = 2.0;
    static constexpr double kRetryDelay = 1.0;
    static constexpr double kResolveTimeout = 5.0;
    static constexpr double kDisappearanceGrace = 4.0;
    static constexpr double kMetadataCoalescing = 0.1;
    static constexpr size_t kMaximumRefused = 1024;

  private:
    DBRegistryIP() = default;
    std::shared_ptr<DBRegistryIP> self() {
        return std::static_pointer_cast<DBRegistryIP>(shared_from_this());
    }
    std::weak_ptr<DBRegistryIP> weakSelf() { return self(); }
    std::shared_ptr<net::Discovery> discovery();  // net-service thread
    static bool checkNetServiceThread(const char* function, int line);
    void startPublicationGuard();
    void cancelPublicationGuard();
    void servicePublisherDidTimeout();
    void serviceBrowserDidTimeout();
    void metadataDidChange();
    std::optional<std::vector<uint8_t>> txtRecordData(const fnd::Dictionary& dictionary) const;
    // Main thread: a resolved service becomes a peer (or is one again), or waits refused.
    void take(const std::shared_ptr<net::Service>& service, bool displace);
    static std::string hostOf(const net::Service& service);
    void refuse(const std::shared_ptr<net::Service>& service);
    void forgetRefused(const std::string& name);
    void retryRefused();
    // "Peer <name> <what>" in Developer Mode, limited as refusals are.
    void logPeerLine(const std::string& name, const char* what);

    std::atomic<int> collisionIndex_{1};
    std::shared_ptr<net::Discovery> discovery_;
    std::mutex discoveryMutex_;
    // Net-service thread only.
    std::shared_ptr<net::Service> service_;
    std::shared_ptr<net::ServiceBrowser> browser_;
    std::set<std::shared_ptr<net::Service>> resolving_;
    // Read on the net-service thread, written there too (the own service's identity).
    std::string ownServiceName_;
    int ownServicePort_ = -1;
    // Main thread.
    bool publicationGuardRunning_ = false;
    std::optional<fnd::Dictionary> lastMetadata_;
    std::unordered_map<std::string, std::shared_ptr<DBPeer>> byServiceName_;
    std::deque<std::shared_ptr<net::Service>> refused_;  // oldest first
    // Any thread: the addresses of the refused services, to their names.
    std::mutex refusedMutex_;
    std::map<DBAddress, std::string> refusedAddresses_;
    fnd::ObservationToken metadataToken_, portToken_;
    PVRejectionLog peerLines_;  // any thread
};
