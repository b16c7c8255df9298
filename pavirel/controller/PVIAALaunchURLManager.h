#pragma once
// PVIAALaunchURLManager — the inter-app audio launch URLs every app on the bus shares: the
// URLs this app learned itself (published as "iaaPeerURLs"), and the tables the other apps
// publish, keyed by peer name. Answers which launch URL a peer has, and tells the objects
// interested in a peer before and after its URL changes.
//
// What a caller may rely on:
// - The first manager made is the shared one for the life of the process.
// - Lookup: this app's own entry wins; else the last table, in the order the tables were
//   first stored (this app's table first, then each peer's in order of appearance), that
//   names the peer. A URL this app withdrew answers nil for the rest of the process.
// - Delegates are held weakly and told in the order they were added; a gone one is skipped.
// - Another peer's published table is re-read whenever its bus peer's metadata changes;
//   metadata that does not hold a property list gives an empty table.
// Main thread.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pavirel/types/PVIAALaunchURLDirectory.h"
#include "pavirel/types/PVIAALaunchURLManagerDelegate.h"
#include "platform/foundation/KeyValueObservation.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

class DBPeer;
class PVPeer;

// What the manager needs of the controller.
class PVIAALaunchURLController {
  public:
    virtual ~PVIAALaunchURLController() = default;
    virtual std::shared_ptr<PVPeer> selfPeer() const = 0;
    virtual std::shared_ptr<PVPeer> controllerPeer() const = 0;
    virtual std::vector<std::shared_ptr<PVPeer>> registryPeers() const = 0;
    virtual void updateRegistrationMetadata() = 0;
};

class PVIAALaunchURLManager : public PVIAALaunchURLDirectory,
                              public std::enable_shared_from_this<PVIAALaunchURLManager> {
  public:
    static constexpr const char* kMetadataKey = "iaaPeerURLs";

    // The first manager made becomes the process's directory (PVIAALaunchURLDirectory).
    static std::shared_ptr<PVIAALaunchURLManager> make(std::weak_ptr<PVIAALaunchURLController> controller);
    static std::shared_ptr<PVIAALaunchURLManager> defaultManager();
    ~PVIAALaunchURLManager() override;

    const fnd::Dictionary& ownIAALaunchURLDict() const { return own_; }
    std::optional<std::string> iaaLaunchURLForPeer(const std::shared_ptr<PVPeer>& peer) const override;
    void setIAALaunchURL(const std::optional<std::string>& url, const std::shared_ptr<PVPeer>& peer) override;
    // The same for the controller peer; nothing without one.
    void setHostIAALaunchURL(const std::optional<std::string>& url);

    void addDelegate(const std::shared_ptr<PVIAALaunchURLManagerDelegate>& delegate,
                     const std::shared_ptr<PVPeer>& peer) override;
    void removeDelegate(const PVIAALaunchURLManagerDelegate* delegate, const std::shared_ptr<PVPeer>& peer) {
        removeDelegate(delegate, peer.get());
    }
    // The same by address, for a peer that is being destroyed.
    void removeDelegate(const PVIAALaunchURLManagerDelegate* delegate, const PVPeer* peer) override;

    void observe();
    void unobserve();

    // Following one peer (the peer notifications call these).
    void peerDidAppear(const std::shared_ptr<PVPeer>& peer);
    void peerDidDisappear(const std::shared_ptr<PVPeer>& peer);
    void metaDataOfPeerDidChange(const DBPeer& busPeer);

    // For tests: the table stored for a peer name, if any.
    const fnd::Value* tableForName(const std::string& name) const { return dicts_.find(name); }
    bool knowsPeer(const std::shared_ptr<PVPeer>& peer) const;

  private:
    explicit PVIAALaunchURLManager(std::weak_ptr<PVIAALaunchURLController> c) : controller_(std::move(c)) {}
    using DelegateList = std::vector<std::weak_ptr<PVIAALaunchURLManagerDelegate>>;
    DelegateList delegatesForPeer(const std::shared_ptr<PVPeer>& peer) const;
    void tell(const std::shared_ptr<PVPeer>& peer, bool did);
    std::string selfName() const;

    std::weak_ptr<PVIAALaunchURLController> controller_;
    bool isPavirelItself_ = false;
    fnd::Dictionary dicts_;  // peer name -> table (own table under the self peer's name)
    fnd::Dictionary own_;    // peer name -> URL string
    struct Known {
        std::weak_ptr<PVPeer> peer;
        PVPeer* identity = nullptr;
        std::string name;
        fnd::ObservationToken metadataToken;
        std::shared_ptr<DBPeer> busPeer;
    };
    std::vector<Known> known_;
    std::vector<std::pair<const PVPeer*, DelegateList>> delegates_;
    std::set<std::string> invalidated_;
    std::vector<fnd::NotificationCenter::Token> tokens_;
};
