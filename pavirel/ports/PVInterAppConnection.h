#pragma once
// PVInterAppConnection — what a port published as an inter-app node (sender and filter
// ports alike) needs to follow its inter-app connection: the component it publishes
// (description, the extra descriptions it answers to, the Info.plist name and version),
// the property listener on the unit that reports connections of that component, the
// registration for the hub's "portWillDisconnectIAA" request, and the connected host: its
// launch URL and the check that tells whether it is the hub.
//
// Owned by its port, which it tells of changes on the main thread. Threads: the main thread, except the
// listener (a platform thread: it only checks the node and forwards to the main queue) and checkPavirelHost()
// (render threads: no allocation, no lock; the caller holds the port's lock shared, and the host callbacks
// change only under that lock held exclusively).

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pavirel/util/PVRequestListener.h"
#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/Object.h"

class PVRequestResponseManager;

// The port's side, told on the main thread.
class PVInterAppConnectionDelegate {
  public:
    virtual ~PVInterAppConnectionDelegate() = default;
    // The unit's inter-app connection changed.
    virtual void IAAConnectionDidChange(bool connected) = 0;
    // The hub check has its answer (interAppAudioHostIsPavirel is up to date).
    virtual void hostCheckDidFinish() = 0;
};

class PVInterAppConnection {
  public:
    // The cycle the hub's transport answers with, in beats: how a host is known to be it.
    static constexpr double kHubCycleStartBeat = 0.0001502;
    static constexpr double kHubCycleEndBeat = 0.0001582;

    // `logFile` names the owning port in the status lines it logs.
    explicit PVInterAppConnection(const char* logFile) : logFile_(logFile) {}
    ~PVInterAppConnection() {
        hostCheckTimer_.cancel();
        stopListeningForRequests();
    }
    PVInterAppConnection(const PVInterAppConnection&) = delete;
    PVInterAppConnection& operator=(const PVInterAppConnection&) = delete;

    // --- The published component.
    void setDescription(const audio::ComponentDescription& description) { description_ = description; }
    const audio::ComponentDescription& description() const { return description_; }
    // Takes the component's name and version from the Info.plist's "AudioComponents"; a
    // component not declared there ends the process.
    void checkInfoPlist();
    // Up to five more descriptions the port answers to; further ones are ignored.
    void registerAdditionalDescription(const audio::ComponentDescription& d);
    const std::string& componentName() const { return componentName_; }
    uint32_t componentVersion() const { return componentVersion_; }
    // Whether a node the unit is connected as is this component (or one registered with it).
    bool isOurNode(const audio::ComponentDescription& node) const;

    // --- The owning port: `delegate` is the port itself, `owner` the object that keeps it
    // (and so this) alive and whose "interAppAudioHostIsPavirel" the hub check changes.
    void setOwner(const std::shared_ptr<fnd::Object>& owner, PVInterAppConnectionDelegate* delegate) {
        owner_ = owner;
        delegate_ = delegate;
    }

    // --- The unit and its listener.
    // Publishes the component on `unit` (a failure is logged).
    void publish(audio::OutputUnit& unit);
    // Adds the connection listener to `unit` and returns the platform's status.
    audio::Status listen(audio::OutputUnit& unit);
    void removeListener(audio::OutputUnit& unit);
    // The port takes `unit` (the app's, given later): publishes the component on it, adds
    // the listener and returns whether the unit is inter-app connected already.
    bool attach(audio::OutputUnit& unit);
    // Whether a listener was ever added (the port takes it off the unit it ends with).
    bool listenerSet() const { return listenerSet_; }

    // --- The hub's "portWillDisconnectIAA" request (sub-name: the port's name).
    // Registers `listener` with the default request manager unless already registered.
    void startListeningForRequests(std::weak_ptr<PVRequestListenerDelegate> listener,
                                   const std::string& portName);
    // Also from the owner's destructor: a registration left behind would refuse the next
    // port of this name.
    void stopListeningForRequests();

    // --- The hub check. The host callbacks are written under the port's lock held
    // exclusively and read by render threads under it held shared.
    audio::HostCallbacks hostCallbacks;
    std::atomic<bool> pendingHostCheck{false};
    std::atomic<bool> hostCheckResult{false};
    // Whether a render cycle should ask the host (render threads).
    bool wantsHostCheck() const { return pendingHostCheck.load() && hostCallbacks.transportStateProc2; }
    // One attempt of the check; returns the host callback's status (render threads).
    audio::Status checkPavirelHost();

    // --- The connected host (main thread).
    const std::optional<std::string>& hostURL() const { return hostURL_; }
    bool hostIsPavirel() const { return hostIsPavirel_; }
    // The connection went: the host and a check under way are forgotten.
    void forgetHost();
    // Reads the host's launch URL and callbacks from `unit` (the callbacks under `lock` held
    // exclusively). Returns whether the host can be asked whether it is the hub.
    bool readHost(audio::OutputUnit& unit, std::shared_mutex& lock);
    // Looks every 0.1 s whether a render cycle has answered the pending check; then takes
    // the answer and tells the delegate.
    void pollHostCheck();
    void cancelHostCheck() { hostCheckTimer_.cancel(); }

    friend void PVInterAppConnectionListener(void*, audio::Unit*, audio::Property, audio::Scope,
                                             audio::Element);

  private:
    const char* logFile_;
    audio::ComponentDescription description_;
    std::array<audio::ComponentDescription, 5> additionalDescriptions_{};
    uint32_t componentVersion_ = 0;
    std::string componentName_;
    bool listenerSet_ = false;
    std::weak_ptr<fnd::Object> owner_;
    PVInterAppConnectionDelegate* delegate_ = nullptr;  // valid while owner_ is
    bool hostIsPavirel_ = false;
    std::optional<std::string> hostURL_;
    dispatch::Cancellable hostCheckTimer_;
    std::weak_ptr<PVRequestResponseManager> requestManager_;  // listened with, while registered
    std::weak_ptr<PVRequestListenerDelegate> listenerSelf_;   // names the registration, also once expired
};

// The unit's IsInterAppConnected listener; `connection` is the PVInterAppConnection.
void PVInterAppConnectionListener(void* connection, audio::Unit* unit, audio::Property property,
                                  audio::Scope scope, audio::Element element);
