/*
 * Runs a port that the app publishes on the bus with its own output unit, for senders and filters.
 * It joins the bus controller, the inter-app audio connection, the app's unit and a render notify:
 * connection changes reach `connectivityUpdate` on the main queue, and each mute input calls
 * `updateMuteStatus`. `applyMuteInputs` fills in the connection state, stores the result in
 * `muted_`, lets the render notify follow that need and turns monitoring on or off. Unit swaps and
 * host checks keep the notify in step with `needsRenderNotify`.
 */
#include "pavirel/ports/PVPublishedAudioPort.h"

#include <utility>

#include "pavirel/ports/PVPortAudioSessionInterruption.h"
#include "platform/dispatch/Queue.h"

PVPublishedAudioPort::PVPublishedAudioPort(const char* portClass, audio::RenderProc notify, void* notifyRef,
                                           bool intermediateReportsHost)
    : monitor_(portClass),
      interAppConnection_(portClass),
      renderNotify_(notify, notifyRef, portClass),
      intermediateReportsHost_(intermediateReportsHost) {}

// ---------------------------------------------------------------- controller side

void PVPublishedAudioPort::wasAddedToPavirelController(const std::shared_ptr<PVSenderPortController>& controller) {
    controller_ = controller;
    // Request listening starts only for a controller that is not the bus itself; a null controller
    // only clears the stored one.
    if (!controller || controller->isPavirel()) return;
    interAppConnection_.startListeningForRequests(std::weak_ptr<PVRequestListenerDelegate>(weakPublishedSelf().lock()),
                                                  name());
}

void PVPublishedAudioPort::wasRemovedFromPavirelController(const std::shared_ptr<PVSenderPortController>&) {
    controller_.reset();
    // Removal drops the graph node and stops listening, so no request reaches a port without a
    // controller.
    setGraphNode(nullptr);
    interAppConnection_.stopListeningForRequests();
}

std::optional<fnd::Value> PVPublishedAudioPort::didReceiveRequest(const std::string& name,
                                                                  const std::optional<std::string>&,
                                                                  const fnd::Value&) {
    // Only this request does anything: it is taken as an inter-app audio disconnection, and no
    // reply is sent back.
    if (name == "portWillDisconnectIAA") IAAConnectionDidChange(false);
    return std::nullopt;
}

void PVPublishedAudioPort::IAAConnectionDidChange(bool connected) {
    // `exchange` gives the previous state, which the connectivity response needs to tell what
    // changed.
    const bool prior = iaaConnected_.exchange(connected);
    respondToConnectivityChange(pavirelConnected_.load(), prior);
}

void PVPublishedAudioPort::respondToConnectivityChange(bool priorPavirel, bool priorInterAppAudio) {
    std::weak_ptr<PVPublishedAudioPort> weak = weakPublishedSelf();
    // The response runs later on the main queue; the weak reference skips it if the port is gone
    // by then.
    dispatch::Queue::main().async([weak, priorPavirel, priorInterAppAudio] {
        if (auto p = weak.lock()) p->connectivityUpdate(priorPavirel, priorInterAppAudio);
    });
}

bool PVPublishedAudioPort::connected() const {
    // A bus connection counts only when it did not come through Pavirel 3 or higher; otherwise the
    // inter-app audio state decides.
    if (!wasConnectedViaPavirel3AndHigher() && pavirelConnected_.load()) return true;
    return iaaConnected_.load();
}

void PVPublishedAudioPort::setIsMutedByPavirel(bool v) {
    PVPort::setIsMutedByPavirel(v);
    updateMuteStatus();
}

void PVPublishedAudioPort::setSharingAudioUnitWithConnectedPort(bool v) {
    sharingUnit_ = v;
    updateMuteStatus();
}

void PVPublishedAudioPort::setAppHasActiveReceiverPort(bool v) {
    appActivity_.setHasActiveReceiverPort(v);
    updateMuteStatus();
}

void PVPublishedAudioPort::setAppHasActiveSenderOrFilterPort(bool v) {
    appActivity_.setHasActiveSenderOrFilterPort(v);
    updateMuteStatus();
}

void PVPublishedAudioPort::applicationWillEnterForeground() {
    // The mute status is updated only when entering the foreground changed the app's activity.
    if (appActivity_.enterForeground()) updateMuteStatus();
}

void PVPublishedAudioPort::audioSessionInterruption(int type, unsigned options) {
    PVPortAudioSessionInterruption(*this, monitor_, ownUnit_.get(), type, options);
}

// ---------------------------------------------------------------- the app's unit

void PVPublishedAudioPort::replaceUserUnit(std::shared_ptr<audio::OutputUnit> unit) {
    // The old unit loses the notify and the inter-app listener before it is replaced, so nothing
    // left on it calls back into the port.
    if (userUnit_) {
        renderNotify_.remove(userUnit_.get());
        interAppConnection_.removeListener(*userUnit_);
    }
    userUnit_ = std::move(unit);
    if (!userUnit_) {
        setMonitoring(false);
        return;
    }
    updateUserAudioUnitFormat();
    const bool prior = iaaConnected_.load();
    // `prior` keeps the inter-app state from before the new unit was attached, so the response
    // sees the change.
    iaaConnected_.store(interAppConnection_.attach(*userUnit_));
    if (pavirelConnected_.load()) {
        installRenderNotify();
        updateMuteStatus();
    }
    respondToConnectivityChange(pavirelConnected_.load(), prior);
}

void PVPublishedAudioPort::refreshUserUnitFormat() {
    if (!userUnit_) return;
    updateUserAudioUnitFormat();
    std::weak_ptr<PVPublishedAudioPort> weak = weakPublishedSelf();
    // The format is read again 0.1 seconds later, since a host that has just connected may still
    // change it.
    dispatch::Queue::main().after(0.1, [weak] {
        if (auto p = weak.lock()) p->updateUserAudioUnitFormat();
    });
}

void PVPublishedAudioPort::keepRenderNotify(bool priorPavirel, bool pavirel) {
    if (!userUnit_) return;
    renderNotify_.cancelRemoval();
    // The notify goes on when the bus connection is new or a host check is waiting for it.
    if ((!priorPavirel && pavirel) || interAppConnection_.pendingHostCheck.load()) installRenderNotify();
}

bool PVPublishedAudioPort::needsRenderNotify() const {
    // Muted, bus-connected or awaiting a host check: each needs the notify to see render cycles.
    return muted_.load() || pavirelConnected_.load() || interAppConnection_.pendingHostCheck.load();
}

void PVPublishedAudioPort::scheduleRemoveRenderNotify() {
    // The removal re-checks the need when it fires; `scheduleRemoval` runs it only while the port
    // still exists.
    renderNotify_.scheduleRemoval(weakPublishedSelf(), [this] { removeRenderNotify(); });
}

void PVPublishedAudioPort::removeRenderNotify() {
    // The need may have come back during the delay, in which case the notify stays.
    if (needsRenderNotify()) return;
    renderNotify_.remove(userUnit_.get());
}

bool PVPublishedAudioPort::applyMuteInputs(PVPortMuteInputs in, bool neverMuted, bool monitor) {
    const bool before = muted_.load();
    const bool ab = pavirelConnected_.load(), iaa = iaaConnected_.load();
    // Connection, shared-unit, app-unit and muted-by-bus inputs are always taken from the port's
    // current state, overwriting what the caller passed.
    in.pavirel = ab;
    in.interAppAudio = iaa;
    in.sharingUnit = sharingUnit_;
    in.appUnit = userUnit_ != nullptr;
    in.mutedByPavirel = isMutedByPavirel();
    const bool muted = !neverMuted && appActivity_.muted(in);
    muted_.store(muted);
    // Without an app unit there is nothing to tap, so the notify is left alone.
    if (userUnit_)
        renderNotify_.follow(
            muted || interAppConnection_.pendingHostCheck.load(), userUnit_.get(),
            [this] { updateUserAudioUnitFormat(); }, weakPublishedSelf(), [this] { removeRenderNotify(); });
    // Monitoring needs both the bus and inter-app audio connected as well as the caller's request.
    setMonitoring(monitor && ab && iaa);
    // Returns the previous mute state, so the caller can tell whether it changed.
    return before;
}

void PVPublishedAudioPort::setMonitoring(bool on) {
    monitor_.setMonitoring(on, description(), weakPublishedSelf());
}

// ---------------------------------------------------------------- the inter-app host

void PVPublishedAudioPort::updateInterAppAudioHostDetails() {
    auto controller = controller_.lock();
    const bool intermediate = isIntermediatePort();
    // A sender's intermediate port leaves the host to the app's real ports; a filter's
    // reports its host like any other, and only never checks it.
    const bool reports = !intermediate || intermediateReportsHost_;
    // Without inter-app audio the host is forgotten and, if this port reports hosts, the
    // controller's launch URL is cleared.
    if (!iaaConnected_.load()) {
        interAppConnection_.forgetHost();
        if (controller && reports) controller->setHostIAALaunchURL(std::nullopt);
        return;
    }
    if (!reports) return;
    auto unit = audioUnit();
    if (!unit) return;
    // Intermediate ports never check the host; a sender's system input port does not either.
    const bool checks = !intermediate && (intermediateReportsHost_ || !isSystemInputPort());
    if (interAppConnection_.readHost(*unit, lock_) && checks) {
        // The pending flag is set before the notify is installed, so `needsRenderNotify` keeps it
        // on until the check ends.
        interAppConnection_.pendingHostCheck.store(true);
        installRenderNotify();
        // Any earlier check is cancelled before polling starts again, so only one check runs at a
        // time.
        interAppConnection_.cancelHostCheck();
        interAppConnection_.pollHostCheck();
    }
    // The controller gets the host URL after every read, whether or not a check started.
    if (controller) controller->setHostIAALaunchURL(interAppConnection_.hostURL());
}

fnd::Value PVPublishedAudioPort::valueForKey(const std::string& key) const {
    if (key == "pavirelConnected") return fnd::Value(pavirelConnected());
    if (key == "interAppAudioConnected") return fnd::Value(interAppAudioConnected());
    if (key == "interAppAudioHostIsPavirel") return fnd::Value(interAppAudioHostIsPavirel());
    // Keys not handled here fall through to the base port.
    return PVPort::valueForKey(key);
}
