/*
 * Implements the bus's record of one other party: its name, device name, unique ID, address and
 * metadata, each read and written under one fields mutex, with presence and metadata changes
 * announced to key-value observers. A peer holds its local endpoint weakly and re-posts that
 * endpoint's can-send notification as its own. DBPeerSendMessage routes a send either to the
 * endpoint's loopback path, for the self peer, or to its socket by the peer's address. TXT record
 * updates are decoded on the net-service thread and applied on the main queue, where a "sequence"
 * entry keeps an older record from replacing a newer one. enqueueDelivery caps how many received
 * datagrams of this peer wait for the main thread at once.
 */
#include "pavirel/databus/DBPeer.h"

#include <cstring>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/types/DBMetadataSlices.h"
#include "pavirel/types/DBSequenceNumber.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/TxtRecord.h"

namespace {

// Used only for failures other than no-space; a code not listed here, sent included, gives
// "Unknown error".
const char* statusText(int32_t status) {
    switch (status) {
        case kDBSendStatusTooLong:
            return "Message too long";
        case kDBSendStatusRefused:
            return "The system refused the datagram";
        case kDBSendStatusNoSpace:
            return "No buffer space available";
        case kDBSendStatusNoAddress:
            return "The peer has no address";
        default:
            return "Unknown error";
    }
}

}  // namespace

// Each TXT key becomes a Data value with its raw bytes; a record that fails to decode or has no
// keys gives nullopt, which applyMetadataUpdate turns into empty metadata.
std::optional<fnd::Dictionary> DBMetadataFromTXTRecordData(const std::vector<uint8_t>& txt) {
    auto decoded = net::TxtRecord::decode(txt);
    if (!decoded || decoded->empty()) return std::nullopt;
    fnd::Dictionary m;
    for (auto& [k, v] : *decoded) m.set(k, fnd::Value(fnd::Data(v)));
    return m;
}

std::shared_ptr<DBPeer> DBPeer::make(const std::shared_ptr<DBLocalEndpoint>& endpoint) {
    auto p = std::shared_ptr<DBPeer>(new DBPeer);
    p->initWithLocalEndpoint(endpoint);
    return p;
}

// The loopback peer shares the endpoint's unique ID and this device's name, and is self and
// present from creation, so it never waits to be heard.
std::shared_ptr<DBPeer> DBPeer::makeLoopback(std::string name,
                                             const std::shared_ptr<DBLocalEndpoint>& endpoint) {
    auto p = std::shared_ptr<DBPeer>(new DBPeer);
    p->name_ = std::move(name);
    p->uniqueID_ = endpoint->uniqueID();
    p->deviceName_ = fnd::Device::current().name();
    p->initWithLocalEndpoint(endpoint);
    p->type_ = DBPeerTypeSelf;
    p->present_ = true;
    return p;
}

void DBPeer::initWithLocalEndpoint(const std::shared_ptr<DBLocalEndpoint>& endpoint) {
    setLocalEndpoint(endpoint);
}

DBPeer::~DBPeer() {
    fnd::NotificationCenter::defaultCenter().removeObserver(canSendToken_);
}

// Getters return copies, so no caller keeps a reference into state guarded by fieldsMutex_.
#define DB_FIELD(getter, setter, type, field) \
    type DBPeer::getter() const {             \
        std::lock_guard lock(fieldsMutex_);   \
        return field;                         \
    }                                         \
    void DBPeer::setter(type value) {         \
        std::lock_guard lock(fieldsMutex_);   \
        field = std::move(value);             \
    }
DB_FIELD(name, setName, std::string, name_)
DB_FIELD(deviceName, setDeviceName, std::string, deviceName_)
DB_FIELD(uniqueID, setUniqueID, std::string, uniqueID_)
DB_FIELD(address, setAddress, DBAddress, address_)
#undef DB_FIELD

fnd::Dictionary DBPeer::metadata() const {
    std::lock_guard lock(fieldsMutex_);
    return metadata_;
}

void DBPeer::setMetadata(fnd::Dictionary metadata) {
    // The observer calls run outside the fields lock, so an observer may read this peer's fields
    // from inside its callback.
    willChange("metadata");
    {
        std::lock_guard lock(fieldsMutex_);
        metadata_ = std::move(metadata);
    }
    didChange("metadata");
}

void DBPeer::setPresent(bool present) {
    // Setting the value it already has sends no change notifications.
    if (present_.load() == present) return;
    willChange("present");
    present_.store(present);
    didChange("present");
}

std::shared_ptr<DBLocalEndpoint> DBPeer::localEndpoint() const {
    std::lock_guard lock(fieldsMutex_);
    return localEndpoint_.lock();
}

void DBPeer::setLocalEndpoint(const std::shared_ptr<DBLocalEndpoint>& endpoint) {
    // Holding sendLock_ keeps a send in progress from seeing the endpoint replaced halfway; the
    // old observer goes first, so the peer listens to at most one endpoint, and a null endpoint
    // only unsubscribes.
    std::lock_guard sendGuard(sendLock_);
    auto& center = fnd::NotificationCenter::defaultCenter();
    center.removeObserver(canSendToken_);
    canSendToken_.reset();
    {
        std::lock_guard lock(fieldsMutex_);
        localEndpoint_ = endpoint;
    }
    if (!endpoint) return;
    std::weak_ptr<fnd::Object> weakSelf = weak_from_this();
    canSendToken_ = center.addObserver(
        kDBLocalEndpointCanSendNotification, endpoint.get(), [this](const fnd::Notification&) {
            // localEndpointCanSend:
            fnd::NotificationCenter::defaultCenter().post(kDBPeerCanSendNotification, this);
        });
}

bool DBPeer::hasSocketSendSpace() const {
    auto endpoint = localEndpoint();
    const DBAddress a = address();
    // Byte 1 of the address key holds the family; with no endpoint or a key shorter than two bytes
    // the peer reports space, so a caller does not wait for a can-send notification that would not
    // come.
    if (!endpoint || a.size() < 2) return true;
    return a[1] == net::SocketAddress::kKeyFamilyV6 ? endpoint->hasSocketv6SendBufferSpace()
                                                    : endpoint->hasSocketSendBufferSpace();
}

bool DBPeer::matchesAddress(const DBAddress&, bool) const {
    // The base class cannot match addresses; reaching this stops the process through the
    // assertion.
    PVAssertCondition(false, "Please implement that in subclasses!", "Pavirel SDK/Data Bus/DBPeer", 183);
    return false;
}

void DBPeer::netServiceDidUpdateTXTRecordData(const std::vector<uint8_t>& txt) {
    // Decoded here, on the net-service thread; applied on the main queue.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    dispatch::Queue::main().async([weak, metadata = DBMetadataFromTXTRecordData(txt)]() mutable {
        if (auto self = std::static_pointer_cast<DBPeer>(weak.lock()))
            self->applyMetadataUpdate(std::move(metadata));
    });
}

// When a "sequence" entry is present and DBSequenceIsNewer says it is not newer than the stored
// one, the whole update is dropped, its other keys too; a record without the entry always applies,
// and nullopt clears the metadata.
void DBPeer::applyMetadataUpdate(std::optional<fnd::Dictionary> metadata) {
    if (metadata) {
        if (const fnd::Value* seq = metadata->find("sequence")) {
            const std::string text(seq->data().begin(), seq->data().end());
            const uint32_t n = DBSequenceFromText(text);
            if (!DBSequenceIsNewer(n, sequence_.load())) return;
            sequence_.store(n);
        }
    }
    fnd::Dictionary next = metadata.value_or(fnd::Dictionary());
    // Equal metadata is not set again, so observers see no change that did not happen.
    if (!(next == this->metadata())) setMetadata(std::move(next));
}

// nullopt means the peer has published no metadata at all; an empty array means the key is missing
// or its value is not a property-list array.
std::optional<fnd::Array> DBPeer::appsToBeLogged() const {
    const fnd::Dictionary m = metadata();
    if (m.empty()) return std::nullopt;
    const fnd::Value* v = m.find("appsToBeLogged");
    if (!v) return fnd::Array{};
    auto parsed = fnd::plist::parse(v->data());
    if (!parsed || !parsed.value().isArray()) return fnd::Array{};
    return parsed.value().array();
}

std::string DBPeer::description() const {
    const void* self = this;
    switch (type()) {
        case DBPeerTypeLocal:
            return fnd::format("<Peer %s (local) %p>", name().c_str(), self);
        case DBPeerTypeRemote:
            // An address that cannot be formatted shows as "(null)".
            return fnd::format("<Peer %s (%s, %s) %p>", name().c_str(), deviceName().c_str(),
                               stringFromPeerAddress(address()).value_or("(null)").c_str(), self);
        case DBPeerTypeSelf:
            return fnd::format("<Peer %s (self) %p>", name().c_str(), self);
        default:
            return fnd::format("<Peer %s (stand-in) %p>", name().c_str(), self);
    }
}

std::optional<std::string> DBPeer::stringFromPeerAddress(const DBAddress& address) {
    // Only key bytes of exactly the IPv4 or IPv6 key length are turned into text.
    if (address.size() != net::SocketAddress::kKeyLengthV4 &&
        address.size() != net::SocketAddress::kKeyLengthV6)
        return std::nullopt;
    auto a = net::SocketAddress::fromKeyBytes(address);
    if (!a) return std::nullopt;
    return a->description();
}

void DBPeer::splitData(const fnd::Data& data, fnd::Dictionary& metadata, const std::string& key) {
    DBSplitDataIntoMetadata(data, metadata, key);
}

fnd::Data DBPeer::unsplitMetaData(const fnd::Dictionary& metadata, const std::string& key) {
    return DBUnsplitMetadata(metadata, key);
}

fnd::Value DBPeer::valueForKey(const std::string& key) const {
    if (key == "present") return fnd::Value(present());
    if (key == "metadata") return fnd::Value(metadata());
    if (key == "name") return fnd::Value(name());
    if (key == "type") return fnd::Value(int64_t(type()));
    return fnd::Object::valueForKey(key);
}

// The length is checked against kSendBufferLength by assertion, before any lock is taken.
int32_t DBPeerSendMessage(DBPeer& peer, const uint8_t* bytes, uint64_t length) {
    PVAssertCondition(length <= kSendBufferLength, "length <= kSendBufferLength",
                      "Pavirel SDK/Data Bus/DBPeer", 205);
    std::lock_guard lock(peer.sendLock_);
    auto endpoint = peer.localEndpoint();
    if (peer.type() == DBPeerTypeSelf) {
        if (!endpoint) return kDBSendStatusRefused;
        // The bytes are copied because the loopback message is delivered later, on the listener
        // thread.
        return endpoint->sendLoopbackMessage(std::vector<uint8_t>(bytes, bytes + length));
    }
    // The endpoint is held weakly: while the app quits it can be gone before a thread that
    // still holds the peer (the level meter's) stops sending. Such a send goes nowhere.
    if (!endpoint) return kDBSendStatusRefused;
    const DBAddress address = peer.address();
    if (address.empty()) return kDBSendStatusNoAddress;
    const int32_t status = endpoint->sendSocketMessage(bytes, length, address);
    // reportedError_ is guarded by sendLock_: only the first failure after a success is logged,
    // and no-space is never logged since a can-send notification follows it.
    if (status == kDBSendStatusSent) {
        peer.reportedError_ = false;
    } else if (status != kDBSendStatusNoSpace && !peer.reportedError_) {
        peer.reportedError_ = true;
        PVLog(1, "Couldn't send message to %s: %s", peer.description().c_str(), statusText(status));
    }
    return status;
}

bool DBPeer::enqueueDelivery() {
    // The slot is reserved before the check: with a limit of N, a call that finds N already
    // waiting undoes its increment, leaving N, and counts a drop; didDequeueDelivery frees the
    // slot on the main queue.
    if (queuedDeliveries_.fetch_add(1) >= kMaximumQueuedDeliveries) {
        queuedDeliveries_.fetch_sub(1);
        droppedDeliveries_.fetch_add(1);
        return false;
    }
    return true;
}
