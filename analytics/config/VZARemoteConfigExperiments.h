#pragma once
// VZARemoteConfigExperiments — the measurement library as a client of its own experiments
// manager: it registers the SDK "vez_uzizadirare" with four integer defaults, learns of
// new snapshots (on the main queue), activates them when the upload cycle asks, and
// answers the flags that may override three switches of the remote configuration.
//
// What a caller may rely on:
// - snapshotFlag() answers only what a snapshot carries (activated, else launched): the
//   registered default 0 never hides a switch's setting.
// - activateNewSnapshot() activates only after a new-snapshot notice, once per notice.
// - The notice, the question whether to fetch and the dynamic properties may arrive on any
//   thread; the state they touch is locked or atomic.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/experiments/VZAEClient.h"
#include "analytics/experiments/VZAEExperimentObserverDelegate.h"
#include "analytics/experiments/VZAESDKPropertyProviderDelegate.h"
#include "platform/foundation/Value.h"

class VZAEManager;

class VZARemoteConfigExperiments : public VZAEExperimentObserverDelegate,
                                   public VZAESDKPropertyProviderDelegate,
                                   public std::enable_shared_from_this<VZARemoteConfigExperiments> {
  public:
    static constexpr const char* kSDKName = "vez_uzizadirare";
    using PropertiesProvider = std::function<std::optional<std::map<std::string, std::string>>()>;

    // Registers with `manager` and activates a snapshot left pending (29023 when that fails
    // with an error). Null without a manager or when the registration is refused.
    static std::shared_ptr<VZARemoteConfigExperiments> create(std::shared_ptr<VZAEManager> manager,
                                                              int64_t libraryVersion,
                                                              PropertiesProvider provider);

    // The flag's value when a snapshot carries it; null otherwise.
    fnd::Value snapshotFlag(const std::string& name) const;
    // The flag's value, the registered default included.
    fnd::Value flag(const std::string& name) const;
    bool activateNewSnapshot();
    bool hasNewSnapshot() const;
    std::vector<int64_t> experimentIDs() const;
    void resetManager();
    // Whether the measurement controller is enabled (asked before each fetch); unset: yes.
    void setShouldFetchHandler(std::function<bool()> handler);
    // The owner goes away: no more dynamic properties are asked of it.
    void detach();

    const std::shared_ptr<VZAEClient>& client() const { return client_; }
    const std::shared_ptr<VZAEManager>& manager() const { return manager_; }

    // VZAEExperimentObserverDelegate.
    bool respondsToClientDidReceiveNewSnapshot() const override { return true; }
    void clientDidReceiveNewSnapshot(const std::shared_ptr<VZAEClient>&) override;
    bool respondsToDidReceiveFetchError() const override { return true; }
    void clientDidReceiveFetchError(const std::shared_ptr<VZAEClient>&, const fnd::Error& error) override;
    bool respondsToShouldFetchExperiments() const override { return true; }
    bool shouldFetchExperimentsForClient(const std::shared_ptr<VZAEClient>&) override;
    // VZAESDKPropertyProviderDelegate.
    bool respondsToDynamicCustomProperties() const override { return true; }
    std::optional<std::map<std::string, std::string>> dynamicCustomPropertiesForSDKProperty(
        const VZAESDKProperty&) override;

  private:
    VZARemoteConfigExperiments(std::shared_ptr<VZAEManager> manager, PropertiesProvider provider)
        : manager_(std::move(manager)), provider_(std::move(provider)) {}

    const std::shared_ptr<VZAEManager> manager_;
    std::shared_ptr<VZAEClient> client_;
    mutable std::mutex mutex_;
    bool hasNewSnapshot_ = false;
    PropertiesProvider provider_;
    std::function<bool()> shouldFetch_;
};
