/*
 * Publishes the local endpoint as a UDP service in the "local." domain, browses for other services
 * of the same type, resolves each one found, and turns each resolved one into a peer of the
 * registry. The discovery objects (service_, browser_, resolving_) are handled on the net-service
 * thread, while peers, byServiceName_, refused_ and the publication guard are handled on main.
 * Work moves between the two threads through performBlock and onMain, and each block captures a
 * weak pointer to the registry. Publishing is retried after a timeout, after a failure and after a
 * name collision, and a collision raises collisionIndex_ so that the next name carries another
 * suffix. When the registry has no room, peers are parked in refused_ and taken later, either when
 * a slot frees or when their address sends traffic.
 */
#include "pavirel/databus/DBRegistryIP.h"

#include <algorithm>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBNetServiceThread.h"
#include "pavirel/databus/DBPeerIP.h"
#include "pavirel/util/DBRegistryName.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/net/Discovery.h"
#include "platform/net/TxtRecord.h"

namespace {

// Domain used both when publishing the own service and when browsing for others.
constexpr const char* kDomain = "local.";
// Remote services whose TXT deviceID equals this string are ignored when they resolve. Services on
// this machine pass even with it.
constexpr const char* kDeprecatedDeviceID = "02:00:00:00:00:00";

DBNetServiceThread& netThread() {
    return DBNetServiceThread::sharedThread();
}
dispatch::RunLoop& mainLoop() {
    return dispatch::RunLoop::main();
}
// Each hop back from the net-service thread goes through this function, so registry state is
// changed only on the main queue.
void onMain(std::function<void()> fn) {
    dispatch::Queue::main().async(std::move(fn));
}

// Error dictionaries are turned into text only for log lines.
std::string errorText(const fnd::Dictionary& error) {
    return fnd::Value(error).description();
}

}  // namespace

// The object is owned by a shared_ptr from the start, because the weak pointers captured by
// deferred blocks come from that ownership. Full metadata stays off until the own service is seen
// resolved in serviceDidResolveAddress.
std::shared_ptr<DBRegistryIP> DBRegistryIP::make(std::string serviceType,
                                                 std::shared_ptr<DBLocalEndpoint> endpoint) {
    auto r = std::shared_ptr<DBRegistryIP>(new DBRegistryIP);
    r->initWithServiceType(std::move(serviceType), std::move(endpoint));
    r->setReadyForFullMetadata(false);
    return r;
}

DBRegistryIP::~DBRegistryIP() {
    // Pending delayed blocks aimed at this object are cancelled on both loops before anything is
    // torn down.
    mainLoop().cancelPrevious(this);
    netThread().runLoop().cancelPrevious(this);
    // The observers call into this object through a raw pointer, so they are dropped before it
    // goes away.
    metadataToken_.reset();
    portToken_.reset();
    // The discovery objects belong to the net-service thread: they are let go there.
    auto service = std::move(service_);
    auto browser = std::move(browser_);
    auto resolving = std::move(resolving_);
    // The blocks captures hold the discovery objects by value, so they stay alive until the
    // net-service thread stops them. Delegates are cleared before stop, so no callback reaches the
    // object being destroyed.
    netThread().performBlock([service, browser, resolving] {
        if (service) {
            service->setDelegate({});
            service->stop();
        }
        if (browser) {
            browser->setDelegate({});
            browser->stop();
        }
        for (auto& s : resolving) {
            s->setDelegate({});
            s->stop();
        }
    });
}

void DBRegistryIP::setDiscovery(std::shared_ptr<net::Discovery> discovery) {
    // The mutex exists because the setter may run on any thread, while the getter runs inside
    // net-service blocks.
    std::lock_guard lock(discoveryMutex_);
    discovery_ = std::move(discovery);
}

std::shared_ptr<net::Discovery> DBRegistryIP::discovery() {
    std::lock_guard lock(discoveryMutex_);
    // Every call shown here comes from a net-service block, so the default discovery binds to that
    // thread's loop.
    if (!discovery_) discovery_ = net::Discovery::forCurrentLoop();
    return discovery_;
}

bool DBRegistryIP::checkNetServiceThread(const char* function, int line) {
    // The check only logs, and callers carry on whatever it returns.
    if (netThread().isCurrent()) return true;
    fnd::logf(fnd::LogLevel::Error, "%s:%d: Current thread is not DBNetServiceThread", function, line);
    return false;
}

std::string DBRegistryIP::registryNameForPeer(const std::string& name, const std::string& deviceName) const {
    // The name depends on collisionIndex_, so raising the index changes the name used by the next
    // publish.
    return DBRegistryNameForPeer(name, deviceName, collisionIndex_.load());
}

// Data values go in as raw bytes, and every other value goes in as the bytes of its string form.
// The encoder leaves out entries longer than 255 bytes and reports their keys, which are logged
// here. An empty optional from the encoder is passed on, and callers treat it as a failure.
std::optional<std::vector<uint8_t>> DBRegistryIP::txtRecordData(const fnd::Dictionary& dictionary) const {
    net::TxtDictionary entries;
    for (const auto& [key, value] : dictionary) {
        if (value.isData()) {
            entries[key] = value.data();
        } else {
            const std::string s = value.stringValue();
            entries[key] = std::vector<uint8_t>(s.begin(), s.end());
        }
    }
    std::vector<std::string> skipped;
    auto data = net::TxtRecord::encode(entries, &skipped);
    for (const auto& key : skipped)
        fnd::logf(fnd::LogLevel::Warning,
                  "Warning: TXT record entry \"%s\" is longer than 255 bytes and is left out", key.c_str());
    return data;
}

// --- the endpoint ------------------------------------------------------------------------

void DBRegistryIP::setLocalEndpoint(std::shared_ptr<DBLocalEndpoint> endpoint) {
    // Before the switch, the old endpoint is fully detached: its pending metadata push is
    // cancelled, its observers are dropped, its loopback peer loses the service, the published
    // service is withdrawn on the net-service thread, the guard stops, and its name is unmapped.
    if (auto old = localEndpoint()) {
        mainLoop().cancelPrevious(this, "propagateMetadataChange");
        metadataToken_.reset();
        portToken_.reset();
        if (auto loopback = std::dynamic_pointer_cast<DBPeerIP>(old->selfPeer()))
            loopback->setNetService(nullptr);
        std::weak_ptr<DBRegistryIP> weak = weakSelf();
        netThread().performBlock([weak] {
            auto self = weak.lock();
            // If the registry is already gone, its destructor has taken service_, so there is
            // nothing to withdraw.
            auto withdrawn = self ? std::move(self->service_) : nullptr;
            if (!withdrawn) return;
            withdrawn->setDelegate({});
            withdrawn->stop();
        });
        cancelPublicationGuard();
        unmapName(old->name());
    }
    // The base class gets the new endpoint only after the old observers are dropped, so late
    // notifications from the old endpoint no longer arrive here.
    DBRegistry::setLocalEndpoint(endpoint);
    if (!endpoint) return;
    // The baseline makes a first notification with unchanged contents a no-op in
    // metadataDidChange.
    lastMetadata_ = endpoint->metadata();
    metadataToken_ = endpoint->observe("metadata", fnd::ObservingOptions::New,
                                       [this](const fnd::KeyValueChange&) { metadataDidChange(); });
    // service_ lives on the net-service thread, so the port is compared there. The republish runs
    // as off then on from main, because setPublishing is main-only.
    portToken_ =
        endpoint->observe("socketPort", fnd::ObservingOptions::New, [this](const fnd::KeyValueChange&) {
            std::weak_ptr<DBRegistryIP> w = weakSelf();
            netThread().performBlock([w] {
                auto self = w.lock();
                auto e = self ? self->localEndpoint() : nullptr;
                if (!e || !self->service_ || self->service_->port() == e->socketPort()) return;
                // The published service still names the old port: publish a fresh one.
                onMain([w] {
                    if (auto s = w.lock()) {
                        s->setPublishing(false);
                        s->setPublishing(true);
                    }
                });
            });
        });
    // The endpoint's name is mapped to its own loopback peer.
    mapName(endpoint->name(), endpoint->selfPeer());
}

void DBRegistryIP::metadataDidChange() {
    checkMainThread("-[DBRegistryIP observeValueForKeyPath:ofObject:change:context:]", 365);
    auto endpoint = localEndpoint();
    if (!endpoint) return;
    fnd::Dictionary now = endpoint->metadata();
    // Notifications that leave the contents unchanged are dropped.
    if (lastMetadata_ && *lastMetadata_ == now) return;
    lastMetadata_ = now;
    // Each change cancels the pending push and schedules a new one after kMetadataCoalescing. A
    // burst of changes therefore yields one TXT update, carrying the last value.
    mainLoop().cancelPrevious(this, "propagateMetadataChange");
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    mainLoop().performAfter(this, "propagateMetadataChange", kMetadataCoalescing, [weak] {
        if (auto self = weak.lock()) self->propagateMetadataChange();
    });
}

// Builds the TXT record on main and sets it on the live service on the net-service thread. The
// outcome then returns to main, where the self peer's metadata is parsed back from the exact bytes
// that were sent, or becomes an empty dictionary if they don't parse.
void DBRegistryIP::propagateMetadataChange() {
    checkMainThread("-[DBRegistryIP propagateMetadataChange]", 385);
    auto endpoint = localEndpoint();
    if (!publishing() || !endpoint) return;
    const fnd::Dictionary dictionary = metadataDictionaryFromDictionary(endpoint->metadata());
    auto data = txtRecordData(dictionary);
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    if (!data) {
        PVLog(1, "Warning: Unable to update TXT record data");
        return;
    }
    netThread().performBlock([weak, data = *data] {
        auto self = weak.lock();
        if (!self) return;
        // If publishing was withdrawn meanwhile, service_ is null and the update counts as failed.
        const bool ok = self->service_ && self->service_->setTXTRecordData(data);
        onMain([weak, ok, data] {
            auto s = weak.lock();
            if (!s) return;
            if (!ok) {
                PVLog(1, "Warning: Unable to update TXT record data");
                return;
            }
            if (auto e = s->localEndpoint())
                e->selfPeer()->setMetadata(DBMetadataFromTXTRecordData(data).value_or(fnd::Dictionary()));
        });
    });
}

// --- publishing --------------------------------------------------------------------------

void DBRegistryIP::setPublishing(bool publishing) {
    // publishing_ flips at once on main. Name, port and TXT are computed here and captured, so the
    // net-service block reads no endpoint state. Calling with false then true queues a withdrawal
    // block and then a publish block, which is how every republish in this file is done.
    checkMainThread("-[DBRegistryIP setPublishing:]", 242);
    if (publishing_.load() == publishing) return;
    publishing_.store(publishing);
    auto endpoint = localEndpoint();
    std::string name;
    // With no endpoint, name and port stay empty and zero, and the publish block below returns
    // without publishing.
    int port = 0;
    std::vector<uint8_t> txt;
    if (endpoint) {
        name = registryNameForPeer(endpoint->name(), fnd::Device::current().name());
        port = endpoint->socketPort();
        const fnd::Dictionary dictionary = metadataDictionaryFromDictionary(endpoint->metadata());
        auto data = txtRecordData(dictionary);
        // Only the keys deviceID, DBVersion and sequence that are present are kept, as a smaller
        // second try.
        if (!data) {
            // Too large as a whole: the identity keys alone still make the app findable.
            PVLog(1, "Warning: Unable to update TXT record data");
            fnd::Dictionary minimal;
            for (const char* key : {"deviceID", "DBVersion", "sequence"})
                if (const fnd::Value* v = dictionary.find(key)) minimal.set(key, *v);
            data = txtRecordData(minimal);
        }
        // If even that fails, a single zero byte is published, which is one zero-length TXT
        // string.
        txt = data.value_or(std::vector<uint8_t>{0});
    }
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    // For example, serviceType "x" gives the type "_x._udp.".
    const std::string type = "_" + serviceType() + "._udp.";
    netThread().performBlock([weak, publishing, name, port, txt, type, endpoint] {
        auto self = weak.lock();
        if (!self) return;
        // Withdrawal moves service_ out, so later blocks see null. The guard is cancelled only
        // when there was a service to withdraw.
        if (!publishing) {
            if (auto withdrawn = std::move(self->service_)) {
                withdrawn->setDelegate({});
                withdrawn->stop();
                onMain([weak] {
                    if (auto s = weak.lock()) s->cancelPublicationGuard();
                });
            }
            return;
        }
        // A service already exists, or there is no endpoint, so repeated requests to publish do
        // nothing.
        if (self->service_ || !endpoint) return;
        auto service = net::Service::make(kDomain, type, name, port, self->discovery());
        service->setTXTRecordData(txt);
        // The delegate pointer shares ownership of the registry while pointing at its
        // ServiceDelegate part.
        service->setDelegate(
            std::shared_ptr<net::ServiceDelegate>(self, static_cast<net::ServiceDelegate*>(self.get())));
        self->service_ = service;
        // The name and port are remembered so that the own record can be recognised in browse
        // results.
        self->ownServiceName_ = name;
        self->ownServicePort_ = port;
        PVLog(1, "Publishing service %s", name.c_str());
        // With NoAutoRename, a name conflict comes back as a collision error in
        // serviceDidNotPublish, and that path raises collisionIndex_.
        service->publish(net::Service::NoAutoRename);
        onMain([weak, service, txt] {
            auto s = weak.lock();
            auto e = s ? s->localEndpoint() : nullptr;
            if (!e) return;
            if (auto loopback = std::dynamic_pointer_cast<DBPeerIP>(e->selfPeer())) {
                loopback->setNetService(service);
                loopback->setMetadata(DBMetadataFromTXTRecordData(txt).value_or(fnd::Dictionary()));
            }
            // The guard is armed once per publication, and the flag keeps a second timer from
            // being stacked.
            if (!s->publicationGuardRunning_) s->startPublicationGuard();
        });
    });
}

// If neither serviceDidPublish nor serviceDidNotPublish cancels it within kPublisherTimeout,
// servicePublisherDidTimeout runs on main.
void DBRegistryIP::startPublicationGuard() {
    publicationGuardRunning_ = true;
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    mainLoop().performAfter(this, "servicePublisherDidTimeout", kPublisherTimeout, [weak] {
        if (auto self = weak.lock()) self->servicePublisherDidTimeout();
    });
}

void DBRegistryIP::cancelPublicationGuard() {
    publicationGuardRunning_ = false;
    mainLoop().cancelPrevious(this, "servicePublisherDidTimeout");
}

void DBRegistryIP::servicePublisherDidTimeout() {
    PVLog(1, "servicePublisherDidTimeout");
    // The flag is cleared, so the publish that follows arms a fresh guard.
    publicationGuardRunning_ = false;
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    // After kRetryDelay, an off-then-on cycle replaces the service object with a new one.
    mainLoop().performAfter(this, "republish", kRetryDelay, [weak] {
        if (auto self = weak.lock()) {
            self->setPublishing(false);
            self->setPublishing(true);
        }
    });
}

void DBRegistryIP::serviceDidPublish(net::Service& service) {
    // Runs on the net-service thread, but the guard lives on the main loop, so the cancel is sent
    // there.
    checkNetServiceThread("-[DBRegistryIP netServiceDidPublish:]", 470);
    auto endpoint = localEndpoint();
    PVLog(1, "DBRegistry of %s: Net service with name %s published", endpoint ? endpoint->name().c_str() : "",
          service.name().c_str());
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    onMain([weak] {
        if (auto s = weak.lock()) s->cancelPublicationGuard();
    });
}

void DBRegistryIP::serviceDidNotPublish(net::Service& service, const fnd::Dictionary& error) {
    checkNetServiceThread("-[DBRegistryIP netService:didNotPublish:]", 478);
    auto endpoint = localEndpoint();
    PVLog(1, "DBRegistry of %s: Netservice with name %s did not publish (%s)",
          endpoint ? endpoint->name().c_str() : "", service.name().c_str(), errorText(error).c_str());
    const int64_t code = error[net::kServiceErrorCodeKey].integerValue();
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    onMain([weak, code] {
        auto self = weak.lock();
        if (!self) return;
        self->cancelPublicationGuard();
        // A collision raises the suffix and republishes at once. For example, index 1 becomes 2,
        // and the next name comes from registryNameForPeer with 2. Any other error is retried
        // after kRetryDelay under the same name.
        if (code == net::kServiceCollisionError) {
            const int index = ++self->collisionIndex_;
            PVLog(1, "Pavirel name collision: Using suffix %d", index);
            self->setPublishing(false);
            self->setPublishing(true);
            return;
        }
        mainLoop().performAfter(self.get(), "republish", kRetryDelay, [weak] {
            if (auto s = weak.lock()) {
                PVLog(1, "Trying to publish again");
                s->setPublishing(false);
                s->setPublishing(true);
            }
        });
    });
}

// An existing service object is stopped and published again, keeping its name, port and TXT.
// Without one, main is asked to publish. setPublishing(true) does nothing when publishing_ is
// already true.
void DBRegistryIP::restartServicePublisher() {
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    netThread().performBlock([weak] {
        auto self = weak.lock();
        if (!self) return;
        onMain([weak] {
            if (auto s = weak.lock()) s->cancelPublicationGuard();
        });
        if (self->service_) {
            self->service_->stop();
            self->service_->publish(net::Service::NoAutoRename);
        } else {
            onMain([weak] {
                if (auto s = weak.lock()) s->setPublishing(true);
            });
        }
    });
}

// --- browsing ----------------------------------------------------------------------------

void DBRegistryIP::startService() {
    checkMainThread("-[DBRegistryIP startService]", 196);
    // The browser is started before the publisher.
    restartServiceBrowser();
    restartServicePublisher();
}

void DBRegistryIP::stopService() {
    checkMainThread("-[DBRegistryIP stopService]", 204);
    // The own service is withdrawn first. The browser's timeout and the browser itself are then
    // dropped on the net-service thread.
    setPublishing(false);
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    netThread().performBlock([weak] {
        auto self = weak.lock();
        if (!self) return;
        netThread().runLoop().cancelPrevious(self.get(), "serviceBrowserDidTimeout");
        if (self->browser_) {
            self->browser_->setDelegate({});
            self->browser_->stop();
            self->browser_.reset();
        }
    });
}

// Arms a browse timeout on the net-service loop and replaces the browser. A found service cancels
// the timeout. In-flight resolutions are stopped and cleared, because the new browser reports
// services afresh and didFindService would otherwise skip them as duplicates.
void DBRegistryIP::restartServiceBrowser() {
    auto endpoint = localEndpoint();
    PVLog(1, "Restart service browser of DBRegistry for %s", endpoint ? endpoint->name().c_str() : "");
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    const std::string type = "_" + serviceType() + "._udp.";
    netThread().performBlock([weak, type] {
        auto self = weak.lock();
        if (!self) return;
        auto& loop = netThread().runLoop();
        // The previous timeout is cancelled first, so only one stays pending.
        loop.cancelPrevious(self.get(), "serviceBrowserDidTimeout");
        loop.performAfter(self.get(), "serviceBrowserDidTimeout", kBrowserTimeout, [weak] {
            if (auto s = weak.lock()) s->serviceBrowserDidTimeout();
        });
        if (self->browser_) {
            self->browser_->setDelegate({});
            self->browser_->stop();
        }
        for (auto& s : self->resolving_) {
            s->setDelegate({});
            s->stop();
        }
        self->resolving_.clear();
        self->browser_ = net::ServiceBrowser::make(self->discovery());
        self->browser_->setDelegate(std::shared_ptr<net::ServiceBrowserDelegate>(
            self, static_cast<net::ServiceBrowserDelegate*>(self.get())));
        self->browser_->searchForServices(type, kDomain);
    });
}

// Runs on the net-service loop. The restart is scheduled on main after kRetryDelay, and
// restartServiceBrowser then hops back to the net-service thread.
void DBRegistryIP::serviceBrowserDidTimeout() {
    PVLog(1, "serviceBrowserDidTimeout");
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    onMain([weak] {
        if (auto s = weak.lock())
            mainLoop().performAfter(s.get(), "restartServiceBrowser", kRetryDelay, [weak] {
                if (auto r = weak.lock()) r->restartServiceBrowser();
            });
    });
}

void DBRegistryIP::serviceBrowserDidNotSearch(net::ServiceBrowser&, const fnd::Dictionary& error) {
    checkNetServiceThread("-[DBRegistryIP netServiceBrowser:didNotSearch:]", 560);
    // The pending timeout is cancelled so that it doesn't schedule a second restart next to the
    // one below.
    netThread().runLoop().cancelPrevious(this, "serviceBrowserDidTimeout");
    auto endpoint = localEndpoint();
    PVLog(1, "Could not start browser for DBRegistry for local endpoint with name %s. Error: %s",
          endpoint ? endpoint->name().c_str() : "", errorText(error).c_str());
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    onMain([weak] {
        if (auto s = weak.lock())
            mainLoop().performAfter(s.get(), "restartServiceBrowser", kRetryDelay, [weak] {
                if (auto r = weak.lock()) r->restartServiceBrowser();
            });
    });
}

void DBRegistryIP::serviceBrowserDidFindService(net::ServiceBrowser&,
                                                const std::shared_ptr<net::Service>& service, bool) {
    checkNetServiceThread("-[DBRegistryIP netServiceBrowser:didFindService:moreComing:]", 520);
    // One find is enough to prove the browser works, so the timeout is dropped on any service.
    netThread().runLoop().cancelPrevious(this, "serviceBrowserDidTimeout");
    // Services are matched by name. A name already in flight is not resolved twice, even when the
    // browser hands over another object for it.
    for (const auto& s : resolving_) {
        if (s->name() == service->name()) {
            auto endpoint = localEndpoint();
            PVLog(1, "DBRegistry %s: Returning because service with name %s is already resolved",
                  endpoint ? endpoint->name().c_str() : "", service->name().c_str());
            return;
        }
    }
    // resolving_ keeps the service alive until its resolve succeeds or fails.
    resolving_.insert(service);
    service->setDelegate(
        std::shared_ptr<net::ServiceDelegate>(self(), static_cast<net::ServiceDelegate*>(this)));
    service->resolve(kResolveTimeout);
}

void DBRegistryIP::serviceDidNotResolve(net::Service& service, const fnd::Dictionary& error) {
    checkNetServiceThread("-[DBRegistryIP netService:didNotResolve:]", 600);
    auto endpoint = localEndpoint();
    PVLog(1, "DBRegistry of %s: Could not resolve service with name %s; Errors: %s",
          endpoint ? endpoint->name().c_str() : "", service.name().c_str(), errorText(error).c_str());
    // The entry is removed by identity. Nothing retries the resolve until the browser reports the
    // service again.
    std::erase_if(resolving_, [&](const auto& s) { return s.get() == &service; });
}

void DBRegistryIP::serviceDidResolveAddress(net::Service& resolved) {
    checkNetServiceThread("-[DBRegistryIP netServiceDidResolveAddress:]", 610);
    std::shared_ptr<net::Service> service;
    for (const auto& s : resolving_)
        if (s.get() == &resolved) service = s;
    // Only services in resolving_ are handled. Matching is by object identity.
    if (!service) return;  // not one of ours (the own published service, say)
    resolving_.erase(service);
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    // Our own service only while we hold its name: after losing it to a rival, the rival's
    // record under that name is a peer, not this app seen on the network.
    if (service->name() == ownServiceName_ && service_ && service_->isPublished()) {
        onMain([weak, name = service->name()] {
            auto s = weak.lock();
            if (!s) return;
            s->setReadyForFullMetadata(true);
            fnd::Dictionary info;
            info.set("name", fnd::Value(name));
            fnd::NotificationCenter::defaultCenter().post(
                fnd::Notification{kDBRegistryOwnServiceSeenNotification, s.get(), s, info});
        });
    }
    bool hasAddress = false;
    // At least one IPv4 or IPv6 address is needed. The entry has already left resolving_, so a
    // resolve without addresses is dropped.
    for (const auto& a : service->addresses()) hasAddress = hasAddress || a.isV4() || a.isV6();
    if (!hasAddress) {
        PVLog(1, "netServiceDidResolveAddress invoked with no addresses for peer %s",
              service->name().c_str());
        return;
    }
    // Resolution is done, so further callbacks from this service are not wanted.
    service->stop();
    service->setDelegate({});
    const bool local = DBPeerIP::serviceIsLocal(*service);
    // While the network is disabled, only services on this machine are taken.
    if (!enableNetwork() && !local) return;
    auto metadata = DBMetadataFromTXTRecordData(service->txtRecordData()).value_or(fnd::Dictionary());
    const fnd::Value* id = metadata.find("deviceID");
    // The ID is read as raw bytes. A missing ID passes the deprecated-ID check.
    const std::string deviceID = id ? std::string(id->data().begin(), id->data().end()) : std::string();
    if (deviceID == kDeprecatedDeviceID && !local) {
        PVLog(1, "Ignoring remote peer %s with deprecated ID", service->name().c_str());
        return;
    }
    // A local service on the own published port is this app itself.
    if (local && service->port() == ownServicePort_) return;  // this app itself
    onMain([weak, service] {
        // Found services never displace, so a full registry parks them through refuse.
        if (auto self = weak.lock()) self->take(service, false);
    });
}

// Takes a resolved service into the registry. A known service name reuses its peer, and otherwise
// a new peer is made. The peer's current addresses are then mapped and the appearance reported.
void DBRegistryIP::take(const std::shared_ptr<net::Service>& service, bool displace) {
    auto endpoint = localEndpoint();
    if (!endpoint) return;
    std::shared_ptr<DBPeer> peer = peerMatchingService(*service);
    if (peer) {
        // The key is the peer pointer as an integer, the same key serviceBrowserDidRemoveService
        // schedules with. A return within the grace period therefore cancels only this peer's
        // pending disappearance.
        mainLoop().cancelPrevious(this, "reportPeerDisappeared", fnd::Value(uint64_t(uintptr_t(peer.get()))));
        if (auto ip = std::dynamic_pointer_cast<DBPeerIP>(peer)) ip->setNetService(service);
        // Back after a goodbye, or published anew by another process: whatever the peer
        // said before belongs to its earlier session.
        peer->beginSession();
        logPeerLine(peer->name(), "reappeared");
        // The old address mappings are dropped here, and the loop below maps the current ones, so
        // addresses that changed between sessions take effect.
        unmapPeer(peer);
    } else {
        peer = DBPeerIP::make(service, endpoint);
        if (!peer) return;
        std::shared_ptr<DBPeer> displaced;
        // When displace is true, appendPeer may push out another peer to make room. A refusal
        // parks the service instead.
        if (!appendPeer(peer, hostOf(*service), displace, &displaced)) {
            refuse(service);
            return;
        }
        forgetRefused(service->name());
        byServiceName_[service->name()] = peer;
        logPeerLine(peer->name(), "appeared");
        // A displaced peer's service is parked, so it can come back later.
        if (auto ip = std::dynamic_pointer_cast<DBPeerIP>(displaced))
            if (auto gone = ip->netService()) refuse(gone);
    }
    for (const auto& a : service->addresses()) mapAddress(a.keyBytes(), peer);
    reportPeerAppeared(peer);
}

void DBRegistryIP::logPeerLine(const std::string& name, const char* what) {
    // Only text admitted by peerLines_ is written.
    if (PVDebugLevelIsAtMost(1)) return;  // PVLog's gate: nothing to write
    if (auto text = peerLines_.admit(name, what, fnd::format("Peer %s %s", name.c_str(), what)))
        PVLogMessage(1, *text);
}

std::string DBRegistryIP::hostOf(const net::Service& service) {
    // Passed to appendPeer. It is empty when the service has no valid source.
    if (service.source().isValid()) return service.source().ipString();
    return {};
}

// A service found while there was no room: kept (the oldest let go beyond kMaximumRefused)
// with its addresses, so that it is taken as soon as room frees or it speaks.
void DBRegistryIP::refuse(const std::shared_ptr<net::Service>& service) {
    // Any earlier entry with the same name is removed first, so each name is listed once. Only the
    // address map is locked, because refusedPeerSpoke reads it before hopping to main. Once the
    // list grows past kMaximumRefused, the front (oldest) entry is dropped.
    forgetRefused(service->name());
    refused_.push_back(service);
    {
        std::lock_guard lock(refusedMutex_);
        for (const auto& a : service->addresses()) refusedAddresses_[a.keyBytes()] = service->name();
    }
    if (refused_.size() > kMaximumRefused) forgetRefused(refused_.front()->name());
}

void DBRegistryIP::forgetRefused(const std::string& name) {
    // Matching is by name, and only the first match is removed.
    auto it = std::find_if(refused_.begin(), refused_.end(), [&](const auto& s) { return s->name() == name; });
    if (it == refused_.end()) return;
    std::lock_guard lock(refusedMutex_);
    for (const auto& a : (*it)->addresses())
        if (auto m = refusedAddresses_.find(a.keyBytes()); m != refusedAddresses_.end() && m->second == name)
            refusedAddresses_.erase(m);
    refused_.erase(it);
}

// Traffic from a parked address brings its service back on main with displace set, so a peer that
// is actually talking may push out another. If the service has left refused_ meanwhile, nothing
// happens.
void DBRegistryIP::refusedPeerSpoke(const DBAddress& address) {
    std::string name;
    {
        std::lock_guard lock(refusedMutex_);
        auto it = refusedAddresses_.find(address);
        if (it == refusedAddresses_.end()) return;
        name = it->second;
        // One try per sighting: a flood from the address asks once.
        refusedAddresses_.erase(it);
    }
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    onMain([weak, name] {
        auto self = weak.lock();
        if (!self) return;
        auto it = std::find_if(self->refused_.begin(), self->refused_.end(),
                               [&](const auto& s) { return s->name() == name; });
        if (it == self->refused_.end()) return;
        auto service = *it;
        self->refused_.erase(it);
        self->take(service, true);
    });
}

// Room freed: the longest refused service is resolved again (its record may have changed
// meanwhile) and taken if it still fits.
void DBRegistryIP::retryRefused() {
    // The oldest parked service leaves the list and is resolved again on the net-service thread.
    // The result goes through serviceDidResolveAddress and take without displace, so a still-full
    // registry parks it again at the back.
    if (refused_.empty()) return;
    auto service = refused_.front();
    forgetRefused(service->name());
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    netThread().performBlock([weak, service] {
        auto self = weak.lock();
        if (!self) return;
        self->resolving_.insert(service);
        service->setDelegate(
            std::shared_ptr<net::ServiceDelegate>(self, static_cast<net::ServiceDelegate*>(self.get())));
        service->resolve(kResolveTimeout);
    });
}

void DBRegistryIP::serviceBrowserDidRemoveService(net::ServiceBrowser&,
                                                  const std::shared_ptr<net::Service>& service, bool) {
    checkNetServiceThread("-[DBRegistryIP netServiceBrowser:didRemoveService:moreComing:]", 660);
    // The name check runs on the net-service thread, which is also where ownServiceName_ is set.
    if (service->name() == ownServiceName_) {
        // Our own record went away while our publication still stands (not after a
        // withdrawal, which would otherwise never stick): publish it again. A name lost to
        // a rival is no longer ours when its record goes: the collision moves this app to
        // the next suffix, and probing the lost name again would only collide once more
        // and skip a suffix.
        if (service_ && service_->isPublished()) restartServicePublisher();
        return;
    }
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    // Suppose collisionIndex_ is 2, and the removed name is the one index 1 would give: the rival
    // that forced the suffix has left, so the index returns to 1 and, if publishing, the own
    // service republishes under the shorter name.
    if (auto endpoint = localEndpoint(); endpoint && collisionIndex_.load() > 1 &&
                                         service->name() == DBRegistryNameForPeer(endpoint->name(),
                                                                                  fnd::Device::current().name(), 1)) {
        // Whoever took our first name has gone: take it back.
        onMain([weak, name = service->name()] {
            auto self = weak.lock();
            // The condition is checked again on main, because several removals may queue this
            // block.
            if (!self || self->collisionIndex_.load() == 1) return;
            PVLog(1, "Pavirel name %s is free again: taking it back", name.c_str());
            self->collisionIndex_.store(1);
            if (!self->publishing()) return;
            self->setPublishing(false);
            self->setPublishing(true);
        });
    }
    // Every removal, including the one above, starts a disappearance timer of kDisappearanceGrace.
    // If the service reappears, take cancels the timer; otherwise the peer is reported gone and
    // forgotten.
    onMain([weak, service] {
        auto self = weak.lock();
        if (!self) return;
        self->forgetRefused(service->name());
        auto peer = self->peerMatchingService(*service);
        if (!peer) return;
        const fnd::Value key(uint64_t(uintptr_t(peer.get())));
        mainLoop().cancelPrevious(self.get(), "reportPeerDisappeared", key);
        mainLoop().performAfter(self.get(), "reportPeerDisappeared", key, kDisappearanceGrace, [weak, peer] {
            auto s = weak.lock();
            if (!s) return;
            // Gone for good: reported, then forgotten (its addresses too), so whatever a
            // departed peer leaves behind — retries, answers, memory — ends here.
            s->reportPeerDisappeared(peer);
            s->forgetPeer(peer);
        });
    });
}

std::shared_ptr<DBPeer> DBRegistryIP::peerMatchingService(const net::Service& service) const {
    checkMainThread("-[DBRegistryIP peerMatchingService:]", 300);
    // Peers are keyed by service name, not by address.
    auto it = byServiceName_.find(service.name());
    return it == byServiceName_.end() ? nullptr : it->second;
}

void DBRegistryIP::forgetPeer(const std::shared_ptr<DBPeer>& peer) {
    // Every name entry that points at the peer is removed before the base class forgets it.
    std::erase_if(byServiceName_, [&](const auto& e) { return e.second == peer; });
    DBRegistry::forgetPeer(peer);
    // A slot is free: the peer refused longest gets its chance (after this turn, so that
    // whoever forgot the peer has finished with the list).
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    onMain([weak] {
        if (auto self = weak.lock()) self->retryRefused();
    });
}

// --- the application's life ----------------------------------------------------------------

void DBRegistryIP::applicationDidBecomeActive() {
    // Only when publishing is wanted: if the net-service thread has no service object, the
    // publisher is restarted.
    if (!publishing() || !localEndpoint()) return;
    std::weak_ptr<DBRegistryIP> weak = weakSelf();
    netThread().performBlock([weak] {
        auto self = weak.lock();
        if (self && !self->service_) self->restartServicePublisher();
    });
}

void DBRegistryIP::applicationWillTerminate() {
    // stopService queues the withdrawal on the net-service thread. The signal queued after it,
    // with a bounded wait, gives that work a chance to run before exit without blocking
    // termination for long.
    stopService();
    dispatch::Semaphore done;
    netThread().performBlock([done] { done.signal(); });
    done.wait(0.1);
}
