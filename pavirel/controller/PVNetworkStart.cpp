/*
 * Decides when the controller's registry starts its service and publishes. scheduleDeferredStart
 * queues deferredStart for a later main-queue turn, and deferredStart makes a single decision from
 * the stored networking default, the system version, the audio receiver ports and the Info.plist
 * flag. A Pavirel launch URL and hub-hosted sender or filter ports start through startThroughHook,
 * which can wait for the app's preparation hook. Every path ends in startNetworkCommunications,
 * which alone starts the registry and records the default.
 */
#include "pavirel/controller/PVNetworkStart.h"

#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/PVPeerActivation.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/ports/PVPort.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/ApplicationMain.h"

namespace {
bool networkingWasEnabled() {
    return fnd::UserDefaults::standard().boolForKey(kPVDidEnableNetworkingKey);
}

}  // namespace

void PVNetworkStart::scheduleDeferredStart() {
    // The weak reference keeps a controller that went away from starting anything.
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    // The cancellable is kept in deferred_, and the weak check skips the start if the controller
    // has gone by then.
    deferred_ = dispatch::Queue::main().after(0, [this, weak] {
        if (weak.lock()) deferredStart();
    });
}

void PVNetworkStart::deferredStart() {
    // The flag makes the deferred start run once even if it is also called directly.
    if (deferredRan_) return;
    deferredRan_ = true;
    if (networkingWasEnabled()) return startNetworkCommunications();
    // The version string is read as a number, so "13.4" gives 13.4 and starts at once.
    if (fnd::Value(c_.systemVersion()).doubleValue() < 14) return startNetworkCommunications();
    if (c_.audioReceiverPorts().empty()) return;
    if (const fnd::Value* defer = c_.infoDictionary().find("PVShouldDeferNetworkStart");
        defer && defer->boolValue())
        return;
    startNetworkCommunications();
}

bool PVNetworkStart::started() const {
    return c_.registry() && c_.registry()->publishing();
}

void PVNetworkStart::startNetworkCommunications() {
    // With no registry, or one already publishing, it returns before writing the default, so a
    // repeated call changes nothing.
    if (!c_.registry() || c_.registry()->publishing()) return;
    // The default is written before the start, so every later launch starts immediately in
    // deferredStart.
    fnd::UserDefaults::standard().setBool(kPVDidEnableNetworkingKey, true);
    c_.registry()->startService();
    c_.registry()->setPublishing(true);
}

void PVNetworkStart::applicationDidFinishLaunching(const fnd::Notification& notification) {
    const fnd::Value* url = notification.userInfo.find(ui::kLaunchOptionsURLKey);
    if (!url || !url->isString() || !PVURLHasPavirelScheme(url->string())) return;
    c_.setMemberOfActivePavirelSession(true);
    startThroughHook();
}

void PVNetworkStart::conditionallyStartNetworkCommunications() {
    if (started()) return;
    // A port counts as hosted when its "interAppAudioHostIsPavirel" value is true; the first such
    // port ends the search.
    auto hosted = [](const std::vector<std::shared_ptr<PVPort>>& ports) {
        for (const auto& p : ports)
            if (p->valueForKey("interAppAudioHostIsPavirel").boolValue()) return true;
        return false;
    };
    if (hosted(c_.audioSenderPorts()) || hosted(c_.audioFilterPorts())) startThroughHook();
}

void PVNetworkStart::startThroughHook() {
    const auto& hook = c_.prepareForNetworkCommunicationsBlock();
    // The hook is skipped when networking was enabled before or no hook is set; otherwise the hook
    // calls back, and the start happens only if the controller is still alive.
    if (networkingWasEnabled() || !hook) return startNetworkCommunications();
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    hook([this, weak] {
        if (weak.lock()) startNetworkCommunications();
    });
}
