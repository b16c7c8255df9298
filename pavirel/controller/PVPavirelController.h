#pragma once
// PVPavirelController — the app's one object on the Pavirel bus. The app makes it once on
// the main thread, adds its ports and triggers, and reads `connected` and
// `pavirelAppRunning`. The controller owns the endpoint, discovery registry, self peer, peer
// registry, request/response manager, termination and launch-URL managers, and joins the
// bus by the start rules.
//
// The work is done by one feature object each, owned here; this class keeps the
// long-established method names as entry points:
//   PVNetworkStart      endpoint name, the deferred start, later starts and the app's hook
//   PVPortLists         the port lists, virtual ports and the trigger lists
//   PVConnectionState   the connection predicates, reporting changes, port observations
//   PVPeerTracking      peers coming and going, the controller peer and its metadata
//   PVPeerActivation    bringing another app (or port) to the front
//   PVControllerMIDI    the MIDI ports' hooks, the MIDI endpoint manager and local-on
//
// What a caller may rely on:
// - make() answers null, with its log line, for system version 7 or lower, no launch URL
//   in the Info.plist, or no endpoint; it stops the process (fatal assertion) on a missing
//   "CFBundleName" or "CFBundleExecutable" or off the main thread.
// - Key-value observable: "connected", "pavirelConnected", "interAppAudioConnected",
//   "pavirelAppRunning", "controllerPeer", "peers", the list keys ("audioSenderPorts", ...,
//   "triggers", "remoteTriggers").
// - Notifications (default centre, object: this controller): see
//   PVControllerNotifications.h.
// Main thread, except the receive-delegate entry point.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/controller/PVControllerServices.h"
#include "pavirel/controller/PVIAALaunchURLManager.h"
#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/ports/PVPort.h"
#include "pavirel/ports/PVSenderPortServices.h"
#include "pavirel/triggers/PVTrigger.h"
#include "pavirel/util/PVRequestListener.h"
#include "pavirel/util/PVRequestPeer.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Geometry.h"

class DBRegistry;
class PVPeer;
class PVPeerTrigger;
class PVPort;
class PVRegistry;
class PVRequestResponseManager;
class PVSelfPeer;
class PVTerminationManager;
class PVTrigger;
class PVNetworkStart;
class PVPortLists;
class PVConnectionState;
class PVPeerTracking;
class PVPeerActivation;
class PVMessageDispatch;
class PVPeerInformation;
class PVConnectionPanel;
class PVControllerMIDI;
class PVMIDIEndpointManager;

// Hands every received datagram on; the message dispatcher plugs in here.
class PVControllerDispatch {
  public:
    virtual ~PVControllerDispatch() = default;
    // Any thread (the receive path's).
    virtual void handleMessage(const uint8_t* bytes, uint64_t length,
                               const std::shared_ptr<PVPeer>& peer) = 0;
};

class PVPavirelController : public fnd::Object,
                            public DBLocalEndpointReceiveDelegate,
                            public PVRequestListenerDelegate,
                            public PVSenderPortController,
                            public PVIAALaunchURLController {
  public:
    static constexpr const char* kSDKVersion = "3.0.12";

    // Where the controller takes what the platform and the other bus layers give it.
    struct Environment {
        std::optional<fnd::Dictionary> infoDictionary;  // default: the main bundle's
        std::optional<std::string> systemVersion;       // default: the device's
        std::function<std::shared_ptr<DBLocalEndpoint>(const std::string& name)> makeEndpoint;
        std::function<std::shared_ptr<DBRegistry>(const std::shared_ptr<DBLocalEndpoint>&)> makeRegistry;
        std::shared_ptr<PVControllerResources> resources;  // default: PVControllerPeerResources
        std::shared_ptr<PVControllerGraph> graph;  // default: PVGraphApplier
        std::shared_ptr<PVControllerMetadata> metadata;  // default: PVRegistrationMetadata
        std::shared_ptr<PVControllerDispatch> dispatch;  // default: PVMessageDispatch
        std::shared_ptr<PVControllerMessageDictionaries> messageDictionaries;  // default: PVPeerInformation
    };

    static std::shared_ptr<PVPavirelController> make(Environment environment = {});
    ~PVPavirelController() override;

    static void resetAllPeeredConnections();
    static unsigned majorSDKVersion();
    // The endpoint name for an executable name: any hub name becomes "Pavirel".
    static std::string endpointNameForExecutable(const std::string& executable);

    // --- Network start.
    void startNetworkCommunications();
    void conditionallyStartNetworkCommunications();
    void applicationDidFinishLaunching(const fnd::Notification& notification);
    bool enableNetwork() const;
    void setEnableNetwork(bool on);
    using PrepareBlock = std::function<void(std::function<void()> completion)>;
    const PrepareBlock& prepareForNetworkCommunicationsBlock() const { return prepareBlock_; }
    void setPrepareForNetworkCommunicationsBlock(PrepareBlock block) { prepareBlock_ = std::move(block); }
    void invalidate();

    // --- Ports. Each list takes a port of its own class and type, once, with a name no
    // other own port has; anything else ends the process with the sentence that says so.
    using PortComparator =
        std::function<bool(const std::shared_ptr<PVPort>&, const std::shared_ptr<PVPort>&)>;
    void addAudioSenderPort(const std::shared_ptr<PVPort>& port);
    void addAudioReceiverPort(const std::shared_ptr<PVPort>& port);
    void addAudioFilterPort(const std::shared_ptr<PVPort>& port);
    void addMIDISenderPort(const std::shared_ptr<PVPort>& port);
    void addMIDIFilterPort(const std::shared_ptr<PVPort>& port);
    void addMIDIReceiverPort(const std::shared_ptr<PVPort>& port);
    void addSenderPort(const std::shared_ptr<PVPort>& port) { addAudioSenderPort(port); }
    void addReceiverPort(const std::shared_ptr<PVPort>& port) { addAudioReceiverPort(port); }
    void addFilterPort(const std::shared_ptr<PVPort>& port) { addAudioFilterPort(port); }
    void removePort(const std::shared_ptr<PVPort>& port);  // from whichever list holds it
    void removePort(const std::shared_ptr<PVPort>& port, int32_t list);
    // Per list: remove (nothing when the list does not hold the port), sort, look up by name.
    void removeAudioSenderPort(const std::shared_ptr<PVPort>& p) { removePort(p, PVPortTypeAudioSender); }
    void sortAudioSenderPortsUsingComparitor(const PortComparator& less) {
        sortPortsUsingComparator(PVPortTypeAudioSender, less);
    }
    std::shared_ptr<PVPort> audioSenderPortNamed(const std::string& n) const {
        return portNamed(PVPortTypeAudioSender, n);
    }
    void removeAudioReceiverPort(const std::shared_ptr<PVPort>& p) { removePort(p, PVPortTypeAudioReceiver); }
    void sortAudioReceiverPortsUsingComparitor(const PortComparator& less) {
        sortPortsUsingComparator(PVPortTypeAudioReceiver, less);
    }
    std::shared_ptr<PVPort> audioReceiverPortNamed(const std::string& n) const {
        return portNamed(PVPortTypeAudioReceiver, n);
    }
    void removeAudioFilterPort(const std::shared_ptr<PVPort>& p) { removePort(p, PVPortTypeAudioFilter); }
    void sortAudioFilterPortsUsingComparitor(const PortComparator& less) {
        sortPortsUsingComparator(PVPortTypeAudioFilter, less);
    }
    std::shared_ptr<PVPort> audioFilterPortNamed(const std::string& n) const {
        return portNamed(PVPortTypeAudioFilter, n);
    }
    void removeMIDISenderPort(const std::shared_ptr<PVPort>& p) { removePort(p, PVPortTypeMIDISender); }
    void sortMIDISenderPortsUsingComparitor(const PortComparator& less) {
        sortPortsUsingComparator(PVPortTypeMIDISender, less);
    }
    std::shared_ptr<PVPort> MIDISenderPortNamed(const std::string& n) const {
        return portNamed(PVPortTypeMIDISender, n);
    }
    void removeMIDIFilterPort(const std::shared_ptr<PVPort>& p) { removePort(p, PVPortTypeMIDIFilter); }
    void sortMIDIFilterPortsUsingComparitor(const PortComparator& less) {
        sortPortsUsingComparator(PVPortTypeMIDIFilter, less);
    }
    std::shared_ptr<PVPort> MIDIFilterPortNamed(const std::string& n) const {
        return portNamed(PVPortTypeMIDIFilter, n);
    }
    void removeMIDIReceiverPort(const std::shared_ptr<PVPort>& p) { removePort(p, PVPortTypeMIDIReceiver); }
    void sortMIDIReceiverPortsUsingComparitor(const PortComparator& less) {
        sortPortsUsingComparator(PVPortTypeMIDIReceiver, less);
    }
    std::shared_ptr<PVPort> MIDIReceiverPortNamed(const std::string& n) const {
        return portNamed(PVPortTypeMIDIReceiver, n);
    }
    void removeSenderPort(const std::shared_ptr<PVPort>& p) { removeAudioSenderPort(p); }
    void removeReceiverPort(const std::shared_ptr<PVPort>& p) { removeAudioReceiverPort(p); }
    void removeFilterPort(const std::shared_ptr<PVPort>& p) { removeAudioFilterPort(p); }
    std::shared_ptr<PVPort> senderPortNamed(const std::string& n) const { return audioSenderPortNamed(n); }
    std::shared_ptr<PVPort> receiverPortNamed(const std::string& n) const {
        return audioReceiverPortNamed(n);
    }
    std::shared_ptr<PVPort> filterPortNamed(const std::string& n) const { return audioFilterPortNamed(n); }
    std::vector<std::shared_ptr<PVPort>> senderPorts() const { return audioSenderPorts(); }
    std::vector<std::shared_ptr<PVPort>> receiverPorts() const { return audioReceiverPorts(); }
    std::vector<std::shared_ptr<PVPort>> filterPorts() const { return audioFilterPorts(); }
    void sortPortsUsingComparator(int32_t type, const PortComparator& less);
    std::shared_ptr<PVPort> portNamed(int32_t type, const std::string& name) const;
    // The public lists: audio lists without intermediate ports; MIDI lists whole.
    std::vector<std::shared_ptr<PVPort>> audioSenderPorts() const;
    std::vector<std::shared_ptr<PVPort>> audioReceiverPorts() const;
    std::vector<std::shared_ptr<PVPort>> audioFilterPorts() const;
    std::vector<std::shared_ptr<PVPort>> MIDISenderPorts() const;
    std::vector<std::shared_ptr<PVPort>> MIDIFilterPorts() const;
    std::vector<std::shared_ptr<PVPort>> MIDIReceiverPorts() const;
    std::vector<std::shared_ptr<PVPort>> allPorts() const;
    std::vector<std::shared_ptr<PVPort>> MIDIPorts() const;
    std::shared_ptr<PVPort> portWithName(const std::string& name) const;
    std::shared_ptr<PVPort> portWithUniqueID(uint32_t id) const;
    void addVirtualPort(const std::shared_ptr<PVPort>& port);
    void removeVirtualPort(const std::shared_ptr<PVPort>& port);
    const std::vector<std::shared_ptr<PVPort>>& virtualPorts() const;
    void enableLocalOnForAllMIDISenderPorts();

    // --- Triggers.
    void addTrigger(const std::shared_ptr<PVTrigger>& t) { addTrigger(t, false); }
    void addRemoteTrigger(const std::shared_ptr<PVTrigger>& t) { addTrigger(t, true); }
    void addLocalOnlyTrigger(const std::shared_ptr<PVTrigger>& t);
    void addTrigger(const std::shared_ptr<PVTrigger>& trigger, bool isRemote);
    void removeTrigger(const std::shared_ptr<PVTrigger>& trigger);
    void addRemoteTriggerMatrix(const std::vector<std::shared_ptr<PVTrigger>>& triggers, unsigned rows,
                                unsigned cols, bool transposable = false);
    void addPavirelTrigger(const std::shared_ptr<PVTrigger>& trigger, const std::shared_ptr<PVPeer>& peer);
    std::vector<std::shared_ptr<PVPeerTrigger>> pavirelTriggersForPeer(
        const std::shared_ptr<PVPeer>& peer) const;
    const std::vector<std::shared_ptr<PVTrigger>>& triggers() const;
    const std::vector<std::shared_ptr<PVTrigger>>& remoteTriggers() const;
    std::shared_ptr<PVTrigger> playPauseTrigger() const;
    std::shared_ptr<PVTrigger> filterBypassTrigger() const;
    void setFilterBypassTrigger(const std::shared_ptr<PVTrigger>& trigger);

    // --- Connection state.
    bool connected() const;
    bool pavirelConnected() const;
    bool interAppAudioConnected() const;
    bool pavirelMIDIPortConnected() const;
    // Connected to a hub of generation 2 (SDK below 2.99) or of generation 3 and later.
    bool pavirel2Connected() const;
    bool pavirel3AndHigherConnected() const;
    bool controllerPeerIsPavirel2() const;
    bool controllerPeerIsPavirel3AndHigher() const;
    bool pavirelAppRunning() const { return pavirelAppRunning_; }
    void setPavirelAppRunning(bool running);
    bool memberOfActivePavirelSession() const { return memberOfActivePavirelSession_; }
    void setMemberOfActivePavirelSession(bool member) { memberOfActivePavirelSession_ = member; }
    void respondToPortConnectionChange();
    bool allowsConnectionsToSelf() const { return allowsConnectionsToSelf_; }
    void setAllowsConnectionsToSelf(bool allow);
    bool appIsMultitrackAudioHost() const { return appIsMultitrackAudioHost_; }
    void setAppIsMultitrackAudioHost(bool host);
    bool isRemoteControl() const { return false; }
    bool isPavirel() const override { return false; }
    bool isPavirelRemote() const { return false; }

    // --- Peers.
    std::shared_ptr<PVPeer> selfPeer() const override;
    // The request/response manager's view of this controller (the sender of its dictionaries).
    std::shared_ptr<PVRequestResponseController> requestSide() const { return requestSide_; }
    std::shared_ptr<PVSelfPeer> ownPeer() const { return selfPeer_; }
    // Any thread (the message dispatcher reads it on the listener thread).
    std::shared_ptr<PVPeer> controllerPeer() const override {
        std::lock_guard guard(controllerPeerMutex_);
        return controllerPeer_;
    }
    void setControllerPeer(const std::shared_ptr<PVPeer>& peer);
    const std::shared_ptr<PVRegistry>& peerRegistry() const { return peerRegistry_; }
    std::vector<std::shared_ptr<PVPeer>> registryPeers() const override;
    // The peer registry's members; key-value observable "peers" (PVPeerTracking.h says when).
    std::vector<std::shared_ptr<PVPeer>> peers() const { return registryPeers(); }
    void addPeer(const std::shared_ptr<PVPeer>& peer);
    void reportPeerAttributesChanged(const std::shared_ptr<PVPeer>& peer);
    // Names of apps whose logs this app asks for; published with the metadata.
    const std::optional<fnd::Array>& appsToBeLogged() const { return appsToBeLogged_; }
    void setAppsToBeLogged(std::optional<fnd::Array> apps) {
        appsToBeLogged_ = std::move(apps);
        updateRegistrationMetadata();
    }
    bool hideConnectionPanel() const { return hideConnectionPanel_; }
    void setHideConnectionPanel(bool hide) {
        setObservable("hideConnectionPanel", hideConnectionPanel_, hide);
    }
    bool launchPeersOverPavirel() const { return launchPeersOverPavirel_; }
    void setLaunchPeersOverPavirel(bool v);
    bool developerMode() const { return developerMode_; }
    // As the hub's metadata asks: kept in the user defaults ("Developer Mode"), and the
    // SDK's log level follows it.
    void setDeveloperMode(bool on);
    void developerModeDidChange();
    // Brings the link setting in line with the controller peer once it allows it.
    void updateBeatState();
    // The peers whose appearance is announced but whose icon is still loading.
    bool peerIsInitializing(const std::shared_ptr<PVPeer>& peer) const;

    // --- Activation.
    using ActivationCompletion = std::function<void(const std::optional<fnd::Error>&)>;
    void activatePeer(const std::shared_ptr<PVPeer>& peer);
    void activatePeer(const std::shared_ptr<PVPeer>& peer, double delay, ActivationCompletion completion);
    void activatePeer(const std::shared_ptr<PVPeer>& peer, double delay, ActivationCompletion completion,
                      bool launchPavirelFirst);
    void activatePort(const std::shared_ptr<PVPort>& port);
    // Opens a URL a peer gave us: only schemes ending in ".pavirel" pass; others are logged
    // and dropped. YES when handed to the platform.
    static bool openPeerLaunchURL(const std::string& url);

    // --- App life.
    bool inForeground() const { return inForeground_; }
    void setInForeground(bool foreground);
    // The application is ending: every known app is told ("PVPeerWillTerminate").
    void applicationWillTerminate(const fnd::Notification& notification);
    // A timer on the current run loop that runs `block`; it keeps the controller alive until
    // it is invalidated (a one-shot timer invalidates itself once it has fired).
    std::shared_ptr<dispatch::Timer> scheduledTimer(double interval, bool repeats,
                                                    std::function<void()> block);

    // --- Connection panel (made at start-up; hidden and invalidated by invalidate()).
    const std::shared_ptr<PVConnectionPanel>& connectionPanel() const { return connectionPanel_; }
    void createConnectionPanel();
    int32_t connectionPanelPosition() const;
    void setConnectionPanelPosition(int32_t position);
    bool connectionPanelVisible() const;
    void setConnectionPanelVisible(bool visible);
    ui::Rect connectionPanelFrame() const;

    // --- Services.
    const std::shared_ptr<DBLocalEndpoint>& localEndpoint() const { return endpoint_; }
    const std::shared_ptr<DBRegistry>& registry() const { return registry_; }
    const std::optional<std::string>& launchURL() const { return launchURL_; }
    const std::shared_ptr<PVRequestResponseManager>& requestResponseManager() const { return requests_; }
    const std::shared_ptr<PVTerminationManager>& terminationManager() const { return termination_; }
    const std::shared_ptr<PVIAALaunchURLManager>& iaaLaunchURLManager() const { return launchURLs_; }
    PVControllerResources& resources() const { return *environment_.resources; }
    PVControllerGraph& graph() const { return *environment_.graph; }
    PVControllerMessageDictionaries& messageDictionaries() const { return *environment_.messageDictionaries; }
    // The message dispatcher in use (null when the environment brought its own).
    PVMessageDispatch* messageDispatch() const { return messageDispatch_; }
    // The taker of message dictionaries in use (null when the environment brought its own).
    PVPeerInformation* peerInformation() const { return peerInformation_; }
    void updateRegistrationMetadata() override;
    // Cancels a pending republication and runs one 0.01 s later.
    void scheduleRegistrationMetadataUpdate();
    const fnd::Dictionary& infoDictionary() const { return *environment_.infoDictionary; }
    const std::string& systemVersion() const { return *environment_.systemVersion; }

    // PVSenderPortController
    void setHostIAALaunchURL(const std::optional<std::string>& url) override;
    // DBLocalEndpointReceiveDelegate
    void endpoint(DBLocalEndpoint& endpoint, const uint8_t* bytes, uint64_t length,
                  const std::shared_ptr<DBPeer>& peer) override;
    // PVRequestListenerDelegate ("PVPeerWillTerminate": while connected to a hub of
    // generation 3 or later, the app with data["numericUniqueID"] is gone at once)
    std::optional<fnd::Value> didReceiveRequest(const std::string& name,
                                                const std::optional<std::string>& subName,
                                                const fnd::Value& data) override;

    fnd::Value valueForKey(const std::string& key) const override;
    // "connectionPanel" (the panel, once made); "connectionPanelVisible" and
    // "connectionPanelFrame" change with the panel's "visible" and "frame".
    std::shared_ptr<fnd::Object> objectForKey(const std::string& key) const override;
    std::vector<std::string> keyPathsForValuesAffecting(const std::string& key) const override;

    // Feature objects (for the controller's other parts and tests).
    PVNetworkStart& networkStart() const { return *networkStart_; }
    PVPortLists& portLists() const { return *portLists_; }
    PVConnectionState& connectionState() const { return *connectionState_; }
    PVPeerTracking& peerTracking() const { return *peerTracking_; }
    PVPeerActivation& peerActivation() const { return *peerActivation_; }
    PVControllerMIDI& MIDI() const { return *midi_; }
    // The MIDI endpoint manager, once the app holds a MIDI port; null before.
    std::shared_ptr<PVMIDIEndpointManager> MIDIEndpointManager() const;

  private:
    PVPavirelController();
    std::shared_ptr<PVPavirelController> self() {
        return std::static_pointer_cast<PVPavirelController>(shared_from_this());
    }
    bool initialise(Environment environment);
    void observeNotifications();
    void userDefaultsDidChange();

    Environment environment_;
    std::unique_ptr<PVNetworkStart> networkStart_;
    std::unique_ptr<PVPortLists> portLists_;
    std::unique_ptr<PVConnectionState> connectionState_;
    std::unique_ptr<PVPeerTracking> peerTracking_;
    std::unique_ptr<PVPeerActivation> peerActivation_;
    std::shared_ptr<PVControllerMIDI> midi_;  // shared: the manager and the MIDI ports hold it weakly

    std::shared_ptr<DBLocalEndpoint> endpoint_;
    std::shared_ptr<DBRegistry> registry_;
    std::shared_ptr<PVSelfPeer> selfPeer_;
    std::shared_ptr<PVRegistry> peerRegistry_;
    mutable std::mutex controllerPeerMutex_;  // writes on the main thread, reads anywhere
    std::shared_ptr<PVPeer> controllerPeer_;
    PVMessageDispatch* messageDispatch_ = nullptr;
    PVPeerInformation* peerInformation_ = nullptr;
    std::shared_ptr<PVRequestResponseController> requestSide_;
    std::shared_ptr<PVRequestResponseManager> requests_;
    std::shared_ptr<PVTerminationManager> termination_;
    std::shared_ptr<PVIAALaunchURLManager> launchURLs_;
    std::shared_ptr<PVConnectionPanel> connectionPanel_;
    std::optional<std::string> launchURL_;
    PrepareBlock prepareBlock_;
    std::vector<fnd::NotificationCenter::Token> notificationTokens_;
    fnd::ObservationToken readyToken_;
    dispatch::Cancellable metadataUpdate_;

    bool invalidated_ = false;
    bool configuredBeat_ = false;
    fnd::Value beatEnabledDefault_, startStopDefault_;
    bool inForeground_ = true;
    bool developerMode_ = false;
    bool allowsConnectionsToSelf_ = false;
    bool appIsMultitrackAudioHost_ = false;
    bool memberOfActivePavirelSession_ = false;
    bool pavirelAppRunning_ = false;
    bool hideConnectionPanel_ = false;
    std::optional<fnd::Array> appsToBeLogged_;
    bool launchPeersOverPavirel_ = true;
};
