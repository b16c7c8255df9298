#pragma once
// PVInterAppConnection — what a port published as an inter-app node (sender and filter
// ports alike) needs to follow its inter-app connection: the component it publishes
// (description, the extra descriptions it answers to, the Info.plist name and version),
// the property listener on the unit that reports connections of that component, the
// registration for the hub's "portWillDisconnectIAA" request, and the check that tells
// whether the connected host is the hub.
//
// Owned by its port. Threads: the main thread, except the listener (a platform thread:
// it only checks the node and forwards to the main queue) and checkPavirelHost() (render
// threads: no allocation, no lock; the caller holds the port's lock shared, and the host
// callbacks change only under that lock held exclusively).

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "pavirel/util/PVRequestListener.h"
#include "platform/audio/OutputUnit.h"

class PVRequestResponseManager;

// The port's side: told on the main thread when its inter-app connection changes.
class PVInterAppConnectionDelegate {
  public:
    virtual ~PVInterAppConnectionDelegate() = default;
    virtual void IAAConnectionDidChange(bool connected) = 0;
};

class PVInterAppConnection {
  public:
    // `logFile` names the owning port in the status lines it logs.
    explicit PVInterAppConnection(const char* logFile) : logFile_(logFile) {}
    ~PVInterAppConnection() { stopListeningForRequests(); }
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

    // --- The unit and its listener. `delegate` hears of changes on the main thread.
    void setDelegate(std::weak_ptr<PVInterAppConnectionDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    // Publishes the component on `unit` (a failure is logged).
    void publish(audio::OutputUnit& unit);
    // Adds the connection listener to `unit` and returns the platform's status.
    audio::Status listen(audio::OutputUnit& unit);
    void removeListener(audio::OutputUnit& unit);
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

    friend void PVInterAppConnectionListener(void*, audio::Unit*, audio::Property, audio::Scope,
                                             audio::Element);

  private:
    const char* logFile_;
    audio::ComponentDescription description_;
    std::array<audio::ComponentDescription, 5> additionalDescriptions_{};
    uint32_t componentVersion_ = 0;
    std::string componentName_;
    bool listenerSet_ = false;
    std::weak_ptr<PVInterAppConnectionDelegate> delegate_;
    std::weak_ptr<PVRequestResponseManager> requestManager_;  // listened with, while registered
    std::weak_ptr<PVRequestListenerDelegate> listenerSelf_;   // names the registration, also once expired
};

// The unit's IsInterAppConnected listener; `connection` is the PVInterAppConnection.
void PVInterAppConnectionListener(void* connection, audio::Unit* unit, audio::Property property,
                                  audio::Scope scope, audio::Element element);
