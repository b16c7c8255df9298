/*
 * Keeps what a published inter-app port needs: its component descriptions, its connection
 * listener, its request registration and the check of whether the connected host is the hub. On
 * the main thread the port publishes and listens through attach(), reads the host with readHost()
 * and polls for the answer with pollHostCheck(). Render threads answer through checkPavirelHost().
 * Changes reach the port through its delegate on the main queue, and only while owner_ is alive.
 */
#include "pavirel/ports/PVInterAppConnection.h"

#include <cstdlib>

#include "pavirel/ports/PVInfoPlistAudioComponent.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Device.h"

void PVInterAppConnection::checkInfoPlist() {
    const PVInfoPlistAudioComponent entry = PVFindInfoPlistAudioComponent(description_);
    PVAssertCondition(entry.found,
                      "You must declare this audio component within your Info.plist's AudioComponents list",
                      logFile_, __LINE__);
    componentVersion_ = entry.version;
    componentName_ = entry.name;
}

void PVInterAppConnection::registerAdditionalDescription(const audio::ComponentDescription& d) {
    // A slot with type 0 is free. The first free slot takes d, and once all five slots are used,
    // further descriptions are dropped.
    for (auto& slot : additionalDescriptions_)
        if (slot.type == 0) {
            slot = d;
            return;
        }
}

bool PVInterAppConnection::isOurNode(const audio::ComponentDescription& node) const {
    bool ours = node.sameComponent(description_);
    for (auto& d : additionalDescriptions_)
        if (d.type != 0 && node.sameComponent(d)) ours = true;
    return ours;
}

void PVInterAppConnection::publish(audio::OutputUnit& unit) {
    if (auto s = unit.publish(description_, componentName_, componentVersion_))
        PVLogOSStatus(s, "AudioOutputUnitPublish", logFile_, __LINE__);
}

audio::Status PVInterAppConnection::listen(audio::OutputUnit& unit) {
    const audio::Status s =
        unit.addPropertyListener(audio::Property::IsInterAppConnected, PVInterAppConnectionListener, this);
    listenerSet_ = true;
    return s;
}

void PVInterAppConnection::removeListener(audio::OutputUnit& unit) {
    unit.removePropertyListener(audio::Property::IsInterAppConnected, PVInterAppConnectionListener, this);
}

bool PVInterAppConnection::attach(audio::OutputUnit& unit) {
    publish(unit);
    // The listener is added before the state is read, so a change after the read is still
    // reported. A failed read leaves connected false.
    listen(unit);
    bool connected = false;
    unit.isInterAppConnected(&connected);
    return connected;
}

void PVInterAppConnection::startListeningForRequests(std::weak_ptr<PVRequestListenerDelegate> listener,
                                                     const std::string& portName) {
    if (!requestManager_.expired()) return;
    // Without a default manager nothing is stored, so a later call tries again.
    if (auto manager = PVRequestResponseManager::defaultManager()) {
        listenerSelf_ = std::move(listener);
        manager->addListener(listenerSelf_, "portWillDisconnectIAA", portName);
        requestManager_ = manager;
    }
}

void PVInterAppConnection::stopListeningForRequests() {
    auto manager = requestManager_.lock();
    // Cleared first, so a later start registers afresh even while the removal is still queued.
    requestManager_.reset();
    // The expired reference still names the port's registration.
    if (!manager) return;
    // The manager's tables live on the main queue; a port may end on another thread.
    if (dispatch::Queue::main().isCurrent())
        manager->removeListener(listenerSelf_);
    else
        dispatch::Queue::main().async(
            [manager, listener = listenerSelf_] { manager->removeListener(listener); });
}

audio::Status PVInterAppConnection::checkPavirelHost() {
    const audio::HostCallbacks& cb = hostCallbacks;
    if (!cb.transportStateProc2) return audio::status::invalidProperty;
    double start = 0, end = 0;
    // Only the cycle's start and end beats are asked for; the other outputs are passed as null.
    const audio::Status s =
        cb.transportStateProc2(cb.hostUserData, nullptr, nullptr, nullptr, nullptr, nullptr, &start, &end);
    if (s != 0) return s;  // still pending: asked again next cycle
    // The result is stored before the flag is cleared, so the poller that sees the flag false
    // reads this answer.
    hostCheckResult.store(start == kHubCycleStartBeat && end == kHubCycleEndBeat);
    pendingHostCheck.store(false);
    return s;
}

void PVInterAppConnection::forgetHost() {
    // Cancelling the timer keeps an earlier poll from telling the delegate anything after the host
    // has gone.
    hostCheckTimer_.cancel();
    hostURL_.reset();
    hostIsPavirel_ = false;
}

bool PVInterAppConnection::readHost(audio::OutputUnit& unit, std::shared_mutex& lock) {
    std::string url;
    const bool haveURL = unit.peerURL(&url) == 0;
    audio::HostCallbacks callbacks;
    const bool haveCallbacks = unit.hostCallbacks(&callbacks) == 0;
    if (haveCallbacks) {
        // Render threads read hostCallbacks under the shared lock, so the copy is made under the
        // exclusive one.
        std::unique_lock guard(lock);
        hostCallbacks = callbacks;
    }
    hostURL_ = haveURL && !url.empty() ? std::optional<std::string>(url) : std::nullopt;
    // A system version of "14.2" reads as 14.2 and passes; "13.7" does not.
    const double version = std::atof(fnd::Device::current().systemVersion().c_str());
    return haveCallbacks && callbacks.transportStateProc2 && version >= 14;
}

void PVInterAppConnection::pollHostCheck() {
    // Holding the owner keeps this alive while the work runs.
    hostCheckTimer_ = dispatch::Queue::main().after(0.1, [weak = owner_, this] {
        auto owner = weak.lock();
        if (!owner) return;
        // There is no answer yet, so the check is looked at again in another 0.1 s.
        if (pendingHostCheck.load()) {
            pollHostCheck();
            return;
        }
        // The change notifications go out only when the value changes, but the delegate hears of
        // every finished check.
        if (hostIsPavirel_ != hostCheckResult.load()) {
            owner->willChange("interAppAudioHostIsPavirel");
            hostIsPavirel_ = hostCheckResult.load();
            owner->didChange("interAppAudioHostIsPavirel");
        }
        delegate_->hostCheckDidFinish();
    });
}

void PVInterAppConnectionListener(void* ref, audio::Unit* unit, audio::Property, audio::Scope,
                                  audio::Element) {
    auto* connection = static_cast<PVInterAppConnection*>(ref);
    bool connected = false;
    // A failed read is reported as a disconnection.
    if (auto s = unit->isInterAppConnected(&connected)) {
        PVLogOSStatus(s, "kAudioUnitProperty_IsInterAppConnected", connection->logFile_, __LINE__);
        connected = false;
    } else if (connected) {
        audio::ComponentDescription node;
        // If the node cannot be read, the connection is still reported as this port's.
        if (auto s2 = unit->nodeComponentDescription(&node)) {
            PVLogOSStatus(s2, "kAudioOutputUnitProperty_NodeComponentDescription", connection->logFile_,
                          __LINE__);
        } else if (!connection->isOurNode(node)) {
            return;  // another node of the same unit
        }
    }
    // The platform's thread: the port's state changes on the main thread.
    dispatch::Queue::main().async([weak = connection->owner_, delegate = connection->delegate_, connected] {
        // The delegate pointer is used only while the owner that keeps it is alive.
        if (auto owner = weak.lock()) delegate->IAAConnectionDidChange(connected);
    });
}
