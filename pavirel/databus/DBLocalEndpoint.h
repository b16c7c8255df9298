#pragma once
// DBLocalEndpoint — this app's end of the bus at datagram level: its bus name, its
// persistent unique ID, the metadata it publishes, the loopback peer that stands for it,
// and the receive delegates every received message fans out to. DBLocalEndpointIP
// (DBLocalEndpointIP.h) moves the bytes.
//
// What a caller may rely on:
// - Receive delegates are held weakly and called outside any lock on a snapshot, so a
//   delegate may add or remove delegates from inside its call (that affects the next
//   message). Network messages reach them on the main thread, loopback messages on the
//   listener thread: delegates accept both.
// - setMetadata() accepts string and data values only; anything else is a programming
//   error that stops the process. Changes are announced to key-value observers
//   ("metadata").
// - The unique ID of an app is kept across launches in the user default
//   "DBLocalEndpoint ID"; a hub uses its hardware address when it has one.
// - refusedInputLog() is the one limiter of the log lines of refused input from this
//   endpoint's peers that no single message handler owns (records of their metadata that do
//   not parse, resource loads from them that fail): per peer and reason at most one line
//   per interval, with the count held back (PVRejectionLog.h). Any thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/databus/DBTypes.h"
#include "pavirel/util/PVRejectionLog.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class DBLocalEndpoint;
class DBPeer;
class DBRegistry;

class DBLocalEndpointReceiveDelegate {
  public:
    virtual ~DBLocalEndpointReceiveDelegate() = default;
    // endpoint:didReceiveBytes:length:fromPeer:
    virtual void endpoint(DBLocalEndpoint& endpoint, const uint8_t* bytes, uint64_t length,
                          const std::shared_ptr<DBPeer>& peer) = 0;
};

class DBLocalEndpoint : public fnd::Object {
  public:
    // initWithName: (the base sends nothing; DBLocalEndpointIP::make is the working one).
    static std::shared_ptr<DBLocalEndpoint> make(std::string name);
    ~DBLocalEndpoint() override;

    const std::string& name() const { return name_; }
    const std::string& uniqueID() const { return uniqueID_; }
    virtual std::shared_ptr<DBPeer> selfPeer();

    fnd::Dictionary metadata() const;
    void setMetadata(fnd::Dictionary metadata);

    std::shared_ptr<DBRegistry> registry() const;
    void setRegistry(std::shared_ptr<DBRegistry> registry);

    void addReceiveDelegate(const std::shared_ptr<DBLocalEndpointReceiveDelegate>& delegate);
    void removeReceiveDelegate(const DBLocalEndpointReceiveDelegate* delegate);
    std::vector<std::shared_ptr<DBLocalEndpointReceiveDelegate>> receiveDelegates() const;

    // Delivers one received network message (main thread): marks an absent peer present
    // through the registry first; drops it when the registry no longer maps the peer's
    // address to it (a peer forgotten while its datagram waited).
    void didReceiveBytes(const uint8_t* bytes, uint64_t length, const std::shared_ptr<DBPeer>& peer);
    // Hands one loopback message to the delegates with the loopback peer as sender.
    void deliverToDelegates(const uint8_t* bytes, uint64_t length, const std::shared_ptr<DBPeer>& peer);

    virtual int32_t sendSocketMessage(const uint8_t* bytes, uint64_t length, const DBAddress& address);
    virtual int32_t sendLoopbackMessage(std::vector<uint8_t> message);
    virtual bool hasSocketSendBufferSpace() const { return true; }
    virtual bool hasSocketv6SendBufferSpace() const { return true; }
    virtual int32_t socketPort() const { return 0; }

    // The hardware address of the configured primary interface ("en0" unless
    // LARKSPAN_PRIMARY_INTERFACE names another), "%02X:%02X:..."; nullopt when it has none.
    static std::optional<std::string> macAddress();
    // The app's launch URL: the last URL scheme ending in ".pavirel" in the main bundle's
    // Info.plist, plus "://".
    static std::optional<std::string> findLaunchURL();
    static std::optional<std::string> findLaunchURL(const fnd::Dictionary& infoDictionary);

    PVRejectionLog& refusedInputLog() const { return refusedInput_; }

    fnd::Value valueForKey(const std::string& key) const override;

  protected:
    DBLocalEndpoint() = default;
    void initWithName(std::string name);
    std::shared_ptr<DBPeer> selfPeer_;
    mutable std::mutex selfPeerMutex_;

  private:
    std::string name_, uniqueID_;
    mutable std::mutex mutex_;  // metadata and registry
    fnd::Dictionary metadata_;
    std::shared_ptr<DBRegistry> registry_;
    mutable std::mutex delegatesMutex_;
    std::vector<std::weak_ptr<DBLocalEndpointReceiveDelegate>> delegates_;
    mutable PVRejectionLog refusedInput_;
};
