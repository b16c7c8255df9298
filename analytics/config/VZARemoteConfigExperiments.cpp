/*
 * Registers the measurement library as an SDK client of an experiments manager. It relays that
 * client's flags, snapshots and fetch questions to its owner. create() registers four integer
 * flags, all defaulting to 0, installs itself as delegate of both the property and the client, and
 * activates any snapshot already pending. mutex_ guards the new-snapshot flag, the fetch handler
 * and the properties provider, because the manager's callbacks may come on other threads.
 */
#include "analytics/config/VZARemoteConfigExperiments.h"

#include "analytics/engine/VZAMonitor.h"
#include "analytics/experiments/VZAEManager.h"

std::shared_ptr<VZARemoteConfigExperiments> VZARemoteConfigExperiments::create(
    std::shared_ptr<VZAEManager> manager, int64_t libraryVersion, PropertiesProvider provider) {
    if (!manager) return nullptr;
    std::shared_ptr<VZARemoteConfigExperiments> experiments(
        new VZARemoteConfigExperiments(std::move(manager), std::move(provider)));
    auto property = std::make_shared<VZAESDKProperty>(kSDKName);
    property->setVersion(libraryVersion);
    property->setDelegate(experiments);
    const fnd::Value zero(int64_t(0));
    experiments->client_ = experiments->manager_->registerSDKProperty(
        property, {{fnd::Value("efficient_engagement_reporting_enabled"), zero},
                   {fnd::Value("random_generator_study_enabled"), zero},
                   {fnd::Value("redundant_engagement_removal_enabled"), zero},
                   {fnd::Value("network_background_session_enabled"), zero}});
    // A refused registration yields null, and the owner then runs without experiments.
    if (!experiments->client_) return nullptr;
    experiments->client_->setDelegate(experiments);
    fnd::Error error;
    // A failure is logged only when it carries an error domain; a failure with an empty domain
    // passes silently.
    if (!experiments->client_->activateLatestSnapshot(&error) && !error.domain().empty())
        VZAMonitor::shared()->logWithLevel(2, 29023, "Cannot activate stale snapshot. Error", error);
    return experiments;
}

fnd::Value VZARemoteConfigExperiments::snapshotFlag(const std::string& name) const {
    return manager_->snapshotFlagValueForFlagName(name, kSDKName);
}

fnd::Value VZARemoteConfigExperiments::flag(const std::string& name) const {
    return (*client_)[name];
}

bool VZARemoteConfigExperiments::hasNewSnapshot() const {
    std::lock_guard lock(mutex_);
    return hasNewSnapshot_;
}

bool VZARemoteConfigExperiments::activateNewSnapshot() {
    // The flag is read under the lock, but activation runs unlocked. It is cleared only after
    // activation succeeds, so a failed attempt can be retried after the next notice.
    if (!hasNewSnapshot()) return false;
    fnd::Error error;
    if (!client_->activateLatestSnapshot(&error)) {
        VZAMonitor::shared()->logWithLevel(2, 29024, "Cannot activate snapshot. Error", error);
        return false;
    }
    std::lock_guard lock(mutex_);
    hasNewSnapshot_ = false;
    return true;
}

std::vector<int64_t> VZARemoteConfigExperiments::experimentIDs() const {
    return manager_->experimentIDs();
}

void VZARemoteConfigExperiments::resetManager() {
    manager_->reset();
}

void VZARemoteConfigExperiments::setShouldFetchHandler(std::function<bool()> handler) {
    std::lock_guard lock(mutex_);
    shouldFetch_ = std::move(handler);
}

void VZARemoteConfigExperiments::detach() {
    std::lock_guard lock(mutex_);
    provider_ = nullptr;
}

void VZARemoteConfigExperiments::clientDidReceiveNewSnapshot(const std::shared_ptr<VZAEClient>&) {
    std::lock_guard lock(mutex_);
    hasNewSnapshot_ = true;
}

void VZARemoteConfigExperiments::clientDidReceiveFetchError(const std::shared_ptr<VZAEClient>&,
                                                            const fnd::Error& error) {
    VZAMonitor::shared()->logWithLevel(2, 29025, "Cannot fetch experiment. Error", error);
}

bool VZARemoteConfigExperiments::shouldFetchExperimentsForClient(const std::shared_ptr<VZAEClient>&) {
    std::function<bool()> handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied under the lock and called outside it. A handler that calls
        // setShouldFetchHandler() therefore does not deadlock on the non-recursive mutex.
        handler = shouldFetch_;
    }
    return handler ? handler() : true;
}

std::optional<std::map<std::string, std::string>>
VZARemoteConfigExperiments::dynamicCustomPropertiesForSDKProperty(const VZAESDKProperty&) {
    std::lock_guard lock(mutex_);
    // The provider runs while the lock is held, so detach() waits for any call in progress to
    // finish before dropping it.
    return provider_ ? provider_() : std::nullopt;
}
