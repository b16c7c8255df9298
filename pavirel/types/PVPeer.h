#pragma once
// PVPeer — the SDK's model of one app on the bus: names, launch URL, SDK version, six port
// lists and triggers, and the flags the controller keeps for it. A peer normally wraps a bus
// peer (DBPeer) and derives everything from the metadata that app publishes; when the
// metadata changes, the lists are rebuilt in place, keeping the port and trigger objects the
// rest of the SDK holds. A stand-in has no bus peer and keeps its identity in its own fields.
//
// What a caller may rely on:
// - numericUniqueID is fnd::stableHash32(name), the same number in every app.
// - The six lists and "triggers" are announced by hand around every metadata update;
//   "allPorts" follows the lists; "present" and "inForeground" follow "peer.present".
// - A port updated live (its lastStateUpdate) within the last 10 s of media time
//   (dispatch::Clock) keeps its state through a metadata update; so does a trigger.
// - Metadata never raises: a record that would put one port object in two lists (or twice
//   in one) is skipped with a log line.
// - Main thread, except PVPeerSendMessage, which any thread may call.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/ports/PVPort.h"
#include "pavirel/ports/PVPortPeer.h"
#include "pavirel/types/PVIAALaunchURLManagerDelegate.h"
#include "pavirel/types/PVPeerImageResources.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "pavirel/util/PVRequestPeer.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/KeyValueObservation.h"
#include "platform/foundation/NotificationCenter.h"

class DBPeer;

using PVPeerStateFlags = uint32_t;
enum : PVPeerStateFlags {
    PVPeerStateBusPeerPresent = 0x2,
    PVPeerStateLaunched = 0x100,
    PVPeerStateNeedsNoStateUpdate = 0x400,
    PVPeerStateLaunching = 0x800,
};

inline constexpr int32_t kPVPortLaunchStateRemoved = 12;
inline constexpr int32_t kPVPeerStandinType = 5;
inline constexpr const char* kPVPeerDidTerminateNotification = "PVPeerDidTerminateNotification";
inline constexpr const char* kPVInternalInconsistencyException = "Pavirel - Internal Inconsistency Exception";

class PVPeer : public PVPortPeer, public PVRequestPeer, public PVIAALaunchURLManagerDelegate {
  public:
    using ErrorBlock = std::function<void(const std::optional<fnd::Error>&)>;
    static constexpr double kLiveUpdateProtection = 10.0;
    static constexpr int kMultiInstanceCopies = 15;
    static constexpr double kPendingCloseCheckDelay = 15.0;
    static constexpr uint32_t kAppIconResourceID = 1;  // an app's icon among its resources

    static std::shared_ptr<PVPeer> peerWithDBPeer(const std::shared_ptr<DBPeer>& peer);
    static std::shared_ptr<PVPeer> localStandInPeerWithName(const std::string& name,
                                                            const std::optional<std::string>& launchURL,
                                                            const std::optional<std::string>& displayName,
                                                            const std::string& sdkVersion);
    PVPeer();
    ~PVPeer() override;

    // --- Bus peer and metadata.
    std::shared_ptr<DBPeer> busPeer() const;
    void setPeer(const std::shared_ptr<DBPeer>& peer);
    void updateValuesFromMetadata(const fnd::Dictionary& metadata);

    // --- Identity.
    std::string name() const override;
    void setName(const std::string& name) { name_ = name; }
    std::string uniqueID() const;
    void setUniqueID(const std::string& id) { uniqueID_ = id; }
    std::string deviceName() const { return uniqueIDOrDevice(true); }
    int32_t type() const;
    uint32_t numericUniqueID() const;

    // --- Derived values.
    std::string displayName() const;
    void setDisplayName(const std::string& n) { displayName_ = n; }
    std::optional<std::string> nonIAALaunchURL() const;
    // While connected: the inter-app launch URL the launch-URL manager holds for this peer,
    // when it holds one; otherwise nonIAALaunchURL(). Changes of the manager's URL are
    // announced under "launchURL" and "iaaLaunchURL".
    std::optional<std::string> launchURL() const;
    // The launch-URL manager's URL for this peer (none without a manager or a URL).
    std::optional<std::string> iaaLaunchURL() const;
    void setLaunchURL(const std::optional<std::string>& url) { launchURL_ = url; }
    std::string pavirelSDKVersion() const;
    bool hasPavirel2SDK() const;
    int64_t capabilities() const;
    int32_t pavirelProtocolVersion() const;
    uint32_t appIconResourceID() const;
    void setAppIconResourceID(uint32_t id) { setObservable("appIconResourceID", appIconResourceID_, id); }
    bool allowsConnectionsToSelf() const;
    bool beatEnabled() const;
    bool present() const;
    void setPresent(bool v);
    bool inForeground() const { return present() && inForeground_; }
    void setInForeground(bool v);
    PVPeerStateFlags state() const { return state_; }
    void setState(PVPeerStateFlags s) { setObservable("state", state_, s); }
    void setNeedsStateUpdate(bool needs);
    bool connected() const { return connected_; }
    // A connected peer is in the hub's graph: its bus peer's answer budget does not limit it
    // (DBAnswerBudget.h), also when the bus peer is replaced.
    void setConnected(bool v);
    uint64_t numberOfFailedLaunches() const { return failedLaunches_; }
    void setNumberOfFailedLaunches(uint64_t n) { failedLaunches_ = n; }
    bool isConnectedViaInterAppAudio() const { return viaIAA_; }
    bool showInConnectionPanel() const { return showInConnectionPanel_; }
    void setShowInConnectionPanel(bool v) {
        setObservable("showInConnectionPanel", showInConnectionPanel_, v);
    }
    bool isVirtualPeer() const override { return false; }
    bool isAUXPeer() const { return false; }
    bool preventTermination() const { return false; }
    fnd::Dictionary& userInfo() { return userInfo_; }
    std::shared_ptr<PVPeer> peerHostingVirtualPeer() const { return hosting_.lock(); }
    void setPeerHostingVirtualPeer(const std::shared_ptr<PVPeer>& p) { hosting_ = p; }

    // --- Images: the resource manager that loads this peer's images; every trigger of the
    // peer shows its images through it, and the peer's ports their icons (imageResource).
    const std::shared_ptr<PVPeerImageResources>& resourceManager() const { return resourceManager_; }
    void setResourceManager(std::shared_ptr<PVPeerImageResources> manager);
    PVPortImage imageResource(uint32_t resourceID) const override;
    // The app's icon (encoded image bytes): the one set; else what the load block makes,
    // kept from then on and the block dropped; else the app icon the resource manager holds
    // for this peer (resource 1, an auxiliary peer's own ID). "icon" is announced when it is
    // set and when the controller loaded the peer's icon (iconLoaded). Main thread.
    using IconLoadBlock = std::function<PVPortImage()>;
    PVPortImage icon() const;
    void setIcon(PVPortImage icon);
    void setIconLoadBlock(IconLoadBlock block) { iconLoadBlock_ = std::move(block); }
    const IconLoadBlock& iconLoadBlock() const { return iconLoadBlock_; }
    void iconLoaded();

    // --- Launch-URL manager (registered with it while on the main thread).
    void iaaLaunchURLForPeerWillChange(const std::shared_ptr<PVPeer>& peer) override;
    void iaaLaunchURLForPeerDidChange(const std::shared_ptr<PVPeer>& peer) override;

    // --- Ports.
    std::vector<std::shared_ptr<PVPort>> portsOfType(int32_t type) const override;
    void setPorts(const std::vector<std::shared_ptr<PVPort>>& ports, PVPortType type);
    const std::vector<std::shared_ptr<PVPort>>& audioSenderPorts() const {
        return lists_[PVPortTypeAudioSender];
    }
    const std::vector<std::shared_ptr<PVPort>>& audioFilterPorts() const {
        return lists_[PVPortTypeAudioFilter];
    }
    const std::vector<std::shared_ptr<PVPort>>& audioReceiverPorts() const {
        return lists_[PVPortTypeAudioReceiver];
    }
    const std::vector<std::shared_ptr<PVPort>>& MIDISenderPorts() const {
        return lists_[PVPortTypeMIDISender];
    }
    const std::vector<std::shared_ptr<PVPort>>& MIDIFilterPorts() const {
        return lists_[PVPortTypeMIDIFilter];
    }
    const std::vector<std::shared_ptr<PVPort>>& MIDIReceiverPorts() const {
        return lists_[PVPortTypeMIDIReceiver];
    }
    std::vector<std::shared_ptr<PVPort>> allPorts() const;
    std::vector<std::shared_ptr<PVPort>> audioPorts() const;
    std::vector<std::shared_ptr<PVPort>> MIDIPorts() const;
    std::vector<std::shared_ptr<PVPort>> connectedPorts() const;
    std::vector<std::shared_ptr<PVPort>> audioUnitMIDIReceiverPorts() const;
    std::shared_ptr<PVPort> portWithNumericIdentifier(uint32_t id) const;
    void addPort(const std::shared_ptr<PVPort>& port);
    void copyLaunchStateToPort(PVPort& port) const;
    static const char* listKeyForType(PVPortType type);

    // --- Triggers.
    const std::vector<std::shared_ptr<PVPeerTrigger>>& triggers() const { return triggers_; }
    void setTriggers(std::vector<std::shared_ptr<PVPeerTrigger>> t) { triggers_ = std::move(t); }
    std::vector<std::shared_ptr<PVPeerTrigger>> remoteTriggers() const;
    std::shared_ptr<PVPeerTrigger> bypassTrigger() const { return bypassTrigger_; }
    // The triggers other apps offer to be shown on this peer (the controller sets them).
    const std::vector<std::shared_ptr<PVPeerTrigger>>& triggersAddedByPavirel() const { return addedByPavirel_; }
    void setTriggersAddedByPavirel(std::vector<std::shared_ptr<PVPeerTrigger>> t) { addedByPavirel_ = std::move(t); }
    void setBypassTrigger(const std::shared_ptr<PVPeerTrigger>& trigger);

    // --- Messaging.
    bool sendMessageDictionary(const fnd::Dictionary& dictionary,
                               const std::shared_ptr<PVRequestPeer>& sender, bool isPublic) override;
    bool postNotificationName(const std::string& name, const fnd::Value& object);
    static void sendPingReplyToPeer(DBPeer& peer, uint64_t timestamp);
    void cancelPing() { pingCancelled_ = true; }
    bool pingCancelled() const { return pingCancelled_; }

    // --- Exit requests (requests go through the default request/response manager).
    void requestExitWithMessage(const std::optional<std::string>& message, ErrorBlock response);
    void announceExitWithMessage(const std::optional<std::string>& message, ErrorBlock response);
    void performExit(ErrorBlock response);
    void sendPeerWillTerminateMessage(const std::shared_ptr<PVPeer>& terminating, ErrorBlock completion);
    bool pendingClose() const { return pendingClose_; }
    void setPendingClose(bool v) { setPendingClose(v, nullptr); }
    void setPendingClose(bool v, std::function<void()> completion);
    void checkPendingClose();

    std::string description() const;
    std::string peerDescription() const override { return description(); }
    // Through the bus endpoint's limiter of refused input (DBLocalEndpoint.h), keyed by the
    // bus peer: one metadata packet can carry hundreds of records.
    void reportRefusedRecord(const std::string& reason, const std::string& line) const override;
    fnd::Value valueForKey(const std::string& key) const override;
    std::shared_ptr<fnd::Object> objectForKey(const std::string& key) const override;
    std::vector<std::string> keyPathsForValuesAffecting(const std::string& key) const override;
    void setValueForKey(const std::string& key, const fnd::Value& value) override;

  protected:
    // A peer whose port lists belong to someone else (the self peer shows the controller's
    // lists): setPorts() and metadata updates leave them alone; the owner stores them.
    virtual bool portListsOwnedElsewhere() const { return false; }
    void storeOwnedPortList(PVPortType type, const std::vector<std::shared_ptr<PVPort>>& ports) {
        if (type < 0 || type >= 6) return;
        willChange(listKeyForType(type));
        lists_[type] = ports;
        didChange(listKeyForType(type));
    }

  private:
    std::shared_ptr<PVPeer> self() { return std::static_pointer_cast<PVPeer>(shared_from_this()); }
    std::shared_ptr<PVPeer> self() const {
        return std::const_pointer_cast<PVPeer>(std::static_pointer_cast<const PVPeer>(shared_from_this()));
    }
    // Joins the launch-URL manager's delegates for this peer (main thread; later if called
    // from another).
    static void followLaunchURLManager(const std::shared_ptr<PVPeer>& peer);
    std::string uniqueIDOrDevice(bool device) const;
    std::optional<std::string> metadataText(const char* key) const;
    void updatePortsOfType(PVPortType type, const fnd::Dictionary& metadata, const std::string& key);
    void loadTriggers(const fnd::Dictionary& metadata, const std::string& key, bool isRemote,
                      std::vector<std::shared_ptr<PVPeerTrigger>>& into);
    void launchStateDidChange(PVPort& port);
    void applyBypass(bool fromTrigger);
    bool portIsInOtherList(const PVPort& port, PVPortType except) const;

    mutable std::mutex peerMutex_;  // guards peer_ for PVPeerSendMessage on other threads
    std::shared_ptr<DBPeer> peer_;
    std::vector<fnd::ObservationToken> peerObservations_;
    std::string name_, uniqueID_, displayName_;
    std::optional<std::string> launchURL_;
    std::string sdkVersion_;
    uint32_t appIconResourceID_ = 0;
    PVPeerStateFlags state_ = 0;
    bool present_ = false;
    bool inForeground_ = false;
    bool beatEnabled_ = false;
    bool connected_ = false;
    uint64_t failedLaunches_ = 0;
    bool viaIAA_ = false;
    bool showInConnectionPanel_ = true;
    bool pendingClose_ = false;
    std::function<void()> pendingCloseCompletion_;
    dispatch::Cancellable pendingCloseCheck_;
    bool pingCancelled_ = false;
    std::vector<std::shared_ptr<PVPeerTrigger>> triggers_;
    std::shared_ptr<PVPeerTrigger> bypassTrigger_;
    std::shared_ptr<PVPeerImageResources> resourceManager_;
    mutable PVPortImage icon_;
    mutable IconLoadBlock iconLoadBlock_;
    std::vector<std::shared_ptr<PVPeerTrigger>> addedByPavirel_;
    fnd::ObservationToken bypassTriggerObservation_;
    std::array<std::vector<std::shared_ptr<PVPort>>, 6> lists_;
    std::array<std::vector<fnd::ObservationToken>, 6> listObservations_;
    fnd::Dictionary userInfo_;
    std::weak_ptr<PVPeer> hosting_;
};

// Sends one bus message to the peer's bus peer when it has one and it is present (its
// status); otherwise nothing is sent and the result is 0. Any thread.
int32_t PVPeerSendMessage(PVPeer* peer, const uint8_t* bytes, size_t length);
