#pragma once
// DBRegistry — the platform-free base of discovery: the peers known so far, the map from
// socket addresses to peers, the "sequence" of the published TXT record, and the two
// notifications that a peer came or went. DBRegistryIP (DBRegistryIP.h) does the work.
//
// What a caller may rely on:
// - `peers` holds the peers found and not yet forgotten, in the order found; it is replaced
//   whole, never edited in place, so a snapshot from any thread is consistent. A gone peer
//   stays with `present` NO until forgetPeer(). At most kMaximumPeers are kept, and at most
//   kMaximumPeersPerHost of them announced from one host: a new peer beyond the first
//   limit first makes the oldest absent peer be forgotten. When there is still no room, a
//   peer that has shown it is there (it spoke, see refusedPeerSpoke()) takes the place of
//   the oldest present peer that never spoke (of its own host, when the host's limit is
//   the reason); otherwise it is refused (appendPeer answers false; logged at most once
//   per interval, with the count). No peer that spoke is ever pushed out.
// - refusedPeerSpoke() may be called from any thread (the listener thread does) for a
//   datagram from an address no peer holds; registries that remember refused peers
//   (DBRegistryIP) take such a peer in.
// - peerMatchingAddress() may be called from any thread (the listener thread does).
// - reportPeerAppeared()/reportPeerDisappeared() set the peer's `present` flag and then
//   post "DBRegistryPeerDidAppearNotification" / "DBRegistryPeerDidDisappearNotification"
//   (object the registry, user info {"peer": ...} whose object is the peer; see peerOf()).
//   They belong on the main thread (they log a line and carry on elsewhere).
// - enableNetwork and readyForFullMetadata are atomic; readyForFullMetadata is observable.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/databus/DBTypes.h"
#include "pavirel/util/PVPeerLimits.h"
#include "pavirel/util/PVRejectionLog.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Object.h"

class DBLocalEndpoint;
class DBPeer;

// Names the registry listens to: the application's life (the ui layer posts them) and the
// SDK's own termination notice.
inline constexpr const char* kDBApplicationDidBecomeActiveNotification = "ui.ApplicationDidBecomeActive";
inline constexpr const char* kDBApplicationWillEnterForegroundNotification =
    "ui.ApplicationWillEnterForeground";
inline constexpr const char* kDBApplicationWillResignActiveNotification = "ui.ApplicationWillResignActive";
inline constexpr const char* kPVApplicationWillTerminateNotification =
    "PVApplicationWillTerminateNotification";

using DBPeerList = std::vector<std::shared_ptr<DBPeer>>;

class DBRegistry : public fnd::Object {
  public:
    // initWithServiceType:localEndpoint: — the type word must be lowercase letters only (a
    // programming error stops the process otherwise).
    static std::shared_ptr<DBRegistry> make(std::string serviceType,
                                            std::shared_ptr<DBLocalEndpoint> endpoint);
    ~DBRegistry() override;

    static bool parseRegistryName(const std::string& name, std::string* peerName, std::string* deviceName);

    std::shared_ptr<DBPeer> peerMatchingAddress(const DBAddress& address) const;
    // A copy of `metadata` (or an empty one) with "deviceID", "DBVersion" "3" and
    // "sequence"; the sequence number then grows by one.
    fnd::Dictionary metadataDictionaryFromDictionary(const std::optional<fnd::Dictionary>& metadata);

    void reportPeerAppeared(const std::shared_ptr<DBPeer>& peer);
    void reportPeerDisappeared(const std::shared_ptr<DBPeer>& peer);
    // Drops the peer from `peers` and every address mapped to it.
    virtual void forgetPeer(const std::shared_ptr<DBPeer>& peer);

    static constexpr size_t kMaximumPeers = kPVMaximumPeers;
    static constexpr size_t kMaximumPeersPerHost = kPVMaximumPeersPerHost;

    // A datagram came from `address`, which no peer holds (listener thread).
    virtual void refusedPeerSpoke(const DBAddress& /*address*/) {}

    virtual void startService() {}
    virtual void stopService() {}
    virtual void setPublishing(bool publishing) { publishing_.store(publishing); }
    virtual void applicationDidBecomeActive() {}
    virtual void applicationWillBecomeActive() {}
    virtual void applicationWillEnterBackground() {}
    virtual void applicationWillTerminate() {}

    bool enableNetwork() const { return enableNetwork_.load(); }
    void setEnableNetwork(bool on) { enableNetwork_.store(on); }
    bool publishing() const { return publishing_.load(); }
    bool readyForFullMetadata() const { return readyForFullMetadata_.load(); }
    void setReadyForFullMetadata(bool ready);
    std::shared_ptr<const DBPeerList> peers() const;
    const std::string& serviceType() const { return serviceType_; }
    uint32_t metadataSequenceNumber() const { return sequence_.load(); }
    std::shared_ptr<DBLocalEndpoint> localEndpoint() const;
    virtual void setLocalEndpoint(std::shared_ptr<DBLocalEndpoint> endpoint);
    size_t addressMapSize() const;

    // The peer a registry notification is about.
    static std::shared_ptr<DBPeer> peerOf(const fnd::Notification& notification);

    fnd::Value valueForKey(const std::string& key) const override;

  protected:
    DBRegistry() = default;
    void initWithServiceType(std::string serviceType, std::shared_ptr<DBLocalEndpoint> endpoint);
    // `host` names where the peer was announced from ("" unknown: no host limit). With
    // `displace`, a peer that never spoke may be pushed out to make room: it is reported
    // gone and forgotten, and returned in `displaced`.
    bool appendPeer(const std::shared_ptr<DBPeer>& peer, const std::string& host = {}, bool displace = false,
                    std::shared_ptr<DBPeer>* displaced = nullptr);
    void mapAddress(const DBAddress& address, const std::shared_ptr<DBPeer>& peer);
    void mapName(const std::string& name, const std::shared_ptr<DBPeer>& peer);
    void unmapName(const std::string& name);
    void unmapPeer(const std::shared_ptr<DBPeer>& peer);
    // Logs "%s:%d: Current thread is not main thread" off the main thread; true on it.
    static bool checkMainThread(const char* function, int line);

    std::atomic<bool> publishing_{false};

  private:
    std::string serviceType_;
    std::atomic<uint32_t> sequence_{0};
    std::atomic<bool> enableNetwork_{false};
    std::atomic<bool> readyForFullMetadata_{true};
    mutable std::mutex mutex_;  // peers and endpoint
    std::shared_ptr<const DBPeerList> peers_ = std::make_shared<DBPeerList>();
    std::shared_ptr<DBLocalEndpoint> endpoint_;
    mutable std::mutex mapMutex_;
    std::map<std::string, std::shared_ptr<DBPeer>> addressesToPeers_;  // "A"+bytes / "N"+name
    std::vector<fnd::NotificationCenter::Token> appTokens_;
    PVRejectionLog rejections_;  // refused peers, logged at most once per interval
    std::map<const DBPeer*, std::string> hosts_;  // main thread: the host each peer came from
};
