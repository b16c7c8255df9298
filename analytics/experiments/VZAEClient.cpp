/*
 * Gives one registered SDK access to its flags, forwarding every read, activation and reset to the
 * experiments manager under the SDK's name. The manager is held weakly, so each call first locks
 * it; once it is gone, calls give a null value, false or no effect. The delegate is also weak and
 * guarded by its own mutex.
 */
#include "analytics/experiments/VZAEClient.h"

#include "analytics/experiments/VZAEManager.h"

std::shared_ptr<VZAEClient> VZAEClient::create(std::shared_ptr<VZAESDKProperty> property,
                                               std::vector<VZAPBFlag> defaultFlags,
                                               std::weak_ptr<VZAEManager> manager) {
    if (!property) {
        VZAEManager::monitor().logWithLevel(0, 830000, "Cannot initialize the client with nil property");
        return nullptr;
    }
    // The constructor is private, so make_shared cannot reach it. The object is built with new
    // inside a shared_ptr so that shared_from_this works.
    return std::shared_ptr<VZAEClient>(
        new VZAEClient(std::move(property), std::move(defaultFlags), std::move(manager)));
}

std::shared_ptr<VZAEExperimentObserverDelegate> VZAEClient::delegate() const {
    std::lock_guard lock(delegateMutex_);
    // Null once the delegate has been released.
    return delegate_.lock();
}

void VZAEClient::setDelegate(std::weak_ptr<VZAEExperimentObserverDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

fnd::Value VZAEClient::valueForFlag(const std::string& flagName) const {
    if (flagName.empty()) {
        VZAEManager::monitor().logWithLevel(0, 830002, "Cannot get value for empty flag name");
        return {};
    }
    return (*this)[flagName];
}

fnd::Value VZAEClient::operator[](const std::string& flagName) const {
    auto manager = manager_.lock();
    // Unlike valueForFlag, an empty name passes through for the manager to handle.
    return manager ? manager->flagValueForFlagName(flagName, SDKName()) : fnd::Value();
}

bool VZAEClient::activateLatestSnapshot(fnd::Error* error) {
    auto manager = manager_.lock();
    // Short-circuits when the manager is gone, leaving error untouched.
    return manager && manager->activateSnapshotOfSDK(SDKName(), error);
}

bool VZAEClient::hasStaleSnapshot() const {
    auto manager = manager_.lock();
    // True only when the manager reports status 1 for the SDK's activated snapshot.
    return manager && manager->activatedSnapshotStatusOfSDKName(SDKName()) == 1;
}

void VZAEClient::resetToDefaults() {
    if (auto manager = manager_.lock()) manager->resetToDefaultsOfSDKName(SDKName());
}
