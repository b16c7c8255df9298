#pragma once
// VZAEManager — the experiments client's entry point. An SDK registers with its SDK
// property and default flag values and gets a VZAEClient; the manager keeps per SDK the
// defaults and the activated, pending and launched snapshots in memory, answers lookups
// (activated, then launched, then default), activates pending snapshots, and is the
// delegate of the task manager that loads, fetches and stores in the background.
//
// What a caller may rely on:
// - One serial queue ("VZAEExperimentSerialQueue") orders registration, lookups,
//   activation, status, resets and experiment IDs. Registration and reset are
//   asynchronous, yet a lookup from the registering thread sees the registration.
//   Synchronous calls may come from any thread except that queue itself.
// - Only flags declared at registration can be read; a registration with one invalid
//   default registers nothing.
// - experimentIDs() are ascending, launched experiments (ID 0) and SDKs with a diversion
//   key left out.
// - New-snapshot notices reach an observer on the queue it names, else the main queue;
//   fetch errors on the serial queue.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/experiments/VZAEClient.h"
#include "analytics/experiments/VZAEMonitor.h"
#include "analytics/experiments/VZAESnapshot.h"
#include "analytics/experiments/VZAETaskManagerDelegate.h"
#include "platform/dispatch/Queue.h"

class VZAETaskManager;

class VZAEManager : public VZAETaskManagerDelegate, public std::enable_shared_from_this<VZAEManager> {
  public:
    using DefaultFlags = std::vector<std::pair<fnd::Value, fnd::Value>>;

    // The process-wide experiments log channel.
    static VZAEMonitor& monitor();
    // The version of the experiments library: 10000.
    static int64_t version();
    // The process's manager, made on first use with its task manager started.
    static std::shared_ptr<VZAEManager> sharedInstance();
    // A manager over `taskManager` (made with VZAETaskManager::create() when null), which it
    // becomes the delegate of; the caller starts the task manager.
    static std::shared_ptr<VZAEManager> create(std::shared_ptr<VZAETaskManager> taskManager = nullptr);
    ~VZAEManager() override;

    std::shared_ptr<VZAEClient> registerSDKProperty(std::shared_ptr<VZAESDKProperty> property,
                                                    const DefaultFlags& defaultFlags);
    std::shared_ptr<VZAEClient> clientForSDKName(const std::string& SDKName);
    fnd::Value flagValueForFlagName(const std::string& flagName, const std::string& SDKName) {
        return lookUpFlag(flagName, SDKName, true);
    }
    // The same lookup without the default: null unless the activated or the launched
    // snapshot carries the (declared) flag with a value.
    fnd::Value snapshotFlagValueForFlagName(const std::string& flagName, const std::string& SDKName) {
        return lookUpFlag(flagName, SDKName, false);
    }
    bool activateSnapshotOfSDK(const std::string& SDKName, fnd::Error* error);
    // -1 empty name or not registered; -2 no activated snapshot (or timestamp 0); 0 fresh;
    // 1 more than 3 days from now.
    int64_t activatedSnapshotStatusOfSDKName(const std::string& SDKName);
    void resetToDefaultsOfSDKName(const std::string& SDKName);
    void reset();
    std::vector<int64_t> experimentIDs();

    void dispatchAsyncOnSerialQueue(dispatch::Queue::Work work) const { queue_.async(std::move(work)); }
    void dispatchSyncOnSerialQueue(const dispatch::Queue::Work& work) const { queue_.sync(work); }
    const std::shared_ptr<VZAETaskManager>& taskManager() const { return taskManager_; }

    // VZAETaskManagerDelegate.
    bool respondsToShouldFetchExperiments() const override { return true; }
    bool taskManagerShouldFetchExperiments(VZAETaskManager&) override;
    void taskManagerDidStart(VZAETaskManager&, const std::optional<std::vector<VZAESnapshot>>& activated,
                             const std::optional<std::vector<VZAESnapshot>>& pending,
                             const std::optional<std::vector<VZAESnapshot>>& launched) override;
    void taskManagerDidFinishFetching(VZAETaskManager&, const std::vector<VZAESnapshot>& snapshots,
                                      const std::map<std::string, fnd::Error>& errors) override;
    void taskManagerDidUpsertPendingSnapshots(VZAETaskManager&,
                                              const std::vector<VZAESnapshot>& snapshots) override;

  private:
    explicit VZAEManager(std::shared_ptr<VZAETaskManager> taskManager);
    std::shared_ptr<VZAEClient> registeredClient(const std::string& SDKName) const;
    fnd::Value lookUpFlag(const std::string& flagName, const std::string& SDKName, bool withDefault);

    // The maps are read from the task manager's worker queue too, so they sit behind a
    // mutex; the serial queue orders the operations that belong together.
    mutable std::mutex mutex_;
    std::map<std::string, VZAESnapshot> activatedSnapshotsBySDKName_;
    std::map<std::string, VZAESnapshot> pendingSnapshotsBySDKName_;
    std::map<std::string, VZAESnapshot> launchedSnapshotsBySDKName_;
    std::map<std::string, std::shared_ptr<VZAEClient>> registeredClientsBySDKName_;
    std::map<std::string, std::map<std::string, VZAPBFlag>> defaultFlagsBySDKName_;
    std::shared_ptr<VZAETaskManager> taskManager_;
    dispatch::Queue queue_;
};
