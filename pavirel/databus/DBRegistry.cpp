/*
 * Keeps the registry state shared by the platform registries. The peer list is a copy-on-write
 * snapshot under mutex_, so readers on any thread hold an unchanging list; the map from
 * "A"-prefixed address bytes and "N"-prefixed names to peers sits under mapMutex_ for the listener
 * thread; hosts_ records where each peer was announced from. appendPeer enforces the total and
 * per-host limits, forgetting an absent peer or pushing out one that never spoke before refusing;
 * forgetPeer clears all three structures. initWithServiceType must run after the registry is owned
 * by a shared_ptr, since it takes a weak pointer for the application-life observers.
 */
#include "pavirel/databus/DBRegistry.h"

#include <algorithm>
#include <cctype>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/util/DBRegistryName.h"
#include "pavirel/util/PVAssert.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Log.h"

namespace {
// The prefixes keep addresses and names from colliding in one map: a name key always starts with
// "N", an address key with "A".
std::string addressKey(const DBAddress& a) {
    return "A" + std::string(a.begin(), a.end());
}
std::string nameKey(const std::string& n) {
    return "N" + n;
}
}  // namespace

std::shared_ptr<DBRegistry> DBRegistry::make(std::string serviceType,
                                             std::shared_ptr<DBLocalEndpoint> endpoint) {
    auto r = std::shared_ptr<DBRegistry>(new DBRegistry);
    r->initWithServiceType(std::move(serviceType), std::move(endpoint));
    return r;
}

void DBRegistry::initWithServiceType(std::string serviceType, std::shared_ptr<DBLocalEndpoint> endpoint) {
    bool lowercase = true;
    // Any character outside a to z fails, including digits, '-' and capitals; an empty type passes
    // since the loop never runs.
    for (unsigned char c : serviceType) lowercase = lowercase && c >= 'a' && c <= 'z';
    DBAssertCondition(lowercase, "Service type must be lowercase letters only", "DBRegistry", 46);
    serviceType_ = std::move(serviceType);
    setLocalEndpoint(std::move(endpoint));
    // weak_from_this is only valid once make() owns the registry, which is why this runs here and
    // not in the constructor; the weak capture keeps the observers from holding the registry
    // alive.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    auto& center = fnd::NotificationCenter::defaultCenter();
    // A pointer to a virtual member calls the subclass override, so DBRegistryIP's handlers run.
    auto on = [&](const char* name, void (DBRegistry::*handler)()) {
        appTokens_.push_back(center.addObserver(name, nullptr, [weak, handler](const fnd::Notification&) {
            if (auto self = std::static_pointer_cast<DBRegistry>(weak.lock())) (self.get()->*handler)();
        }));
    };
    on(kDBApplicationDidBecomeActiveNotification, &DBRegistry::applicationDidBecomeActive);
    on(kDBApplicationWillEnterForegroundNotification, &DBRegistry::applicationWillBecomeActive);
    on(kDBApplicationWillResignActiveNotification, &DBRegistry::applicationWillEnterBackground);
    on(kPVApplicationWillTerminateNotification, &DBRegistry::applicationWillTerminate);
}

DBRegistry::~DBRegistry() {
    // The observers hold only weak pointers, so one firing during destruction finds nothing to
    // call.
    for (auto& t : appTokens_) fnd::NotificationCenter::defaultCenter().removeObserver(t);
}

bool DBRegistry::parseRegistryName(const std::string& name, std::string* peerName, std::string* deviceName) {
    auto parts = DBParseRegistryName(name);
    if (!parts) return false;
    if (peerName) *peerName = parts->peerName;
    if (deviceName) *deviceName = parts->deviceName;
    return true;
}

std::shared_ptr<DBPeer> DBRegistry::peerMatchingAddress(const DBAddress& address) const {
    std::lock_guard lock(mapMutex_);
    auto it = addressesToPeers_.find(addressKey(address));
    return it == addressesToPeers_.end() ? nullptr : it->second;
}

fnd::Dictionary DBRegistry::metadataDictionaryFromDictionary(const std::optional<fnd::Dictionary>& metadata) {
    fnd::Dictionary d = metadata.value_or(fnd::Dictionary());
    auto endpoint = localEndpoint();
    // Without an endpoint "deviceID" is empty.
    d.set("deviceID", fnd::Value(endpoint ? endpoint->uniqueID() : std::string()));
    d.set("DBVersion", fnd::Value(fnd::format("%d", 3)));
    // fetch_add returns the old value: the first dictionary carries "0", the next "1", and the
    // counter wraps at 2^32.
    d.set("sequence", fnd::Value(fnd::format("%u", sequence_.fetch_add(1))));
    return d;
}

bool DBRegistry::checkMainThread(const char* function, int line) {
    // Only logs off the main thread; callers carry on either way.
    if (dispatch::isMainThread()) return true;
    fnd::logf(fnd::LogLevel::Error, "%s:%d: Current thread is not main thread", function, line);
    return false;
}

void DBRegistry::reportPeerAppeared(const std::shared_ptr<DBPeer>& peer) {
    checkMainThread("-[DBRegistry reportPeerAppeared:]", 118);
    // The flag is set before posting so listeners already read the new `present`.
    peer->setPresent(true);
    fnd::Dictionary info;
    info.set("peer", fnd::Value(peer->name()));
    info.setObject("peer", peer);  // the peer itself, for listeners that must tell two of one name apart
    fnd::Notification n{kDBRegistryPeerDidAppearNotification, this, peer, info};
    fnd::NotificationCenter::defaultCenter().post(n);
}

void DBRegistry::reportPeerDisappeared(const std::shared_ptr<DBPeer>& peer) {
    checkMainThread("-[DBRegistry reportPeerDisappeared:]", 126);
    peer->setPresent(false);
    fnd::Dictionary info;
    info.set("peer", fnd::Value(peer->name()));
    info.setObject("peer", peer);  // the peer itself, for listeners that must tell two of one name apart
    fnd::Notification n{kDBRegistryPeerDidDisappearNotification, this, peer, info};
    fnd::NotificationCenter::defaultCenter().post(n);
}

std::shared_ptr<DBPeer> DBRegistry::peerOf(const fnd::Notification& notification) {
    // Null when the notification's object is not a DBPeer.
    return std::dynamic_pointer_cast<DBPeer>(notification.objectRef);
}

void DBRegistry::setReadyForFullMetadata(bool ready) {
    // Observers hear only of a real change.
    if (readyForFullMetadata_.load() == ready) return;
    willChange("readyForFullMetadata");
    readyForFullMetadata_.store(ready);
    didChange("readyForFullMetadata");
}

std::shared_ptr<const DBPeerList> DBRegistry::peers() const {
    // The snapshot stays valid after the lock is released; later changes replace peers_ and never
    // edit it.
    std::lock_guard lock(mutex_);
    return peers_;
}

bool DBRegistry::appendPeer(const std::shared_ptr<DBPeer>& peer, const std::string& host, bool displace,
                            std::shared_ptr<DBPeer>* displaced) {
    auto list = peers();
    // Only present peers count toward a host's limit, so gone ones from the same host never block
    // it.
    size_t fromHost = 0;
    if (!host.empty())
        for (const auto& p : *list)
            if (auto it = hosts_.find(p.get()); it != hosts_.end() && it->second == host && p->present()) ++fromHost;
    const bool hostFull = !host.empty() && fromHost >= kMaximumPeersPerHost;
    // Over the total limit, the first absent peer in the list, the oldest found, is forgotten
    // first; a full host skips this because freeing a slot elsewhere would not help it.
    if (!hostFull && list->size() >= kMaximumPeers) {
        for (const auto& p : *list)
            if (!p->present()) {
                forgetPeer(p);
                break;
            }
        list = peers();
    }
    if (hostFull || list->size() >= kMaximumPeers) {
        // Only a peer that spoke may push out one that never did, the oldest first.
        std::shared_ptr<DBPeer> out;
        // The candidate is the oldest peer that never spoke; when the host is the limit, only
        // peers recorded for that host qualify.
        if (displace)
            for (const auto& p : *list) {
                if (p->heard()) continue;
                if (hostFull) {
                    auto it = hosts_.find(p.get());
                    if (it == hosts_.end() || it->second != host) continue;
                }
                out = p;
                break;
            }
        // Refusals go to the rejection log, which writes at most once per interval.
        if (!out) {
            if (hostFull)
                rejections_.report("", "host full",
                                   fnd::format("DBRegistry: %zu peers present from %s, %s is not taken",
                                               kMaximumPeersPerHost, host.c_str(), peer->name().c_str()));
            else
                rejections_.report("", "registry full",
                                   fnd::format("DBRegistry: %zu peers present, %s is not taken", kMaximumPeers,
                                               peer->name().c_str()));
            return false;
        }
        rejections_.report("", "displaced",
                           fnd::format("DBRegistry: %s, which never spoke, makes room for %s", out->name().c_str(),
                                       peer->name().c_str()));
        // The peer is reported gone while it is still listed, then forgotten, so listeners see the
        // disappearance before the removal.
        reportPeerDisappeared(out);
        forgetPeer(out);
        if (displaced) *displaced = out;
    }
    size_t index;
    {
        // The index is read under the lock but the change is announced outside it, so observers
        // may call peers() without deadlocking.
        std::lock_guard lock(mutex_);
        index = peers_->size();
    }
    willChange(fnd::KeyValueChangeKind::Insertion, {index}, "peers");
    {
        std::lock_guard lock(mutex_);
        // A fresh copy replaces the list; readers holding the old snapshot are unaffected.
        auto next = std::make_shared<DBPeerList>(*peers_);
        next->push_back(peer);
        peers_ = std::move(next);
    }
    // With an unknown host no entry is kept, and the peer never counts toward any host limit.
    if (!host.empty()) hosts_[peer.get()] = host;
    didChange(fnd::KeyValueChangeKind::Insertion, {index}, "peers");
    return true;
}

void DBRegistry::forgetPeer(const std::shared_ptr<DBPeer>& peer) {
    // Map and host entries are cleared even when the peer is not in the list; then nothing is
    // announced.
    unmapPeer(peer);
    hosts_.erase(peer.get());
    size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(peers_->begin(), peers_->end(), peer);
        if (it == peers_->end()) return;
        index = size_t(it - peers_->begin());
    }
    willChange(fnd::KeyValueChangeKind::Removal, {index}, "peers");
    {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<DBPeerList>(*peers_);
        // std::erase removes every copy of the pointer should the list hold it twice.
        std::erase(*next, peer);
        peers_ = std::move(next);
    }
    didChange(fnd::KeyValueChangeKind::Removal, {index}, "peers");
}

std::shared_ptr<DBLocalEndpoint> DBRegistry::localEndpoint() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
}

void DBRegistry::setLocalEndpoint(std::shared_ptr<DBLocalEndpoint> endpoint) {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
}

void DBRegistry::mapAddress(const DBAddress& address, const std::shared_ptr<DBPeer>& peer) {
    std::lock_guard lock(mapMutex_);
    // A later peer for the same address replaces the earlier mapping.
    addressesToPeers_[addressKey(address)] = peer;
}

void DBRegistry::mapName(const std::string& name, const std::shared_ptr<DBPeer>& peer) {
    std::lock_guard lock(mapMutex_);
    addressesToPeers_[nameKey(name)] = peer;
}

void DBRegistry::unmapName(const std::string& name) {
    std::lock_guard lock(mapMutex_);
    addressesToPeers_.erase(nameKey(name));
}

void DBRegistry::unmapPeer(const std::shared_ptr<DBPeer>& peer) {
    std::lock_guard lock(mapMutex_);
    // Removes both address and name keys of the peer, since they share one map.
    std::erase_if(addressesToPeers_, [&](const auto& e) { return e.second == peer; });
}

size_t DBRegistry::addressMapSize() const {
    std::lock_guard lock(mapMutex_);
    return addressesToPeers_.size();
}

fnd::Value DBRegistry::valueForKey(const std::string& key) const {
    if (key == "readyForFullMetadata") return fnd::Value(readyForFullMetadata());
    if (key == "enableNetwork") return fnd::Value(enableNetwork());
    if (key == "publishing") return fnd::Value(publishing());
    // Keys other than these three go to the base object.
    return fnd::Object::valueForKey(key);
}
