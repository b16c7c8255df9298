/*
 * Keeps a table of inter-app audio launch URLs keyed by peer name, merged from this app's own
 * settings (own_) and from metadata published by peers that have a bus peer. make installs the
 * manager in the shared directory, puts own_ into dicts_ under the self peer's name, and then
 * starts observing peers that appear and disappear. Each known peer owns one dicts_ table,
 * refreshed whenever its bus metadata changes. Lookups prefer own_ over dicts_. setIAALaunchURL
 * rewrites own_, republishes it, propagates the change into learned copies, and brackets all of
 * this with will/did delegate calls.
 */
#include "pavirel/controller/PVIAALaunchURLManager.h"

#include <algorithm>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVPeer.h"
#include "platform/foundation/PropertyList.h"

// Yields null when the notification's object is absent or is not a PVPeer, so observers can test
// the result directly.
std::shared_ptr<PVPeer> PVPeerOfNotification(const fnd::Notification& notification) {
    return std::dynamic_pointer_cast<PVPeer>(notification.objectRef);
}

// peer must be non-null, because its numeric unique ID is read into the dictionary under "peer".
void PVPostPeerNotification(const char* name, const void* controller, const std::shared_ptr<PVPeer>& peer) {
    fnd::Notification n{name, controller, peer,
                        fnd::Dictionary{{"peer", fnd::Value(peer->numericUniqueID())}}};
    fnd::NotificationCenter::defaultCenter().post(n);
}

std::shared_ptr<PVIAALaunchURLManager> PVIAALaunchURLManager::make(
    std::weak_ptr<PVIAALaunchURLController> controller) {
    // The shared_ptr must exist before observe runs, since observe and peerDidAppear call
    // weak_from_this.
    auto m = std::shared_ptr<PVIAALaunchURLManager>(new PVIAALaunchURLManager(std::move(controller)));
    PVIAALaunchURLDirectory::install(m);
    if (auto c = m->controller_.lock()) {
        auto self = c->selfPeer();
        // True only when a self peer exists and is the controller's peer.
        m->isPavirelItself_ = self && c->controllerPeer() == self;
    }
    // Done before observe, so the own_ table is already present in dicts_ when peer tables are
    // merged in.
    m->dicts_.set(m->selfName(), fnd::Value(m->own_));
    m->observe();
    return m;
}

std::shared_ptr<PVIAALaunchURLManager> PVIAALaunchURLManager::defaultManager() {
    return std::dynamic_pointer_cast<PVIAALaunchURLManager>(PVIAALaunchURLDirectory::shared());
}

PVIAALaunchURLManager::~PVIAALaunchURLManager() {
    unobserve();
}

std::string PVIAALaunchURLManager::selfName() const {
    auto c = controller_.lock();
    auto self = c ? c->selfPeer() : nullptr;
    return self ? self->name() : std::string();
}

void PVIAALaunchURLManager::observe() {
    // A second call returns before adding duplicate observer tokens or replaying registry peers.
    if (!tokens_.empty()) return;
    auto& center = fnd::NotificationCenter::defaultCenter();
    // The closures hold only a weak reference, so callbacks arriving after the manager is
    // destroyed find nothing to lock.
    std::weak_ptr<PVIAALaunchURLManager> weak = weak_from_this();
    tokens_.push_back(
        center.addObserver(kPVPeerAppearedNotification, nullptr, [weak](const fnd::Notification& n) {
            auto s = weak.lock();
            auto peer = PVPeerOfNotification(n);
            if (s && peer && !s->knowsPeer(peer)) s->peerDidAppear(peer);
        }));
    tokens_.push_back(
        center.addObserver(kPVPeerDisappearedNotification, nullptr, [weak](const fnd::Notification& n) {
            auto s = weak.lock();
            auto peer = PVPeerOfNotification(n);
            if (s && peer && s->knowsPeer(peer)) s->peerDidDisappear(peer);
        }));
    // Peers already in the registry get no appeared notification, so they are replayed here.
    if (auto c = controller_.lock())
        for (const auto& p : c->registryPeers()) peerDidAppear(p);
}

void PVIAALaunchURLManager::unobserve() {
    for (const auto& t : tokens_) fnd::NotificationCenter::defaultCenter().removeObserver(t);
    tokens_.clear();
    // Live entries go through peerDidDisappear, which erases them and invalidates their metadata
    // observation. Entries whose peer has expired are popped directly.
    while (!known_.empty()) {
        auto peer = known_.back().peer.lock();
        if (peer) {
            peerDidDisappear(peer);
        } else {
            known_.pop_back();
        }
    }
}

bool PVIAALaunchURLManager::knowsPeer(const std::shared_ptr<PVPeer>& peer) const {
    return std::any_of(known_.begin(), known_.end(),
                       [&](const Known& k) { return k.identity == peer.get(); });
}

void PVIAALaunchURLManager::peerDidAppear(const std::shared_ptr<PVPeer>& peer) {
    auto bus = peer ? peer->busPeer() : nullptr;
    // Peers without a bus peer have no metadata to read and are ignored. Peers already known are
    // skipped.
    if (!bus || knowsPeer(peer)) return;
    Known k{peer, peer.get(), peer->name(), nullptr, bus};
    // An empty table is stored first, so the peer has an entry even when its metadata holds no
    // launch URLs.
    dicts_.set(k.name, fnd::Value(fnd::Dictionary{}));
    std::weak_ptr<PVIAALaunchURLManager> weak = weak_from_this();
    std::weak_ptr<DBPeer> weakBus = bus;
    // Weak captures of both the manager and the bus peer make a late metadata callback do nothing
    // once either is gone.
    k.metadataToken = bus->observe("metadata", fnd::ObservingOptions::None, [weak, weakBus](const auto&) {
        auto s = weak.lock();
        auto b = weakBus.lock();
        if (s && b) s->metaDataOfPeerDidChange(*b);
    });
    known_.push_back(std::move(k));
    // Loads the metadata already present instead of waiting for a change.
    metaDataOfPeerDidChange(*bus);
}

void PVIAALaunchURLManager::peerDidDisappear(const std::shared_ptr<PVPeer>& peer) {
    if (!peer || !peer->busPeer()) return;
    auto it =
        std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.identity == peer.get(); });
    if (it == known_.end()) return;
    dicts_.remove(it->name);
    if (it->metadataToken) it->metadataToken->invalidate();
    known_.erase(it);
}

void PVIAALaunchURLManager::metaDataOfPeerDidChange(const DBPeer& busPeer) {
    fnd::Dictionary table;
    const fnd::Data joined = DBPeer::unsplitMetaData(busPeer.metadata(), kMetadataKey);
    if (!joined.empty()) {
        auto parsed = fnd::plist::parse(joined);
        if (parsed.ok() && parsed->isDictionary()) {
            // Only string entries are launch URLs; anything else another app wrote is dropped.
            for (const auto& [name, value] : parsed->dictionary())
                if (value.isString()) table.set(name, value);
        }
    }
    const std::string name = busPeer.name();
    const fnd::Value* stored = dicts_.find(name);
    // The table is written only when the stored value is missing, not a dictionary, or different,
    // so identical metadata leaves dicts_ untouched.
    if (!stored || !stored->isDictionary() || !(stored->dictionary() == table))
        dicts_.set(name, fnd::Value(table));
}

// own_ wins. Otherwise every table in dicts_ is scanned, and a later matching table overwrites an
// earlier one. A URL that was explicitly cleared is then reported as absent, even if another app
// still advertises it.
std::optional<std::string> PVIAALaunchURLManager::iaaLaunchURLForPeer(
    const std::shared_ptr<PVPeer>& peer) const {
    if (!peer) return std::nullopt;
    const std::string name = peer->name();
    std::optional<std::string> s;
    if (const fnd::Value* v = own_.find(name); v && v->isString()) s = v->string();
    if (!s) {
        for (const auto& [owner, table] : dicts_) {
            if (!table.isDictionary()) continue;
            if (const fnd::Value* v = table.dictionary().find(name); v && v->isString()) s = v->string();
        }
    }
    if (s && invalidated_.count(*s)) return std::nullopt;
    return s;
}

void PVIAALaunchURLManager::setIAALaunchURL(const std::optional<std::string>& url,
                                            const std::shared_ptr<PVPeer>& peer) {
    if (!peer) return;
    const std::string name = peer->name();
    std::optional<std::string> old;
    if (const fnd::Value* v = own_.find(name); v && v->isString()) old = v->string();
    // Both values absent counts as equal, so clearing an unset URL notifies nobody.
    if (old == url) return;
    // The will-change call comes before own_ and dicts_ change; the did-change call comes only
    // after propagation.
    tell(peer, false);
    if (url) {
        own_.set(name, fnd::Value(*url));
    } else {
        own_.remove(name);
    }
    // Republishing own_ and updating registration metadata makes the change visible both to local
    // lookups and to other apps.
    dicts_.set(selfName(), fnd::Value(own_));
    if (auto c = controller_.lock()) c->updateRegistrationMetadata();
    if (old) {
        // Copies of the old URL learned from other apps follow the change.
        fnd::Dictionary updated;
        for (const auto& [owner, table] : dicts_) {
            fnd::Dictionary t = table.isDictionary() ? table.dictionary() : fnd::Dictionary{};
            if (const fnd::Value* v = t.find(name); v && v->isString() && v->string() == *old) {
                if (url) {
                    t.set(name, fnd::Value(*url));
                } else {
                    t.remove(name);
                }
            }
            updated.set(owner, fnd::Value(t));
        }
        dicts_ = std::move(updated);
        // Remembering the cleared URL lets iaaLaunchURLForPeer hide it if a peer keeps publishing
        // it.
        if (!url) invalidated_.insert(*old);
    }
    tell(peer, true);
}

void PVIAALaunchURLManager::setHostIAALaunchURL(const std::optional<std::string>& url) {
    auto c = controller_.lock();
    auto host = c ? c->controllerPeer() : nullptr;
    if (host) setIAALaunchURL(url, host);
}

// Returns a copy, so changes to delegates_ during tell do not disturb its loop.
PVIAALaunchURLManager::DelegateList PVIAALaunchURLManager::delegatesForPeer(
    const std::shared_ptr<PVPeer>& peer) const {
    for (const auto& [p, list] : delegates_)
        if (p == peer.get()) return list;
    return {};
}

// Delegates are held weakly and keyed by the peer's address. Null arguments are ignored.
void PVIAALaunchURLManager::addDelegate(const std::shared_ptr<PVIAALaunchURLManagerDelegate>& delegate,
                                        const std::shared_ptr<PVPeer>& peer) {
    if (!delegate || !peer) return;
    // Entries whose delegates are all gone belong to peers that no longer exist; their
    // addresses may come back with a new peer.
    delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                    [](const auto& e) {
                                        // all_of is true for an empty list, so entries left empty
                                        // are pruned too.
                                        return std::all_of(e.second.begin(), e.second.end(),
                                                           [](const auto& d) { return d.expired(); });
                                    }),
                     delegates_.end());
    auto it = std::find_if(delegates_.begin(), delegates_.end(),
                           [&](const auto& e) { return e.first == peer.get(); });
    if (it == delegates_.end()) it = delegates_.insert(delegates_.end(), {peer.get(), {}});
    for (const auto& d : it->second)
        if (d.lock() == delegate) return;
    it->second.push_back(delegate);
}

void PVIAALaunchURLManager::removeDelegate(const PVIAALaunchURLManagerDelegate* delegate,
                                           const PVPeer* peer) {
    auto it = std::find_if(delegates_.begin(), delegates_.end(),
                           [&](const auto& e) { return e.first == peer; });
    if (it == delegates_.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& d) {
                                  auto s = d.lock();
                                  // Expired delegates are swept out together with the one being
                                  // removed.
                                  return !s || s.get() == delegate;
                              }),
               list.end());
    if (list.empty()) delegates_.erase(it);
}

// did chooses between the did-change and will-change callbacks. Expired delegates are skipped.
void PVIAALaunchURLManager::tell(const std::shared_ptr<PVPeer>& peer, bool did) {
    for (const auto& weak : delegatesForPeer(peer)) {
        auto d = weak.lock();
        if (!d) continue;
        if (did) {
            d->iaaLaunchURLForPeerDidChange(peer);
        } else {
            d->iaaLaunchURLForPeerWillChange(peer);
        }
    }
}
