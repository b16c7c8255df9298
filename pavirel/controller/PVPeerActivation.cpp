/*
 * Brings a peer app to the front, either by opening its launch URL on this device or by asking
 * other registry peers to do it with a remote-activation message. activatePeer waits for a delay
 * on the main queue and then calls executeActivatePeer. Only one delayed activation is kept in
 * delayed_: a newer call cancels any older one still waiting. When a completion is given, a
 * Pending record follows the target's inForeground property and finishes once, on success or after
 * kActivationTimeout. The four-argument overload can first activate the controller peer and
 * activate the target only after that succeeds.
 */
#include "pavirel/controller/PVPeerActivation.h"

#include <cctype>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/ports/PVPort.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"

bool PVURLHasPavirelScheme(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    // The string is allocated once and never freed, so it is still valid during static
    // destruction.
    static const std::string& suffix = *new std::string(".pavirel");
    // The check colon <= suffix.size() rejects a scheme that is only ".pavirel" and keeps colon -
    // suffix.size() from wrapping. Example: "x.pavirel:go" has its colon at 9, and the compare
    // from index 1 matches.
    if (colon <= suffix.size() || url.compare(colon - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // A scheme is a letter followed by letters, digits, "+", "-" or ".".
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    // The suffix's own characters pass this loop, because they are letters and '.'.
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char ch = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
    }
    return true;
}

bool PVPeerActivation::openPeerLaunchURL(const std::string& url) {
    if (!PVURLHasPavirelScheme(url)) {
        fnd::log(fnd::format("Refusing to open launch URL %s: not a Pavirel URL", url.c_str()));
        return false;
    }
    ui::Application::shared().openURL(url);
    return true;
}

void PVPeerActivation::executeActivatePeer(const std::shared_ptr<PVPeer>& target) {
    if (!target) return;
    auto self = c_.selfPeer();
    PVLog(1, "%s calls executeActivatePeer:%s", self ? self->name().c_str() : "", target->name().c_str());
    const bool onThisDevice = DBPeerTypeIsLocal(target->type()) || target->type() == kPVPeerStandinType;
    // The URL is opened directly only while this app is active and is not a remote control; every
    // other case falls through to relaying.
    if (onThisDevice && ui::Application::shared().state() == ui::Application::State::Active &&
        !c_.isRemoteControl()) {
        const auto url = target->launchURL();
        PVLog(1, "%s calls openURL: %s", self ? self->name().c_str() : "", url ? url->c_str() : "(null)");
        // A local target without a launch URL is only logged; no message is relayed for it.
        if (url) openPeerLaunchURL(*url);
        return;
    }
    const std::vector<uint8_t> message = PVWriteRemoteActivation(target->name());
    auto targetBus = target->busPeer();
    for (const auto& recipient : c_.registryPeers()) {
        // The message is never sent to the target itself.
        if (recipient == target) continue;
        auto bus = recipient->busPeer();
        const bool relay = c_.isRemoteControl() || target->type() == kPVPeerStandinType ||
                           (DBPeerTypeIsLocal(target->type()) && DBPeerTypeIsLocal(recipient->type())) ||
                           (bus && targetBus && bus->isAtHostWithAddress(targetBus->address()));
        if (relay) PVPeerSendMessage(recipient.get(), message.data(), message.size());
    }
}

// One activation waiting for its target to come to the front.
struct PVPeerActivation::Pending {
    Completion completion;
    fnd::ObservationToken observation;
    dispatch::Cancellable timeout;
    bool done = false;
    // The done flag makes finish one-shot. It also cancels the timeout and invalidates the
    // observation, so the other path cannot report a second result.
    void finish(const std::optional<fnd::Error>& error) {
        if (done) return;
        done = true;
        timeout.cancel();
        if (observation) observation->invalidate();
        if (completion) completion(error);
    }
};

void PVPeerActivation::activatePeer(const std::shared_ptr<PVPeer>& target, double delay,
                                    Completion completion) {
    if (!target) return;
    // A call replaces any activation still waiting for its delay; the replaced activation's
    // completion never runs.
    delayed_.cancel();
    auto self = c_.selfPeer();
    // An already-foreground target succeeds at once only if this app is in the background or the
    // target is this app itself.
    if (target->inForeground() && (!c_.inForeground() || target == self)) {
        if (completion) completion(std::nullopt);
        return;
    }
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    delayed_ = dispatch::Queue::main().after(delay, [this, weak, target, completion] {
        // If the controller is gone when the delay ends, nothing runs, not even the completion.
        if (!weak.lock()) return;
        executeActivatePeer(target);
        if (!completion) return;
        auto pending = std::make_shared<Pending>();
        pending->completion = completion;
        std::weak_ptr<Pending> weakPending = pending;
        // The timeout closure holds pending strongly and keeps it alive until the timeout fires or
        // is cancelled. The observation holds pending only weakly, so no cycle forms.
        pending->timeout = dispatch::Queue::main().after(kActivationTimeout, [pending, target] {
            pending->finish(fnd::Error(kPVPavirelControllerErrorDomain, kTimedOutErrorCode,
                                       fnd::format("Launching peer %s timed out.", target->name().c_str())));
        });
        std::weak_ptr<PVPeer> weakTarget = target;
        pending->observation = target->observe(
            "inForeground", fnd::ObservingOptions::None, [this, weak, weakPending, weakTarget](const auto&) {
                auto p = weakPending.lock();
                auto t = weakTarget.lock();
                if (!p || !t || !weak.lock()) return;
                auto me = c_.selfPeer();
                if (t == me) return;
                if (c_.inForeground() && t->inForeground())
                    PVLog(1, "%s detected a inconsistency while opening peer %s",
                          me ? me->name().c_str() : "", t->name().c_str());
                // Success means the target came to the front and this app left it.
                if (!c_.inForeground() && t->inForeground()) p->finish(std::nullopt);
            });
    });
}

void PVPeerActivation::activatePeer(const std::shared_ptr<PVPeer>& target, double delay,
                                    Completion completion, bool launchPavirelFirst) {
    auto hub = c_.controllerPeer();
    // The hub goes first only when asked, when it exists, when it is not the target and when this
    // app is not the hub.
    if (launchPavirelFirst && hub && target != hub && hub != c_.selfPeer()) {
        std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
        activatePeer(hub, delay, [this, weak, target, completion](const std::optional<fnd::Error>& error) {
            if (!weak.lock()) return;
            if (error) {
                fnd::log(fnd::format("Error occured: Timed out launching peer with name %s.",
                                     target->name().c_str()));
                return;
            }
            // The target is activated with no further delay. After a hub error the caller's
            // completion is never run.
            activatePeer(target, 0, completion);
        });
        return;
    }
    activatePeer(target, delay, completion);
}

void PVPeerActivation::activatePort(const std::shared_ptr<PVPort>& port) {
    // A port whose peer is not a PVPeer is ignored.
    auto peer = port ? std::dynamic_pointer_cast<PVPeer>(port->peer()) : nullptr;
    if (!peer) return;
    fnd::Dictionary info{{"name", fnd::Value(port->name())},
                         {"uniqueIdentifier", fnd::Value(uint64_t(port->uniqueIdentifier()))},
                         {"peerID", fnd::Value(uint64_t(peer->numericUniqueID()))},
                         {"peerName", fnd::Value(peer->name())}};
    // The notification is posted before activation, so observers see it first.
    peer->postNotificationName("PVPortWillLaunchPortNotification", fnd::Value(info));
    executeActivatePeer(peer);
}
