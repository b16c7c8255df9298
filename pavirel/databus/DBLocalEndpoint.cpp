/*
 * Carries an endpoint's name, unique ID, metadata, registry and a list of receive delegates held
 * weakly. Incoming bytes enter through didReceiveBytes(), which settles the peer's presence with
 * the registry and then hands the bytes to a snapshot of the live delegates. mutex_ guards
 * metadata and registry, delegatesMutex_ the delegate list, and selfPeerMutex_ the self peer, so a
 * delivery never holds the lock that add or remove needs. The send hooks here send nothing and
 * return 0. The launch URL is looked up in an Info dictionary.
 */
#include "pavirel/databus/DBLocalEndpoint.h"

#include <cstdlib>

#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/util/DBLocalEndpointIdentity.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVUtilities.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/Interfaces.h"

// initWithName() runs only after the object is owned by the shared_ptr.
std::shared_ptr<DBLocalEndpoint> DBLocalEndpoint::make(std::string name) {
    auto e = std::shared_ptr<DBLocalEndpoint>(new DBLocalEndpoint);
    e->initWithName(std::move(name));
    return e;
}

void DBLocalEndpoint::initWithName(std::string name) {
    name_ = std::move(name);
    std::optional<std::string> hardware;
    // A hardware address is read only for names PVNameIsPavirelApp accepts; any other name passes
    // nullopt to the ID derivation.
    if (PVNameIsPavirelApp(name_)) hardware = macAddress();
    uniqueID_ = DBLocalEndpointUniqueID(name_, hardware, fnd::UserDefaults::standard());
}

DBLocalEndpoint::~DBLocalEndpoint() = default;

std::shared_ptr<DBPeer> DBLocalEndpoint::selfPeer() {
    std::lock_guard lock(selfPeerMutex_);
    return selfPeer_;
}

fnd::Dictionary DBLocalEndpoint::metadata() const {
    std::lock_guard lock(mutex_);
    return metadata_;
}

void DBLocalEndpoint::setMetadata(fnd::Dictionary metadata) {
    // Every value is checked before anything changes; a failed check stops the process, and the
    // metadata is left as it was.
    for (const auto& [key, value] : metadata)
        PVAssertCondition(value.isString() || value.isData(),
                          "Error: all values in metadata need to be of type NSString or NSData!",
                          "Pavirel SDK/Data Bus/DBLocalEndpoint", 236);
    // The notifications bracket the swap outside mutex_, so an observer that calls metadata() does
    // not block on the non-recursive lock.
    willChange("metadata");
    {
        std::lock_guard lock(mutex_);
        metadata_ = std::move(metadata);
    }
    didChange("metadata");
}

std::shared_ptr<DBRegistry> DBLocalEndpoint::registry() const {
    std::lock_guard lock(mutex_);
    return registry_;
}

void DBLocalEndpoint::setRegistry(std::shared_ptr<DBRegistry> registry) {
    std::lock_guard lock(mutex_);
    registry_ = std::move(registry);
}

void DBLocalEndpoint::addReceiveDelegate(const std::shared_ptr<DBLocalEndpointReceiveDelegate>& delegate) {
    std::lock_guard lock(delegatesMutex_);
    // Expired entries and any earlier entry for the same delegate are pruned first, so a delegate
    // added twice is held once and moves to the end.
    std::erase_if(delegates_, [&](const auto& w) { return w.expired() || w.lock() == delegate; });
    delegates_.push_back(delegate);
}

void DBLocalEndpoint::removeReceiveDelegate(const DBLocalEndpointReceiveDelegate* delegate) {
    std::lock_guard lock(delegatesMutex_);
    // Removal matches by address and also prunes delegates already gone.
    std::erase_if(delegates_, [&](const auto& w) {
        auto d = w.lock();
        return !d || d.get() == delegate;
    });
}

std::vector<std::shared_ptr<DBLocalEndpointReceiveDelegate>> DBLocalEndpoint::receiveDelegates() const {
    std::lock_guard lock(delegatesMutex_);
    // Strong references are taken under the lock and returned, so delegates run without it and
    // stay alive for the whole pass.
    std::vector<std::shared_ptr<DBLocalEndpointReceiveDelegate>> out;
    for (const auto& w : delegates_)
        if (auto d = w.lock()) out.push_back(std::move(d));
    return out;
}

void DBLocalEndpoint::didReceiveBytes(const uint8_t* bytes, uint64_t length,
                                      const std::shared_ptr<DBPeer>& peer) {
    // A present peer is delivered at once. If no registry is set, the bytes are delivered without
    // reporting the peer. Otherwise the bytes are dropped unless the registry still maps the
    // address to this very peer, and the appearance is reported before any delegate sees the
    // bytes.
    if (!peer->present()) {
        // A datagram that waited while discovery forgot its peer is dropped: delivering it
        // would bring back a peer nothing follows any more.
        auto r = registry();
        if (r && r->peerMatchingAddress(peer->address()) != peer) return;
        if (r) r->reportPeerAppeared(peer);
    }
    deliverToDelegates(bytes, length, peer);
}

void DBLocalEndpoint::deliverToDelegates(const uint8_t* bytes, uint64_t length,
                                         const std::shared_ptr<DBPeer>& peer) {
    for (const auto& d : receiveDelegates()) d->endpoint(*this, bytes, length, peer);
}

// The base send hooks report 0 without sending anything.
int32_t DBLocalEndpoint::sendSocketMessage(const uint8_t*, uint64_t, const DBAddress&) {
    return 0;
}
int32_t DBLocalEndpoint::sendLoopbackMessage(std::vector<uint8_t>) {
    return 0;
}

std::optional<std::string> DBLocalEndpoint::macAddress() {
    const char* configured = std::getenv("LARKSPAN_PRIMARY_INTERFACE");
    // An unset or empty variable falls back to "en0".
    const std::string name = configured && *configured ? configured : "en0";
    auto table = net::InterfaceTable::current();
    auto hw = table->hardwareAddress(name);
    if (!hw) {
        fnd::log(fnd::LogLevel::Error, "if_nametoindex failed getting device ID");
        return std::nullopt;
    }
    return net::hardwareAddressString(*hw);
}

std::optional<std::string> DBLocalEndpoint::findLaunchURL() {
    return findLaunchURL(fnd::Bundle::main().infoDictionary());
}

std::optional<std::string> DBLocalEndpoint::findLaunchURL(const fnd::Dictionary& info) {
    std::optional<std::string> url;
    const fnd::Value* types = info.find("CFBundleURLTypes");
    if (!types || !types->isArray()) return url;
    for (const auto& type : types->array()) {
        if (!type.isDictionary()) continue;
        const fnd::Value* schemes = type.dictionary().find("CFBundleURLSchemes");
        if (!schemes || !schemes->isArray()) continue;
        for (const auto& scheme : schemes->array()) {
            if (!scheme.isString()) continue;
            const std::string s = scheme.stringValue();
            if (s.size() < 8 || s.compare(s.size() - 8, 8, ".pavirel") != 0) continue;
            if (url)
                fnd::log(
                    fnd::LogLevel::Warning,
                    "Warning: More than one Pavirel URL found in your Info.plist. Please remove all but the "
                    "most current Pavirel URL.");
            url = s + "://";
        }
    }
    return url;
}

fnd::Value DBLocalEndpoint::valueForKey(const std::string& key) const {
    if (key == "metadata") return fnd::Value(metadata());
    if (key == "socketPort") return fnd::Value(int64_t(socketPort()));
    if (key == "name") return fnd::Value(name_);
    if (key == "uniqueID") return fnd::Value(uniqueID_);
    // Keys other than these four are answered by fnd::Object.
    return fnd::Object::valueForKey(key);
}
