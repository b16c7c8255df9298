/*
 * Builds the app's bus controller from an Environment whose empty slots are filled with default
 * factories and collaborators, then wires the endpoint, the registry, the self peer, the
 * notifications and the helper objects in a fixed order. Most public methods only forward to a
 * helper: port lists, connection state, peer tracking, activation, network start or MIDI. Incoming
 * bus datagrams enter through endpoint() and go to the environment's dispatch. invalidate() takes
 * the wiring apart once, and the destructor expects it to have run. Key-value reads and change
 * notifications expose the observable properties.
 */
#include "pavirel/controller/PVPavirelController.h"

#include "pavirel/controller/PVConnectionPanel.h"
#include "pavirel/controller/PVConnectionPanelControllerLink.h"
#include "pavirel/controller/PVConnectionState.h"
#include "pavirel/controller/PVControllerMIDI.h"
#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVControllerPeerResources.h"
#include "pavirel/controller/PVGraphApplier.h"
#include "pavirel/controller/PVMessageDispatch.h"
#include "pavirel/controller/PVNetworkStart.h"
#include "pavirel/controller/PVPeerActivation.h"
#include "pavirel/controller/PVPeerInformation.h"
#include "pavirel/controller/PVPeerTracking.h"
#include "pavirel/controller/PVPortLists.h"
#include "pavirel/controller/PVRegistrationMetadata.h"
#include "pavirel/controller/PVSelfPeer.h"
#include "pavirel/controller/PVTerminationManager.h"
#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/DBRegistryIP.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/PVDropExceptions.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "pavirel/util/PVUTLogger.h"
#include "pavirel/util/PVUtilities.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"

namespace {
// Passed to PVAssertCondition together with a numeric location so a failed assertion names this
// file.
const char* kControllerFile = "PVPavirelController";

// Names this app's peer as the sender of every request and response.
class ControllerRequestSide : public PVRequestResponseController {
  public:
    explicit ControllerRequestSide(std::weak_ptr<PVPavirelController> c) : c_(std::move(c)) {}
    // Returns null once the controller is gone, because only a weak reference is held.
    std::shared_ptr<PVRequestPeer> selfPeer() const override {
        auto c = c_.lock();
        return c ? c->selfPeer() : nullptr;
    }

  private:
    std::weak_ptr<PVPavirelController> c_;
};

std::optional<std::string> infoString(const fnd::Dictionary& info, const char* key) {
    // Yields nullopt both when the key is missing and when its value is not a string.
    const fnd::Value* v = info.find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->string();
}
}  // namespace

PVPavirelController::PVPavirelController() = default;

PVPavirelController::~PVPavirelController() {
    // Reaching destruction without invalidate() only logs an error; the remaining teardown below
    // still runs.
    if (!invalidated_) fnd::log("Error: PavirelController is not designed to be deallocated yet!");
    // The panel outlives nothing of its owner: whatever the app did, it is torn down here.
    if (connectionPanel_ && !connectionPanel_->isInvalidated()) connectionPanel_->invalidate();
    for (const auto& t : notificationTokens_) fnd::NotificationCenter::defaultCenter().removeObserver(t);
    if (midi_) midi_->invalidate();
}

std::string PVPavirelController::endpointNameForExecutable(const std::string& executable) {
    // Any executable name that PVNameIsPavirelApp accepts gets the endpoint name "Pavirel"; any
    // other keeps its own name.
    return PVNameIsPavirelApp(executable) ? "Pavirel" : executable;
}

void PVPavirelController::resetAllPeeredConnections() {
    // Removes the stored peered identifiers and synchronizes the defaults, so the removal is
    // written out at once.
    fnd::UserDefaults::standard().removeObject("Peered Pavirel Identifiers");
    fnd::UserDefaults::standard().synchronize();
}

unsigned PVPavirelController::majorSDKVersion() {
    // Computed once per process; only the first character of kSDKVersion is read, so a string
    // starting with "3" gives 3.
    static const unsigned major = unsigned(fnd::Value(std::string(kSDKVersion).substr(0, 1)).integerValue());
    return major;
}

std::shared_ptr<PVPavirelController> PVPavirelController::make(Environment environment) {
    // Shared ownership exists before initialise runs, because initialise hands out self()
    // references to its collaborators.
    auto controller = std::shared_ptr<PVPavirelController>(new PVPavirelController);
    if (!controller->initialise(std::move(environment))) {
        // Marking a failed controller as invalidated keeps its destructor from logging the
        // undeallocated error.
        controller->invalidated_ = true;  // never started; nothing to tear down
        return nullptr;
    }
    return controller;
}

bool PVPavirelController::initialise(Environment env) {
    // Each empty environment slot gets its default here, and an injected one is kept, which lets a
    // caller replace any collaborator.
    if (!env.infoDictionary) env.infoDictionary = fnd::Bundle::main().infoDictionary();
    if (!env.systemVersion) env.systemVersion = fnd::Device::current().systemVersion();
    if (!env.makeEndpoint)
        env.makeEndpoint = [](const std::string& name) -> std::shared_ptr<DBLocalEndpoint> {
            auto e = DBLocalEndpointIP::make(name);
            // An endpoint without a socket port is turned into null, so initialise fails below
            // with the setup error.
            return e && e->socketPort() ? e : nullptr;
        };
    if (!env.makeRegistry)
        env.makeRegistry = [](const std::shared_ptr<DBLocalEndpoint>& e) -> std::shared_ptr<DBRegistry> {
            return DBRegistryIP::make("pavirel", e);
        };
    if (!env.resources) env.resources = std::make_shared<PVControllerPeerResources>(self());
    if (!env.graph) env.graph = std::make_shared<PVGraphApplier>(self());
    if (!env.metadata) env.metadata = std::make_shared<PVRegistrationMetadata>(self());
    if (!env.messageDictionaries) {
        auto information = std::make_shared<PVPeerInformation>(self());
        // The raw pointers are set only for default collaborators; with injected ones,
        // peerInformation_ and messageDispatch_ stay null, which is why peerInformation_ is
        // checked before use.
        peerInformation_ = information.get();
        env.messageDictionaries = std::move(information);
    }
    if (!env.dispatch) {
        auto dispatcher = std::make_shared<PVMessageDispatch>(self());
        messageDispatch_ = dispatcher.get();
        env.dispatch = std::move(dispatcher);
    }
    environment_ = std::move(env);
    // The reference points into environment_, which is only valid after the move just above.
    const fnd::Dictionary& info = *environment_.infoDictionary;

    PVAssertCondition(infoString(info, "CFBundleName").has_value(),
                      "Your app's Info.plist must have a CFBundleName value.", kControllerFile, 210);
    PVAssertCondition(dispatch::isMainThread(), "You must initialise Pavirel on the main thread only", kControllerFile,
                      212);
    // The version is read as an integer, so "7.1" gives 7 and fails, while "8.0" passes.
    if (fnd::Value(systemVersion()).integerValue() <= 7) {
        fnd::log("Pavirel is only supported on iOS 8 and up");
        return false;
    }
    launchURL_ = DBLocalEndpoint::findLaunchURL(info);
    if (!launchURL_) {
        fnd::log("No Pavirel URL was found in this app's Info.plist");
        return false;
    }
    // The process's source manager hosts other apps' units as the hub does only when this
    // app is the hub. Told without making one: a manager made later starts from NO, which is
    // what isPavirel() answers here.
    if (auto sources = PVAudioUnitSourceManager::existingSharedManager())
        sources->setIsRunningInPavirel(isPavirel());
    // The helpers get *this before anything below can call into them; the first use of
    // networkStart_ and peerTracking_ comes later in this function.
    networkStart_ = std::make_unique<PVNetworkStart>(*this);
    portLists_ = std::make_unique<PVPortLists>(*this);
    connectionState_ = std::make_unique<PVConnectionState>(*this);
    peerTracking_ = std::make_unique<PVPeerTracking>(*this);
    peerActivation_ = std::make_unique<PVPeerActivation>(*this);
    midi_ = PVControllerMIDI::make(*this);

    requestSide_ = std::make_shared<ControllerRequestSide>(self());
    requests_ = PVRequestResponseManager::make(requestSide_);
    // Requests named "PVPeerWillTerminate" reach didReceiveRequest.
    requests_->addListener(std::static_pointer_cast<PVRequestListenerDelegate>(self()), "PVPeerWillTerminate",
                           std::nullopt);
    // Any state other than Background counts as foreground, an inactive app included.
    inForeground_ = ui::Application::shared().state() != ui::Application::State::Background;
    launchPeersOverPavirel_ = fnd::Value(systemVersion()).doubleValue() >= 9;
    developerMode_ = fnd::UserDefaults::standard().boolForKey("Developer Mode");
    // Applies the stored developer mode's debug level before anything below logs.
    developerModeDidChange();

    const auto executable = infoString(info, "CFBundleExecutable");
    PVAssertCondition(executable.has_value(), "Your app's Info.plist must have a CFBundleExecutable value.",
                      kControllerFile, 320);
    endpoint_ = environment_.makeEndpoint(endpointNameForExecutable(*executable));
    if (!endpoint_) {
        fnd::log("There was a problem setting up Pavirel communication. Pavirel will be disabled.");
        return false;
    }
    // The controller is observed before the first metadata update, so the information helper sees
    // the state that update publishes.
    if (peerInformation_) peerInformation_->observeController();
    updateRegistrationMetadata();
    registry_ = environment_.makeRegistry(endpoint_);
    std::weak_ptr<PVPavirelController> weak = self();
    // When the registry reports it is ready for full metadata, the metadata is rebuilt; the weak
    // reference skips this after the controller is gone.
    readyToken_ =
        registry_->observe("readyForFullMetadata", fnd::ObservingOptions::None, [weak](const auto&) {
            if (auto s = weak.lock()) s->updateRegistrationMetadata();
        });
    endpoint_->setRegistry(registry_);

    selfPeer_ = PVSelfPeer::make(endpoint_->selfPeer(), self());
    // Seeds the self peer with each of the six port lists as they stand now.
    for (PVPortType t = 0; t < 6; ++t) selfPeer_->controllerListDidChange(t, portLists_->list(t));
    // The loopback bus peer's user info points at the PVSelfPeer without owning it.
    if (auto loopback = endpoint_->selfPeer()) loopback->setUserInfo(selfPeer_.get());
    peerRegistry_ = std::make_shared<PVRegistry>(selfPeer_);
    peerTracking_->observePeerLists(selfPeer_);

    // This must follow the creation of registry_ and peerRegistry_: several observers filter on
    // those objects, and a null object would match every sender.
    observeNotifications();
    // Datagrams can be delivered only from here on, when the peer registry and self peer already
    // exist.
    endpoint_->addReceiveDelegate(std::static_pointer_cast<DBLocalEndpointReceiveDelegate>(self()));
    createConnectionPanel();
    // The decision runs on a later main-queue turn, after the app has had a chance to add its
    // ports.
    networkStart_->scheduleDeferredStart();
    midi_->updateMIDIEndpointManager();
    // Termination handling and inter-app launch URLs are set up only when this app is not the
    // remote.
    if (!isPavirelRemote()) {
        // The predicate is evaluated at each use, so it follows later changes of isPavirel and
        // answers false once the controller is gone.
        termination_ = PVTerminationManager::make(requests_, [weak] {
            auto s = weak.lock();
            return s && s->isPavirel();
        });
        launchURLs_ = PVIAALaunchURLManager::make(std::static_pointer_cast<PVIAALaunchURLController>(self()));
    }
    return true;
}

void PVPavirelController::observeNotifications() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    std::weak_ptr<PVPavirelController> weak = self();
    // Each observer captures only the weak reference and the handler; its token is kept for
    // removal in invalidate and the destructor.
    auto on = [&](const char* name, const void* object,
                  std::function<void(PVPavirelController&, const fnd::Notification&)> f) {
        notificationTokens_.push_back(center.addObserver(name, object, [weak, f](const fnd::Notification& n) {
            if (auto s = weak.lock()) f(*s, n);
        }));
    };
    on(ui::kApplicationDidFinishLaunchingNotification, nullptr,
       [](auto& s, const auto& n) { s.applicationDidFinishLaunching(n); });
    on(ui::kApplicationWillTerminateNotification, nullptr,
       [](auto& s, const auto& n) { s.applicationWillTerminate(n); });
    // Becoming active sets the foreground state at once; the session membership is checked on a
    // later main-queue turn and cleared if the hub is not connected.
    on(ui::kApplicationDidBecomeActiveNotification, nullptr, [](auto& s, const auto&) {
        s.setInForeground(true);
        std::weak_ptr<PVPavirelController> w = s.self();
        dispatch::Queue::main().async([w] {
            auto c = w.lock();
            if (c && !c->pavirelConnected() && c->memberOfActivePavirelSession_)
                c->setMemberOfActivePavirelSession(false);
        });
    });
    on(ui::kApplicationWillResignActiveNotification, nullptr,
       [](auto& s, const auto&) { s.setInForeground(false); });
    on(kDBRegistryPeerDidAppearNotification, registry_.get(),
       [](auto& s, const auto& n) { s.peerTracking_->peerDidAppearNotification(DBRegistry::peerOf(n)); });
    on(kDBRegistryPeerDidDisappearNotification, registry_.get(),
       [](auto& s, const auto& n) { s.peerTracking_->peerDidDisappearNotification(DBRegistry::peerOf(n)); });
    on(kPVTriggerAttributeChangedNotification, nullptr,
       [](auto& s, const auto& n) { s.peerTracking_->triggerAttributeChanged(n); });
    on(kPVRegistryPeerAddedNotification, peerRegistry_.get(),
       [](auto& s, const auto& n) { s.peerTracking_->peerRegistryAddedPeer(n); });
    on(kPVRegistryPeerRemovedNotification, peerRegistry_.get(),
       [](auto& s, const auto& n) { s.peerTracking_->peerRegistryRemovedPeer(n); });
    on(kPVAudioUnitSourceAudioUnitConnectedNotification, nullptr,
       [](auto& s, const auto& n) { s.peerTracking_->iaaHostStatusUpdate(n); });
    on(kPVAudioUnitSourceAudioUnitDisconnectedNotification, nullptr,
       [](auto& s, const auto& n) { s.peerTracking_->iaaHostStatusUpdate(n); });
    // The two link settings: the defaults announce any change; the controller reacts to
    // these keys only, when their value really changed.
    auto& defaults = fnd::UserDefaults::standard();
    // These snapshots are the baseline that userDefaultsDidChange compares against, since the
    // defaults notification does not say which key changed.
    beatEnabledDefault_ = defaults.objectForKey("TMSBeatEnabledKey");
    startStopDefault_ = defaults.objectForKey("TMSStartStopSyncEnabled");
    on(fnd::kUserDefaultsDidChangeNotification, &defaults,
       [](auto& s, const auto&) { s.userDefaultsDidChange(); });
}

void PVPavirelController::userDefaultsDidChange() {
    auto& defaults = fnd::UserDefaults::standard();
    const fnd::Value beat = defaults.objectForKey("TMSBeatEnabledKey");
    const fnd::Value startStop = defaults.objectForKey("TMSStartStopSyncEnabled");
    // Values are compared with the snapshots and the snapshots updated before anything else, so
    // one change is reacted to once.
    const bool beatChanged = !(beat == beatEnabledDefault_),
               startStopChanged = !(startStop == startStopDefault_);
    beatEnabledDefault_ = beat;
    startStopDefault_ = startStop;
    if (beatChanged && controllerPeer_) {
        // The first beat change with a controller peer applies the beat state. Later ones, while
        // the controller peer has beat enabled, store the inverse of the new setting: switching
        // beat off sets the ignoring flag to YES.
        if (!configuredBeat_) {
            configuredBeat_ = true;
            updateBeatState();
        } else if (controllerPeer_->beatEnabled()) {
            defaults.setBool("PVIgnoringBeatSettingChanges", !defaults.boolForKey("TMSBeatEnabledKey"));
        }
    }
    // A change of either key schedules one coalesced metadata update.
    if (beatChanged || startStopChanged) scheduleRegistrationMetadataUpdate();
}

// --- Network start ----------------------------------------------------------------------

void PVPavirelController::startNetworkCommunications() {
    networkStart_->startNetworkCommunications();
}
void PVPavirelController::conditionallyStartNetworkCommunications() {
    networkStart_->conditionallyStartNetworkCommunications();
}
void PVPavirelController::applicationDidFinishLaunching(const fnd::Notification& n) {
    networkStart_->applicationDidFinishLaunching(n);
}
bool PVPavirelController::enableNetwork() const {
    return registry_ && registry_->enableNetwork();
}
void PVPavirelController::setEnableNetwork(bool on) {
    if (registry_) registry_->setEnableNetwork(on);
}

void PVPavirelController::invalidate() {
    // A second call returns at once; the flag is set only at the end, after every step has run.
    if (invalidated_) return;
    // Pending resources and observers go first, so no callback arrives while the rest is taken
    // apart.
    environment_.resources->cancelAll();
    for (const auto& t : notificationTokens_) fnd::NotificationCenter::defaultCenter().removeObserver(t);
    notificationTokens_.clear();
    portLists_->stopObservingPorts();
    peerTracking_->stopObservingAllPeers();
    midi_->invalidate();
    // The endpoint drops the registry and this delegate, so no further datagrams reach the
    // dispatch.
    if (endpoint_) {
        endpoint_->setRegistry(nullptr);
        endpoint_->removeReceiveDelegate(this);
    }
    if (registry_) registry_->setLocalEndpoint(nullptr);
    if (readyToken_) readyToken_->invalidate();
    // The old self peer is kept so its controller link is cleared after selfPeer_ and the peer
    // registry no longer refer to it.
    auto oldSelf = selfPeer_;
    selfPeer_.reset();
    if (peerRegistry_) peerRegistry_->setSelfPeer(nullptr);
    if (oldSelf) oldSelf->setPavirelController(nullptr);
    // Clearing the controller peer also informs peer tracking, through setControllerPeer.
    setControllerPeer(nullptr);
    if (requests_) requests_->removeListener(std::static_pointer_cast<PVRequestListenerDelegate>(self()));
    if (connectionPanel_) {
        connectionPanel_->hide();
        connectionPanel_->invalidate();
    }
    invalidated_ = true;
}

// --- Connection panel -------------------------------------------------------------------

void PVPavirelController::createConnectionPanel() {
    // The panel is created once; the willChange and didChange calls tell key-value observers of
    // "connectionPanel".
    if (connectionPanel_) return;
    willChange("connectionPanel");
    connectionPanel_ = PVConnectionPanel::make(std::make_shared<PVConnectionPanelControllerLink>(self()));
    didChange("connectionPanel");
}
// Without a panel, the panel accessors answer 0, false or an empty rect, and the setters do
// nothing.
int32_t PVPavirelController::connectionPanelPosition() const {
    return connectionPanel_ ? connectionPanel_->position() : 0;
}
void PVPavirelController::setConnectionPanelPosition(int32_t position) {
    if (connectionPanel_) connectionPanel_->setPosition(position);
}
bool PVPavirelController::connectionPanelVisible() const {
    return connectionPanel_ && connectionPanel_->visible();
}
void PVPavirelController::setConnectionPanelVisible(bool visible) {
    if (connectionPanel_) connectionPanel_->setVisible(visible);
}
ui::Rect PVPavirelController::connectionPanelFrame() const {
    return connectionPanel_ ? connectionPanel_->frame() : ui::Rect{};
}

// --- Ports and triggers -----------------------------------------------------------------

void PVPavirelController::addAudioSenderPort(const std::shared_ptr<PVPort>& p) {
    portLists_->addPort(p, PVPortTypeAudioSender);
}
void PVPavirelController::addAudioReceiverPort(const std::shared_ptr<PVPort>& p) {
    portLists_->addPort(p, PVPortTypeAudioReceiver);
}
void PVPavirelController::addAudioFilterPort(const std::shared_ptr<PVPort>& p) {
    portLists_->addPort(p, PVPortTypeAudioFilter);
}
void PVPavirelController::addMIDISenderPort(const std::shared_ptr<PVPort>& p) {
    portLists_->addPort(p, PVPortTypeMIDISender);
}
void PVPavirelController::addMIDIFilterPort(const std::shared_ptr<PVPort>& p) {
    portLists_->addPort(p, PVPortTypeMIDIFilter);
}
void PVPavirelController::addMIDIReceiverPort(const std::shared_ptr<PVPort>& p) {
    portLists_->addPort(p, PVPortTypeMIDIReceiver);
}
void PVPavirelController::removePort(const std::shared_ptr<PVPort>& p) {
    // Tries every one of the six lists, so the caller need not know which list holds the port.
    for (PVPortType t = 0; t < 6; ++t) portLists_->removePort(p, t);
}
void PVPavirelController::removePort(const std::shared_ptr<PVPort>& p, int32_t list) {
    portLists_->removePort(p, list);
}
void PVPavirelController::sortPortsUsingComparator(int32_t type, const PortComparator& less) {
    portLists_->sortPorts(type, less);
}
std::shared_ptr<PVPort> PVPavirelController::portNamed(int32_t type, const std::string& name) const {
    return portLists_->portNamed(type, name);
}
std::vector<std::shared_ptr<PVPort>> PVPavirelController::audioSenderPorts() const {
    return portLists_->publicList(PVPortTypeAudioSender);
}
std::vector<std::shared_ptr<PVPort>> PVPavirelController::audioReceiverPorts() const {
    return portLists_->publicList(PVPortTypeAudioReceiver);
}
std::vector<std::shared_ptr<PVPort>> PVPavirelController::audioFilterPorts() const {
    return portLists_->publicList(PVPortTypeAudioFilter);
}
std::vector<std::shared_ptr<PVPort>> PVPavirelController::MIDISenderPorts() const {
    return portLists_->publicList(PVPortTypeMIDISender);
}
std::vector<std::shared_ptr<PVPort>> PVPavirelController::MIDIFilterPorts() const {
    return portLists_->publicList(PVPortTypeMIDIFilter);
}
std::vector<std::shared_ptr<PVPort>> PVPavirelController::MIDIReceiverPorts() const {
    return portLists_->publicList(PVPortTypeMIDIReceiver);
}
std::vector<std::shared_ptr<PVPort>> PVPavirelController::allPorts() const {
    return portLists_->allPorts();
}
std::vector<std::shared_ptr<PVPort>> PVPavirelController::MIDIPorts() const {
    return portLists_->MIDIPorts();
}
std::shared_ptr<PVPort> PVPavirelController::portWithName(const std::string& n) const {
    return portLists_->portWithName(n);
}
std::shared_ptr<PVPort> PVPavirelController::portWithUniqueID(uint32_t id) const {
    return portLists_->portWithUniqueID(id);
}
void PVPavirelController::addVirtualPort(const std::shared_ptr<PVPort>& p) {
    portLists_->addVirtualPort(p);
}
void PVPavirelController::removeVirtualPort(const std::shared_ptr<PVPort>& p) {
    portLists_->removeVirtualPort(p);
}
const std::vector<std::shared_ptr<PVPort>>& PVPavirelController::virtualPorts() const {
    return portLists_->virtualPorts();
}
std::shared_ptr<PVMIDIEndpointManager> PVPavirelController::MIDIEndpointManager() const {
    return midi_ ? midi_->endpointManager() : nullptr;
}

void PVPavirelController::enableLocalOnForAllMIDISenderPorts() {
    midi_->enableLocalOnForAllMIDISenderPorts();
}

void PVPavirelController::addLocalOnlyTrigger(const std::shared_ptr<PVTrigger>& t) {
    // A null trigger is ignored; otherwise it is marked local-only and added as a non-remote
    // trigger.
    if (!t) return;
    t->setIsLocalOnlyTrigger(true);
    addTrigger(t, false);
}
void PVPavirelController::addTrigger(const std::shared_ptr<PVTrigger>& t, bool isRemote) {
    portLists_->addTrigger(t, isRemote);
}
void PVPavirelController::removeTrigger(const std::shared_ptr<PVTrigger>& t) {
    portLists_->removeTrigger(t);
}
void PVPavirelController::addRemoteTriggerMatrix(const std::vector<std::shared_ptr<PVTrigger>>& triggers,
                                                 unsigned rows, unsigned cols, bool transposable) {
    portLists_->addRemoteTriggerMatrix(triggers, rows, cols, transposable);
}
void PVPavirelController::addPavirelTrigger(const std::shared_ptr<PVTrigger>& t,
                                            const std::shared_ptr<PVPeer>& peer) {
    // Records the showing peer's numeric identifier on the trigger before it is added as a remote
    // trigger.
    if (!t || !peer) return;
    t->setPeerShowingThisTrigger(peer->numericUniqueID());
    addRemoteTrigger(t);
}
std::vector<std::shared_ptr<PVPeerTrigger>> PVPavirelController::pavirelTriggersForPeer(
    const std::shared_ptr<PVPeer>& p) const {
    return portLists_->pavirelTriggersForPeer(p);
}
const std::vector<std::shared_ptr<PVTrigger>>& PVPavirelController::triggers() const {
    return portLists_->triggers();
}
const std::vector<std::shared_ptr<PVTrigger>>& PVPavirelController::remoteTriggers() const {
    return portLists_->remoteTriggers();
}
std::shared_ptr<PVTrigger> PVPavirelController::playPauseTrigger() const {
    return portLists_->playPauseTrigger();
}
std::shared_ptr<PVTrigger> PVPavirelController::filterBypassTrigger() const {
    return portLists_->filterBypassTrigger();
}
void PVPavirelController::setFilterBypassTrigger(const std::shared_ptr<PVTrigger>& t) {
    portLists_->setFilterBypassTrigger(t);
}

// --- Connection state -------------------------------------------------------------------

bool PVPavirelController::connected() const {
    return connectionState_->connected();
}
bool PVPavirelController::pavirelConnected() const {
    return connectionState_->pavirelConnected();
}
bool PVPavirelController::interAppAudioConnected() const {
    return connectionState_->interAppAudioConnected();
}
bool PVPavirelController::pavirelMIDIPortConnected() const {
    return connectionState_->pavirelMIDIPortConnected();
}
void PVPavirelController::respondToPortConnectionChange() {
    connectionState_->respondToPortConnectionChange();
}

void PVPavirelController::setPavirelAppRunning(bool running) {
    setObservable("pavirelAppRunning", pavirelAppRunning_, running);
}

void PVPavirelController::setAllowsConnectionsToSelf(bool allow) {
    // Only when allowing: an empty sender list and a first port that is not a PVAudioSenderPort
    // both pass, and only the first port is checked.
    if (allow) {
        const auto senders = audioSenderPorts();
        const auto* first =
            senders.empty() ? nullptr : dynamic_cast<const PVAudioSenderPort*>(senders.front().get());
        PVAssertCondition(
            !first || !first->userProvidedAudioUnit(),
            "If allowsConnectionToSelf is YES, your first PVAudioSenderPort must be created with NULL "
            "passed as the audioUnit parameter. See documentation for allowsConnectionToSelf for more "
            "information.",
            kControllerFile, 2140);
    }
    allowsConnectionsToSelf_ = allow;
    updateRegistrationMetadata();
}

void PVPavirelController::setAppIsMultitrackAudioHost(bool host) {
    // An unchanged value returns early, so no change notification and no metadata update are
    // produced.
    if (host == appIsMultitrackAudioHost_) return;
    willChange("appIsMultitrackAudioHost");
    appIsMultitrackAudioHost_ = host;
    didChange("appIsMultitrackAudioHost");
    updateRegistrationMetadata();
}

// --- Peers ------------------------------------------------------------------------------

std::shared_ptr<PVPeer> PVPavirelController::selfPeer() const {
    return selfPeer_;
}

std::vector<std::shared_ptr<PVPeer>> PVPavirelController::registryPeers() const {
    return peerRegistry_ ? peerRegistry_->peers() : std::vector<std::shared_ptr<PVPeer>>{};
}

void PVPavirelController::setControllerPeer(const std::shared_ptr<PVPeer>& peer) {
    // Only the assignment is under controllerPeerMutex_; the change notifications and the
    // peer-tracking call run outside the lock.
    willChange("controllerPeer");
    {
        std::lock_guard guard(controllerPeerMutex_);
        controllerPeer_ = peer;
    }
    didChange("controllerPeer");
    peerTracking_->controllerPeerDidChange(peer);
}

void PVPavirelController::addPeer(const std::shared_ptr<PVPeer>& peer) {
    if (!peer) return;
    peerRegistry_->addPeer(peer);
    // AUX peers additionally post a peer-appeared notification with this controller as the object.
    if (peer->isAUXPeer()) PVPostPeerNotification(kPVPeerAppearedNotification, this, peer);
}

void PVPavirelController::reportPeerAttributesChanged(const std::shared_ptr<PVPeer>& peer) {
    peerTracking_->reportPeerAttributesChanged(peer);
}

bool PVPavirelController::peerIsInitializing(const std::shared_ptr<PVPeer>& peer) const {
    return peerTracking_->isInitializing(peer);
}

void PVPavirelController::setLaunchPeersOverPavirel(bool v) {
    // An unchanged value returns before touching the metadata.
    if (v == launchPeersOverPavirel_) return;
    launchPeersOverPavirel_ = v;
    updateRegistrationMetadata();
}

void PVPavirelController::setDeveloperMode(bool on) {
    if (on == developerMode_) return;
    developerMode_ = on;
    // The setting is persisted, so the next initialise reads it back.
    fnd::UserDefaults::standard().setBool("Developer Mode", on);
    developerModeDidChange();
}

void PVPavirelController::developerModeDidChange() {
    // Developer mode turns logging up to level 10; otherwise it is set to 0.
    PVUTLogger::setDebugLevel(developerMode_ ? 10 : 0);
}

void PVPavirelController::updateBeatState() {
    auto& defaults = fnd::UserDefaults::standard();
    // A beat setting that was never stored leaves the beat unconfigured, so the first change in
    // userDefaultsDidChange applies it.
    if (defaults.objectForKey("TMSBeatEnabledKey").isNull()) return;
    configuredBeat_ = true;
    if (!controllerPeer_ || !controllerPeer_->beatEnabled()) return;
    // Turns the app's beat setting on only when the controller peer has beat enabled, the setting
    // is off and the user's ignoring flag is not set.
    if (!defaults.boolForKey("PVIgnoringBeatSettingChanges") && !defaults.boolForKey("TMSBeatEnabledKey"))
        defaults.setBool("TMSBeatEnabledKey", true);
}

// --- Activation -------------------------------------------------------------------------

void PVPavirelController::activatePeer(const std::shared_ptr<PVPeer>& peer) {
    peerActivation_->executeActivatePeer(peer);
}
void PVPavirelController::activatePeer(const std::shared_ptr<PVPeer>& peer, double delay,
                                       ActivationCompletion completion) {
    peerActivation_->activatePeer(peer, delay, std::move(completion));
}
void PVPavirelController::activatePeer(const std::shared_ptr<PVPeer>& peer, double delay,
                                       ActivationCompletion completion, bool launchPavirelFirst) {
    peerActivation_->activatePeer(peer, delay, std::move(completion), launchPavirelFirst);
}
void PVPavirelController::activatePort(const std::shared_ptr<PVPort>& port) {
    peerActivation_->activatePort(port);
}
bool PVPavirelController::openPeerLaunchURL(const std::string& url) {
    return PVPeerActivation::openPeerLaunchURL(url);
}

// --- App life ---------------------------------------------------------------------------

void PVPavirelController::setInForeground(bool foreground) {
    // An unchanged state returns early, so peers are not messaged again for it.
    if (foreground == inForeground_) return;
    willChange("inForeground");
    inForeground_ = foreground;
    if (selfPeer_) selfPeer_->setInForeground(foreground);
    updateRegistrationMetadata();
    // Every peer hears it (a peer that is not present is skipped by the send), this app too.
    const auto message = PVWriteAppState(foreground);
    // Sends to a copy of the registry's list, so a registry change during the sends does not
    // affect the loop.
    if (peerRegistry_)
        for (const auto& p : std::vector<std::shared_ptr<PVPeer>>(peerRegistry_->peers()))
            PVPeerSendMessage(p.get(), message.data(), message.size());
    if (selfPeer_) PVPeerSendMessage(selfPeer_.get(), message.data(), message.size());
    didChange("inForeground");
}

// --- Services ---------------------------------------------------------------------------

void PVPavirelController::updateRegistrationMetadata() {
    environment_.metadata->updateRegistrationMetadata();
}

void PVPavirelController::scheduleRegistrationMetadataUpdate() {
    // Cancelling the pending update first means changes within 10 ms of each other produce a
    // single update.
    metadataUpdate_.cancel();
    std::weak_ptr<PVPavirelController> weak = self();
    metadataUpdate_ = dispatch::Queue::main().after(0.01, [weak] {
        if (auto s = weak.lock()) s->updateRegistrationMetadata();
    });
}

void PVPavirelController::setHostIAALaunchURL(const std::optional<std::string>& url) {
    if (launchURLs_) launchURLs_->setHostIAALaunchURL(url);
}

void PVPavirelController::endpoint(DBLocalEndpoint&, const uint8_t* bytes, uint64_t length,
                                   const std::shared_ptr<DBPeer>& peer) {
    // Datagrams are dropped without a dispatch or a bus peer; an unknown bus peer is passed on as
    // a null PVPeer, which the dispatch drops.
    if (!environment_.dispatch || !peer) return;
    PVPeer* from = PVPeerTracking::peerOfBusPeer(*peer);
    // The handler runs on the thread that delivered the datagram, and any exception it throws is
    // dropped there instead of reaching the endpoint.
    PVRunDroppingExceptions("Bus message", [&] {
        environment_.dispatch->handleMessage(
            bytes, length, from ? std::static_pointer_cast<PVPeer>(from->shared_from_this()) : nullptr);
    });
}

std::optional<fnd::Value> PVPavirelController::didReceiveRequest(const std::string& name,
                                                                 const std::optional<std::string>&,
                                                                 const fnd::Value& data) {
    // Acts only on "PVPeerWillTerminate" while a hub of version 3 or higher is connected and the
    // data is a dictionary; every path returns nullopt, so no response value is sent.
    if (name != "PVPeerWillTerminate" || !pavirel3AndHigherConnected() || !data.isDictionary() ||
        !peerRegistry_)
        return std::nullopt;
    const fnd::Value* id = data.dictionary().find("numericUniqueID");
    // The identifier must be a number and is cut to 32 bits before the lookup; an unknown
    // identifier does nothing.
    if (!id || !id->isNumber()) return std::nullopt;
    if (auto peer = peerRegistry_->peerWithUniqueNumericID(uint32_t(id->unsignedValue())))
        peerTracking_->peerWillTerminate(peer);
    return std::nullopt;
}

void PVPavirelController::applicationWillTerminate(const fnd::Notification&) {
    peerTracking_->tellPeersThisAppWillTerminate();
}

std::shared_ptr<dispatch::Timer> PVPavirelController::scheduledTimer(double interval, bool repeats,
                                                                     std::function<void()> block) {
    // The timer holds the controller (as the original's target) until it is invalidated.
    auto keep = self();
    return dispatch::Timer::schedule(interval, repeats, [keep, block = std::move(block)](dispatch::Timer&) {
        // An empty block is allowed; the timer then fires without doing anything.
        if (block) block();
    });
}

bool PVPavirelController::pavirel2Connected() const {
    return connectionState_->pavirel2Connected();
}
bool PVPavirelController::pavirel3AndHigherConnected() const {
    return connectionState_->pavirel3AndHigherConnected();
}
bool PVPavirelController::controllerPeerIsPavirel2() const {
    return connectionState_->controllerPeerIsPavirel2();
}
bool PVPavirelController::controllerPeerIsPavirel3AndHigher() const {
    return connectionState_->controllerPeerIsPavirel3AndHigher();
}

fnd::Value PVPavirelController::valueForKey(const std::string& key) const {
    // These keys are computed from the current state; any other key is answered by the base
    // object.
    if (key == "connected") return connected();
    if (key == "pavirelConnected") return pavirelConnected();
    if (key == "interAppAudioConnected") return interAppAudioConnected();
    if (key == "pavirelMIDIPortConnected") return pavirelMIDIPortConnected();
    if (key == "pavirel2Connected") return pavirel2Connected();
    if (key == "pavirel3AndHigherConnected") return pavirel3AndHigherConnected();
    if (key == "pavirelAppRunning") return pavirelAppRunning_;
    if (key == "appIsMultitrackAudioHost") return appIsMultitrackAudioHost_;
    if (key == "connectionPanelVisible") return connectionPanelVisible();
    return fnd::Object::valueForKey(key);
}

std::shared_ptr<fnd::Object> PVPavirelController::objectForKey(const std::string& key) const {
    if (key == "connectionPanel") return connectionPanel_;
    return fnd::Object::objectForKey(key);
}

std::vector<std::string> PVPavirelController::keyPathsForValuesAffecting(const std::string& key) const {
    // Declares that the panel's own visible and frame keys drive these two properties, so their
    // observers are notified when the panel changes.
    if (key == "connectionPanelVisible") return {"connectionPanel.visible"};
    if (key == "connectionPanelFrame") return {"connectionPanel.frame"};
    return fnd::Object::keyPathsForValuesAffecting(key);
}
