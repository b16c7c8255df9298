#pragma once
// DBPeer — one app on the bus as the datagram layer sees it: names, identity, where to send
// to, how large a datagram it takes, and the metadata it publishes. DBPeerIP (DBPeerIP.h)
// is the peer behind a resolved discovery service; the loopback peer stands for this app.
//
// What a caller may rely on:
// - DBPeerSendMessage() is the one way to send to a peer, from any thread. Sends to one peer
//   are serialised by the peer's own (recursive) lock; different peers send in parallel.
// - `present` changes are announced to key-value observers ("present") only when the value
//   really changes, on the thread that calls setPresent().
// - Metadata taken from the network ("metadata", key-value observable) holds string keys
//   and data values; TXT updates apply on the main queue, and only when their "sequence"
//   is newer in 32-bit serial arithmetic.
// - userInfo is an opaque pointer for the layers above (the PVPeer that wraps this peer);
//   reading and writing it is atomic.
// - answerBudget() limits what this app sends the peer on its request (DBAnswerBudget.h).
// - At most kMaximumQueuedDeliveries datagrams of the peer wait for the main queue at a
//   time: the endpoint drops (and counts) what arrives beyond that.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pavirel/databus/DBAnswerBudget.h"
#include "pavirel/databus/DBTypes.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class DBLocalEndpoint;

class DBPeer : public fnd::Object {
  public:
    // initWithLocalEndpoint: type -1, maximum packet size 16,384.
    static std::shared_ptr<DBPeer> make(const std::shared_ptr<DBLocalEndpoint>& endpoint);
    // initLoopbackWithName:localEndpoint: — the loopback peer of `endpoint`.
    static std::shared_ptr<DBPeer> makeLoopback(std::string name,
                                                const std::shared_ptr<DBLocalEndpoint>& endpoint);
    ~DBPeer() override;

    std::string name() const;
    void setName(std::string name);
    std::string deviceName() const;
    void setDeviceName(std::string name);
    std::string uniqueID() const;
    void setUniqueID(std::string id);
    fnd::Dictionary metadata() const;
    void setMetadata(fnd::Dictionary metadata);  // announces "metadata"
    DBAddress address() const;                   // empty: no address
    void setAddress(DBAddress address);
    int32_t type() const { return type_.load(); }
    void setType(int32_t type) { type_.store(type); }
    int32_t maxPacketSize() const { return maxPacketSize_.load(); }
    void setMaxPacketSize(int32_t size) { maxPacketSize_.store(size); }
    int32_t version() const { return version_.load(); }
    void setVersion(int32_t v) { version_.store(v); }
    uint32_t metadataSequenceNumber() const { return sequence_.load(); }
    void setMetadataSequenceNumber(uint32_t n) { sequence_.store(n); }
    const void* userInfo() const { return userInfo_.load(); }
    void setUserInfo(const void* info) { userInfo_.store(info); }

    bool present() const { return present_.load(); }
    // The peer's bus session: 1 when found, one more each time the registry finds it again
    // after it went away or after another process took over its name (a restarted app).
    // What the peer sent in an earlier session says nothing about the current one.
    uint64_t session() const { return session_.load(); }
    void beginSession() { session_.fetch_add(1); }
    // Whether a datagram of the peer has reached this app: the peer is really at its
    // address. Set by the endpoint (any thread); a registry keeps such peers when it must
    // make room.
    bool heard() const { return heard_.load(); }
    void noteHeard() { heard_.store(true); }
    void setPresent(bool present);

    std::shared_ptr<DBLocalEndpoint> localEndpoint() const;
    void setLocalEndpoint(const std::shared_ptr<DBLocalEndpoint>& endpoint);

    // Whether the endpoint's socket for this peer's address family has send-buffer space.
    // The loopback peer, which sends no datagrams, always has.
    bool hasSocketSendSpace() const;
    bool isAtHostWithAddress(const DBAddress& address) const { return matchesAddress(address, false); }
    virtual bool matchesAddress(const DBAddress& address, bool checkPort) const;

    // A TXT record update (raw TXT data) arriving from the discovery thread.
    void netServiceDidUpdateTXTRecordData(const std::vector<uint8_t>& txt);
    // Applies a decoded update on the main thread (the second half of the above).
    void applyMetadataUpdate(std::optional<fnd::Dictionary> metadata);

    // nullopt without metadata; the property list under "appsToBeLogged", else empty.
    std::optional<fnd::Array> appsToBeLogged() const;

    std::string description() const;

    // "%s:%d" of a 16-byte family-2 or 28-byte family-30 address; nullopt otherwise.
    static std::optional<std::string> stringFromPeerAddress(const DBAddress& address);
    // Writes `data` in 200-byte slices under "<key>[0]", "<key>[1]", ...; empty data
    // writes nothing.
    static void splitData(const fnd::Data& data, fnd::Dictionary& metadata, const std::string& key);
    // Joins "<key>[0]", "<key>[1]", ... up to the first missing index.
    static fnd::Data unsplitMetaData(const fnd::Dictionary& metadata, const std::string& key);

    fnd::Value valueForKey(const std::string& key) const override;

    DBAnswerBudget& answerBudget() const { return answerBudget_; }

    static constexpr uint32_t kMaximumQueuedDeliveries = 256;
    // Listener thread: whether one more datagram may wait for delivery (counts it when so).
    bool enqueueDelivery();
    // Main thread: one waiting datagram was delivered (or dropped).
    void didDequeueDelivery() { queuedDeliveries_.fetch_sub(1); }
    uint64_t droppedDeliveries() const { return droppedDeliveries_.load(); }

    // The peer's send lock (recursive: a sender may send again from inside a send path).
    std::recursive_mutex& sendLock() const { return sendLock_; }

  protected:
    DBPeer() = default;
    void initWithLocalEndpoint(const std::shared_ptr<DBLocalEndpoint>& endpoint);

  private:
    friend int32_t DBPeerSendMessage(DBPeer& peer, const uint8_t* bytes, uint64_t length);
    mutable std::recursive_mutex sendLock_;
    mutable std::mutex fieldsMutex_;
    std::string name_, deviceName_, uniqueID_;
    fnd::Dictionary metadata_;
    DBAddress address_;
    std::weak_ptr<DBLocalEndpoint> localEndpoint_;
    fnd::NotificationCenter::Token canSendToken_;
    std::atomic<int32_t> type_{DBPeerTypeUnknown};
    std::atomic<int32_t> maxPacketSize_{int32_t(kSendBufferLength)};
    std::atomic<int32_t> version_{1};
    std::atomic<uint32_t> sequence_{0};
    std::atomic<bool> present_{false};
    std::atomic<uint64_t> session_{1};
    std::atomic<bool> heard_{false};
    std::atomic<const void*> userInfo_{nullptr};
    bool reportedError_ = false;  // under sendLock_
    mutable DBAnswerBudget answerBudget_;
    std::atomic<uint32_t> queuedDeliveries_{0};
    std::atomic<uint64_t> droppedDeliveries_{0};
};

// The metadata dictionary (string keys, data values) of TXT record data; nullopt when the
// record is empty or unreadable.
std::optional<fnd::Dictionary> DBMetadataFromTXTRecordData(const std::vector<uint8_t>& txt);

// Sends one message (at most kSendBufferLength bytes: a longer one is a programming error
// that stops the process). 0 sent; -1235 no address; else the endpoint's status.
int32_t DBPeerSendMessage(DBPeer& peer, const uint8_t* bytes, uint64_t length);
inline int32_t DBPeerSendMessage(const std::shared_ptr<DBPeer>& peer, const uint8_t* bytes, uint64_t length) {
    return DBPeerSendMessage(*peer, bytes, length);
}
