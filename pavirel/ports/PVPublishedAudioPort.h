#pragma once
// PVPublishedAudioPort — what the app's sender and filter ports share: each publishes an
// output unit (the app's own, or one the port makes) as an inter-app node and follows how
// it is connected, through the hub's connection graph (a graph node), through inter-app
// audio, or both. Both ports:
// - take the app's unit and give it back the same way: the old unit loses the port's render
//   notify and inter-app listener, the new one is read for its format and inter-app state,
//   and carries the notify while the bus connects the port;
// - keep the notify on the app's unit while it is needed (see needsRenderNotify()) and
//   take it off a moment after it no longer is;
// - listen for the hub's request "portWillDisconnectIAA" while added to a controller that
//   is not the hub's own, and read the inter-app host (checking whether it is the hub)
//   whenever inter-app audio connects;
// - answer to the app's background, foreground and audio-session interruptions.
// What differs (formats, mute inputs, the connectivity response) comes through the hooks.
//
// Threads: main thread, except what the ports' render functions read (the atomics, and
// what is under lock_) and the inter-app connection listener (a platform thread; it only
// forwards to the main queue).

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pavirel/ports/PVInterAppConnection.h"
#include "pavirel/ports/PVPort.h"
#include "pavirel/ports/PVPortAppActivity.h"
#include "pavirel/ports/PVPortAppLife.h"
#include "pavirel/ports/PVPortMonitor.h"
#include "pavirel/ports/PVPortRenderNotify.h"
#include "pavirel/ports/PVSenderPortServices.h"
#include "pavirel/util/PVRequestListener.h"
#include "platform/audio/OutputUnit.h"

class PVPublishedAudioPort : public PVPort,
                             public PVRequestListenerDelegate,
                             public PVInterAppConnectionDelegate {
  public:
    // --- Called by the app.
    // The unit the port made, else the app's.
    std::shared_ptr<audio::OutputUnit> audioUnit() const { return ownUnit_ ? ownUnit_ : userUnit_; }
    void registerAdditionalAudioComponentDescription(const audio::ComponentDescription& d) {
        interAppConnection_.registerAdditionalDescription(d);
    }
    const std::string& audioComponentName() const { return interAppConnection_.componentName(); }
    uint32_t audioComponentVersion() const { return interAppConnection_.componentVersion(); }

    // --- Called by the controller.
    // Added, the port keeps the controller weakly and, unless it is the hub's own, listens
    // for "portWillDisconnectIAA" under its name; removed, it leaves the graph and stops.
    virtual void wasAddedToPavirelController(const std::shared_ptr<PVSenderPortController>& controller);
    void wasRemovedFromPavirelController(const std::shared_ptr<PVSenderPortController>& controller);
    std::shared_ptr<PVSenderPortController> pavirelController() const { return controller_.lock(); }
    void setIsMutedByPavirel(bool v) override;
    void setSharingAudioUnitWithConnectedPort(bool v);
    bool sharingAudioUnitWithConnectedPort() const { return sharingUnit_; }
    void setAppHasActiveReceiverPort(bool v);
    bool appHasActiveReceiverPort() const { return appActivity_.hasActiveReceiverPort(); }
    void setAppHasActiveSenderOrFilterPort(bool v);
    bool appHasActiveSenderOrFilterPort() const { return appActivity_.hasActiveSenderOrFilterPort(); }
    // Whether the app is in the background (the controller's view of the app state).
    void setApplicationInBackground(bool v) { appActivity_.setInBackground(v); }
    // "portWillDisconnectIAA": the hub is about to let go of the port over inter-app audio;
    // the port is disconnected from it at once. The answer carries no data.
    std::optional<fnd::Value> didReceiveRequest(const std::string& name,
                                                const std::optional<std::string>& subName,
                                                const fnd::Value& data) override;
    void IAAConnectionDidChange(bool connected) override;
    void hostCheckDidFinish() override { removeRenderNotify(); }

    // --- Notifications the app delivers.
    void applicationWillEnterForeground();
    // type 1 began, 0 ended; options bit 0x1 should resume.
    void audioSessionInterruption(int type, unsigned options);

    // --- State.
    // Over inter-app audio, or through the graph of a hub older than generation 3.
    bool connected() const override;
    bool pavirelConnected() const { return pavirelConnected_.load(); }
    bool interAppAudioConnected() const { return iaaConnected_.load(); }
    bool monitoring() const { return monitor_.monitoring(); }
    bool recentlyDisconnectedFromPavirel() const { return appActivity_.recentlyDisconnected(); }
    bool interAppAudioHostIsPavirel() const { return interAppConnection_.hostIsPavirel(); }
    const std::optional<std::string>& interAppAudioHostURL() const { return interAppConnection_.hostURL(); }
    bool renderNotifySet() const { return renderNotify_.isSet(); }
    bool pendingPavirelHostCheck() const { return interAppConnection_.pendingHostCheck.load(); }
    std::shared_ptr<audio::OutputUnit> monitorAudioUnit() const { return monitor_.unit(); }
    // "pavirelConnected", "interAppAudioConnected" and "interAppAudioHostIsPavirel" besides
    // the port's own keys.
    fnd::Value valueForKey(const std::string& key) const override;

  protected:
    // `portClass` names the port in log lines; `notify` is the port's tap on the app's
    // unit, called with `notifyRef` (the port itself). With `intermediateReportsHost` (the
    // filter's rule) an intermediate port reads its inter-app host and reports its launch
    // URL to the controller like any other port, and a system input port checks its host
    // too; without it (the sender's rule) an intermediate port leaves both to the app's
    // other ports. No intermediate port checks whether its host is the hub.
    PVPublishedAudioPort(const char* portClass, audio::RenderProc notify, void* notifyRef,
                         bool intermediateReportsHost);

    // --- Hooks.
    // Reads the app's unit's formats into the port (render-shared state under lock_).
    virtual void updateUserAudioUnitFormat() = 0;
    // Decides the mute and what follows from it (see applyMuteInputs()).
    virtual void updateMuteStatus() = 0;
    // On the main queue after a change of either connection, with the states before it.
    virtual void connectivityUpdate(bool priorPavirel, bool priorInterAppAudio) = 0;
    // The tap stays while the port is muted, connected through the bus or checking its host.
    virtual bool needsRenderNotify() const;

    // --- Shared steps.
    // Swaps the app's unit for `unit` (the caller has checked that it differs). Without a
    // new unit the port stops monitoring.
    void replaceUserUnit(std::shared_ptr<audio::OutputUnit> unit);
    // Reads the unit's format now and once more a moment later: a host that has just
    // connected may still change it.
    void refreshUserUnitFormat();
    // While connected: the tap's pending removal is off, and the tap goes on when the bus
    // connection is new or a host check waits for it.
    void keepRenderNotify(bool priorPavirel, bool pavirel);
    void respondToConnectivityChange(bool priorPavirel, bool priorInterAppAudio);
    void updateInterAppAudioHostDetails();
    // Stores the mute the app's activity decides from `in` (the connection states, the unit
    // and the mute flags are filled in here; the caller gives the graph and downstream
    // inputs) unless `neverMuted`, lets the tap follow it, and monitors while `monitor`
    // holds and both connections are up. Returns the mute before.
    bool applyMuteInputs(PVPortMuteInputs in, bool neverMuted, bool monitor);
    void setMonitoring(bool on);
    void installRenderNotify() { renderNotify_.install(userUnit_.get()); }
    void scheduleRemoveRenderNotify();
    void removeRenderNotify();
    std::weak_ptr<PVPublishedAudioPort> weakPublishedSelf() {
        return std::static_pointer_cast<PVPublishedAudioPort>(shared_from_this());
    }

    // Render-shared state.
    mutable std::shared_mutex lock_;  // formats, converters, rings, host callbacks, teardown
    std::atomic<bool> isInvalid_{false};
    std::atomic<bool> iaaConnected_{false};
    std::atomic<bool> pavirelConnected_{false};
    std::atomic<bool> muted_{false};
    PVPortMonitor monitor_;  // its ring and fade are render-shared

    // Main-thread state.
    // The published component, its connection listener, the hub's request and the hub
    // check (host callbacks under lock_).
    PVInterAppConnection interAppConnection_;
    std::shared_ptr<audio::OutputUnit> userUnit_;
    std::shared_ptr<audio::OutputUnit> ownUnit_;
    PVPortRenderNotify renderNotify_;
    PVPortAppActivity appActivity_;
    PVPortAppLife appLife_;  // delivers the app's background, foreground and interruptions
    bool sharingUnit_ = false;
    std::weak_ptr<PVSenderPortController> controller_;

  private:
    const bool intermediateReportsHost_;
};
