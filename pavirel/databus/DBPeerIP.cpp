/*
 * Builds and updates the peer behind a discovered service. make() and makeLoopback() both run
 * initWithLocalEndpoint first and set fields afterwards, so the defaults it writes are
 * overwritten. setNetService() swaps the held service under serviceMutex_, hands the old one to
 * the net-service thread to be silenced and stopped, and copies name, identity, version, sequence,
 * type, address and packet size from the new one while holding the send lock. The service's
 * addresses are cached beside it, so matchesAddress() answers from the cache on any thread. TXT
 * updates go to the base class, which applies them on the main queue.
 */
#include "pavirel/databus/DBPeerIP.h"

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBNetServiceThread.h"
#include "pavirel/types/DBSequenceNumber.h"
#include "pavirel/util/DBRegistryName.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/foundation/Device.h"
#include "platform/net/Interfaces.h"
#include "platform/net/TxtRecord.h"

std::shared_ptr<DBPeerIP> DBPeerIP::make(const std::shared_ptr<net::Service>& service,
                                         const std::shared_ptr<DBLocalEndpoint>& endpoint) {
    auto p = std::shared_ptr<DBPeerIP>(new DBPeerIP);
    p->initWithLocalEndpoint(endpoint);
    // setNetService runs after initWithLocalEndpoint so the type and packet size it sets are not
    // reset; on an unparseable name the half-built peer is dropped and nullptr returned.
    if (!p->setNetService(service)) return nullptr;
    return p;
}

std::shared_ptr<DBPeerIP> DBPeerIP::makeLoopback(std::string name,
                                                 const std::shared_ptr<DBLocalEndpoint>& endpoint) {
    auto p = std::shared_ptr<DBPeerIP>(new DBPeerIP);
    p->setName(std::move(name));
    p->setUniqueID(endpoint->uniqueID());
    p->setDeviceName(fnd::Device::current().name());
    // initWithLocalEndpoint writes type -1 and a 16,384-byte limit, so setType(DBPeerTypeSelf)
    // must come after it or the loopback peer would read as unknown.
    p->initWithLocalEndpoint(endpoint);
    p->setType(DBPeerTypeSelf);
    p->setPresent(true);
    return p;
}

DBPeerIP::~DBPeerIP() {
    // service_ is taken out under the lock and released outside it; the block's copy keeps the
    // service alive until the net-service thread has cleared its delegate and stopped monitoring.
    std::shared_ptr<net::Service> old;
    {
        std::lock_guard lock(serviceMutex_);
        old = std::move(service_);
    }
    if (old) {
        // The service belongs to the net-service thread; it is let go there.
        DBNetServiceThread::sharedThread().performBlock([old] {
            old->setDelegate({});
            old->stopMonitoring();
        });
    }
}

std::shared_ptr<net::Service> DBPeerIP::netService() const {
    std::lock_guard lock(serviceMutex_);
    return service_;
}

bool DBPeerIP::setNetService(const std::shared_ptr<net::Service>& service) {
    // The name is parsed before anything changes, so a name that is no registry name leaves the
    // old service, cached addresses and fields untouched.
    std::optional<DBRegistryNameParts> parts;
    if (service) {
        parts = DBParseRegistryName(service->name());
        if (!parts) {
            PVLog(1, "Invalid service name %s", service->name().c_str());
            return false;
        }
    }
    std::shared_ptr<net::Service> old;
    {
        std::lock_guard lock(serviceMutex_);
        old = std::exchange(service_, service);
        // The addresses are cached under the same lock as the service, so matchesAddress never
        // sees a new service with old addresses.
        serviceAddresses_ = service ? service->addresses() : std::vector<net::SocketAddress>{};
    }
    // Passing the same service again must not stop it, since it stays in use.
    if (old && old != service) {
        DBNetServiceThread::sharedThread().performBlock([old] {
            old->setDelegate({});
            old->stopMonitoring();
        });
    }
    if (!service) return true;

    // Holding the send lock while name, address and packet size change keeps a concurrent
    // DBPeerSendMessage from using a half-updated peer.
    std::lock_guard lock(sendLock());
    auto metadata = DBMetadataFromTXTRecordData(service->txtRecordData());
    setMetadata(metadata.value_or(fnd::Dictionary()));
    if (!metadata) PVLog(1, "Warning: No peer metadata available");
    // The loopback peer takes only the metadata of its own publication: no delegate, name, address
    // or monitoring.
    if (type() == DBPeerTypeSelf) return true;

    // Aliasing constructor: the pointer addresses the ServiceDelegate base but shares the peer's
    // ownership, so holding it keeps the whole peer alive.
    std::shared_ptr<net::ServiceDelegate> self(std::static_pointer_cast<DBPeerIP>(shared_from_this()),
                                               static_cast<net::ServiceDelegate*>(this));
    service->setDelegate(self);
    setName(parts->peerName);
    setDeviceName(parts->deviceName);
    const fnd::Dictionary m = metadata.value_or(fnd::Dictionary());
    auto text = [&](const char* key) -> std::optional<std::string> {
        const fnd::Value* v = m.find(key);
        if (!v) return std::nullopt;
        return std::string(v->data().begin(), v->data().end());
    };
    setUniqueID(text("deviceID").value_or(""));
    // Without "DBVersion" the version is 1; text strtol cannot read gives 0, e.g. "3" gives 3, "x"
    // gives 0.
    setVersion(text("DBVersion") ? int32_t(std::strtol(text("DBVersion")->c_str(), nullptr, 10)) : 1);
    // Without "sequence" the stored number keeps its previous value.
    if (auto seq = text("sequence")) setMetadataSequenceNumber(DBSequenceFromText(*seq));

    const bool local = serviceIsLocal(*service);
    // A peer once typed local stays local even if a later service looks remote.
    if (type() != DBPeerTypeLocal) setType(local ? DBPeerTypeLocal : DBPeerTypeRemote);

    for (const auto& a : service->addresses()) {
        if (a.isV4() || a.isV6()) {
            setAddress(a.keyBytes());
            break;
        }
    }
    // An empty address makes DBPeerSendMessage answer -1235 for this peer.
    if (address().empty()) PVLog(1, "Peer %s has no INET/INET6 address!", name().c_str());
    setMaxPacketSize(local ? kLocalMaxPacketSize : kRemoteMaxPacketSize);
    DBNetServiceThread::sharedThread().performBlock([service] { service->startMonitoring(); });
    setPresent(true);
    return true;
}

bool DBPeerIP::serviceIsLocal(const net::Service& service) {
    auto mine = net::InterfaceTable::current()->addresses();
    // Without an interface table no service counts as local; the comparison is by host only, ports
    // ignored.
    if (!mine) return false;
    for (const auto& i : *mine)
        for (const auto& a : service.addresses())
            if (i.address.sameHost(a)) return true;
    return false;
}

bool DBPeerIP::matchesAddress(const DBAddress& address, bool checkPort) const {
    // Anything shorter than 16 bytes cannot be a family-2 or family-30 address and is refused
    // before parsing.
    if (address.size() < 16) return false;
    auto a = net::SocketAddress::fromKeyBytes(address);
    if (!a) return false;
    std::lock_guard lock(serviceMutex_);
    for (const auto& s : serviceAddresses_)
        if (s.sameHost(*a) && (!checkPort || s.port() == a->port())) return true;
    return false;
}

void DBPeerIP::serviceDidUpdateTXTRecordData(net::Service&, const std::vector<uint8_t>& data) {
    netServiceDidUpdateTXTRecordData(data);
}
