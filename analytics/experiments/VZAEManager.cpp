/*
 * Coordinates experiment clients for registered SDKs. It keeps per-name maps of clients, default
 * flags, and the activated, pending and launched snapshots, all guarded by mutex_. Public calls
 * run on one serial queue: registration and reset post asynchronously, while lookups, activation
 * and status checks run synchronously on it, so a lookup issued after a registration sees it. As
 * the task manager's delegate, it loads stored snapshots at start, records each fetch's pending
 * snapshots, and notifies client delegates. lookUpFlag resolves a flag from the activated
 * snapshot, then the launched one, then the registered default.
 */
#include "analytics/experiments/VZAEManager.h"

#include <algorithm>
#include <cmath>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/experiments/VZAEExperimentRequestBuilder.h"
#include "analytics/experiments/VZAETaskManager.h"
#include "analytics/messages/VZAFlagValue.h"
#include "analytics/model/VZAMeasurementError.h"
#include "platform/dispatch/Clock.h"

namespace {

constexpr double kVZAEManagerStaleInterval = 259'200;  // 3 days

double VZAEManagerNow() {
    // Time comes from dispatch::Clock, so activation stamps and the staleness check use whatever
    // clock that supplies.
    return dispatch::Clock::date().unixSeconds();
}

fnd::Value VZAEManagerDescription(const VZAESnapshot* snapshot) {
    // With no snapshot the log receives a null value. Otherwise the text looks like "sdk (2
    // experiments)".
    if (!snapshot) return {};
    return fnd::Value(snapshot->SDKName() + " (" + std::to_string(snapshot->experiments().size()) +
                      " experiments)");
}

}  // namespace

VZAEMonitor& VZAEManager::monitor() {
    return VZAEMonitor::shared();
}

int64_t VZAEManager::version() {
    const std::string text = "10000000";
    if (text.size() < 4) return 0;
    // Drops the last three digits: "10000000" gives "10000", which is 10000.
    return std::stoll(text.substr(0, text.size() - 3));
}

std::shared_ptr<VZAEManager> VZAEManager::sharedInstance() {
    // Lives for the process, like analytics' other process-wide objects: its task manager's
    // network client waits on a queue as it goes, which a destructor run at exit (after the
    // main thread's thread-locals are gone) cannot do.
    static const auto* shared = new std::shared_ptr<VZAEManager>([] {
        auto manager = create();
        // The task manager is started once, when the shared manager is first created.
        manager->taskManager()->startTaskManager();
        return manager;
    }());
    return *shared;
}

std::shared_ptr<VZAEManager> VZAEManager::create(std::shared_ptr<VZAETaskManager> taskManager) {
    // When no task manager is passed, a new one is created.
    if (!taskManager) taskManager = VZAETaskManager::create();
    // The manager is owned by a shared_ptr from the start, so weak_from_this and shared_from_this
    // work in its callbacks.
    std::shared_ptr<VZAEManager> manager(new VZAEManager(taskManager));
    // The task manager's delegate is set only after the manager is fully built and owned.
    taskManager->setDelegate(manager);
    return manager;
}

VZAEManager::VZAEManager(std::shared_ptr<VZAETaskManager> taskManager)
    : taskManager_(std::move(taskManager)),
      queue_(dispatch::Queue::serial("VZAEExperimentSerialQueue",
                                     dispatch::Queue::global(dispatch::Priority::Background))) {}

VZAEManager::~VZAEManager() = default;

std::shared_ptr<VZAEClient> VZAEManager::registeredClient(const std::string& SDKName) const {
    // This takes mutex_ itself, so callers must not already hold it.
    std::lock_guard lock(mutex_);
    auto it = registeredClientsBySDKName_.find(SDKName);
    return it == registeredClientsBySDKName_.end() ? nullptr : it->second;
}

std::shared_ptr<VZAEClient> VZAEManager::registerSDKProperty(std::shared_ptr<VZAESDKProperty> property,
                                                             const DefaultFlags& defaultFlags) {
    if (!property) {
        monitor().logWithLevel(0, 800000, "Cannot register client with a nil SDK property");
        return nullptr;
    }
    const std::string name = property->name();
    if (name.empty()) {
        monitor().logWithLevel(0, 800001, "Cannot register experiment client with no SDK name");
        return nullptr;
    }
    std::vector<VZAPBFlag> flags;
    std::map<std::string, VZAPBFlag> flagsByName;
    for (const auto& [flagName, value] : defaultFlags) {
        auto flag = VZAFlagWithDefaultValue(flagName, value);
        if (!flag) {
            monitor().logWithLevel(0, 800002,
                                   "Cannot register experiment client invalid flags. Flag name, value",
                                   flagName, value);
            // One invalid default flag rejects the whole registration, and nothing is stored.
            return nullptr;
        }
        flags.push_back(*flag);
        // The defaults are keyed by the flag name's string; if a name repeats, the later flag wins
        // here while both stay in the client's flag list.
        flagsByName.insert_or_assign(flagName.stringValue(), *flag);
    }
    // The client gets a weak reference, so it does not keep the manager alive.
    auto client = VZAEClient::create(property, flags, weak_from_this());
    if (!client) {
        monitor().logWithLevel(1, 800004, "Cannot register client. SDK name", name);
        return nullptr;
    }
    auto self = shared_from_this();
    dispatchAsyncOnSerialQueue([self, client, property, name, flagsByName = std::move(flagsByName)] {
        {
            std::lock_guard lock(self->mutex_);
            if (self->registeredClientsBySDKName_.count(name))
                monitor().logWithLevel(3, 800003,
                                       "Registered an SDK that has already registered. Default flags will be "
                                       "overwritten. SDK name",
                                       name);
            // Registering again replaces both the client and its defaults, after logging 800003.
            self->registeredClientsBySDKName_.insert_or_assign(name, client);
            self->defaultFlagsBySDKName_.insert_or_assign(name, flagsByName);
        }
        // The property is added to the request builder, so later fetches ask for this SDK.
        VZAEExperimentRequestBuilder::sharedInstance().addSDKProperty(property);
        monitor().logWithLevel(8, 800005, "Registered client", name);
    });
    return client;
}

std::shared_ptr<VZAEClient> VZAEManager::clientForSDKName(const std::string& SDKName) {
    if (SDKName.empty()) {
        monitor().logWithLevel(0, 800007, "Cannot find the client for empty SDK Name");
        return nullptr;
    }
    // The lookup runs on the serial queue, so any registration posted earlier has already been
    // stored.
    return queue_.sync([&] { return registeredClient(SDKName); });
}

fnd::Value VZAEManager::lookUpFlag(const std::string& flagName, const std::string& SDKName,
                                   bool withDefault) {
    if (SDKName.empty()) {
        monitor().logWithLevel(0, 800010, "Cannot retrieve flag value for empty SDK name");
        return {};
    }
    if (flagName.empty()) {
        monitor().logWithLevel(0, 800011, "Cannot retrieve flag value for empty flag name");
        return {};
    }
    return queue_.sync([&]() -> fnd::Value {
        std::lock_guard lock(mutex_);
        // An SDK whose registration has not yet run on the queue is reported here (800012).
        if (!registeredClientsBySDKName_.count(SDKName)) {
            monitor().logWithLevel(3, 800012, "SDK is not registered yet", SDKName);
            return {};
        }
        auto defaults = defaultFlagsBySDKName_.find(SDKName);
        if (defaults == defaultFlagsBySDKName_.end()) {
            monitor().logWithLevel(3, 800013, "Cannot get flag for unregistered SDK. SDK name, flag name",
                                   SDKName, flagName);
            return {};
        }
        auto defaultFlag = defaults->second.find(flagName);
        if (defaultFlag == defaults->second.end()) {
            monitor().logWithLevel(3, 800014, "Cannot get flag for unregistered flag. SDK name, flag name",
                                   SDKName, flagName);
            return {};
        }
        auto activated = activatedSnapshotsBySDKName_.find(SDKName);
        const VZAESnapshot* activatedSnapshot =
            activated == activatedSnapshotsBySDKName_.end() ? nullptr : &activated->second;
        monitor().logWithLevel(8, 800015,
                               "Looking for activated flag. SDK name, flag name, activated snapshot", SDKName,
                               flagName, VZAEManagerDescription(activatedSnapshot));
        // An activated flag with a null value does not end the search; the launched snapshot is
        // tried next.
        if (activatedSnapshot)
            if (auto value = VZAFlagValue(activatedSnapshot->flagByName(flagName)); !value.isNull())
                return value;
        auto launched = launchedSnapshotsBySDKName_.find(SDKName);
        const VZAESnapshot* launchedSnapshot =
            launched == launchedSnapshotsBySDKName_.end() ? nullptr : &launched->second;
        monitor().logWithLevel(
            8, 800016,
            "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched flag",
            SDKName, flagName, VZAEManagerDescription(launchedSnapshot));
        if (launchedSnapshot)
            if (auto value = VZAFlagValue(launchedSnapshot->flagByName(flagName)); !value.isNull())
                return value;
        // With withDefault false, a flag missing from both snapshots gives a null value instead of
        // the registered default.
        if (!withDefault) return {};
        auto value = VZAFlagValue(&defaultFlag->second);
        monitor().logWithLevel(
            8, 800019,
            "Cannot find launched flag. Returned the default flag value. SDK name, flag name, default flag",
            SDKName, flagName, value);
        return value;
    });
}

bool VZAEManager::activateSnapshotOfSDK(const std::string& SDKName, fnd::Error* error) {
    if (SDKName.empty()) {
        VZASetError(error, 1, "SDK name cannot be empty");
        monitor().logWithLevel(3, 800022, "Cannot activate a pending snapshot for an empty SDK name");
        return false;
    }
    const bool activated = queue_.sync([&] {
        // The pending snapshot and the time are saved, so the task manager can persist them after
        // the lock is released.
        std::optional<VZAESnapshot> pending;
        double now = 0;
        {
            std::lock_guard lock(mutex_);
            auto it = pendingSnapshotsBySDKName_.find(SDKName);
            if (it == pendingSnapshotsBySDKName_.end()) {
                monitor().logWithLevel(3, 800023, "No pending snapshot to activate. SDK name", SDKName);
                return false;
            }
            pending = it->second;
            now = VZAEManagerNow();
            auto fresh = VZAESnapshot::create(SDKName, {});
            if (!fresh) return false;
            fresh->setTimestamp(now);
            // Experiments with a nonzero ID give their flags to a fresh activated snapshot. The ID
            // 0 experiment replaces the launched snapshot. For example, pending {0, 5, 6} gives
            // activated flags from 5 and 6 and launched {0}.
            for (const auto& experiment : pending->experiments()) {
                if (experiment.experimentID() != 0) {
                    fresh->addFlags(experiment.flags(), experiment.experimentID());
                } else if (auto launched = VZAESnapshot::create(SDKName, {experiment})) {
                    launchedSnapshotsBySDKName_.insert_or_assign(SDKName, std::move(*launched));
                }
            }
            // The activated snapshot is replaced even when every pending experiment had ID 0.
            activatedSnapshotsBySDKName_.insert_or_assign(SDKName, std::move(*fresh));
            pendingSnapshotsBySDKName_.erase(it);
        }
        // Persisting runs outside mutex_ but still on the serial queue, so another activation
        // cannot interleave.
        taskManager_->activatePendingSnapshot(pending, now);
        return true;
    });
    if (activated) monitor().logWithLevel(8, 800028, "Successfully activated a snapshot of SDK", SDKName);
    return activated;
}

// The result is −1 for an empty or unregistered name, −2 when there is no activated snapshot or
// its timestamp is not positive, 1 when the timestamp is more than three days from now in either
// direction, and 0 otherwise. For example, a timestamp exactly 259'200 seconds ago gives 0.
int64_t VZAEManager::activatedSnapshotStatusOfSDKName(const std::string& SDKName) {
    if (SDKName.empty()) {
        monitor().logWithLevel(0, 800024, "Cannot check activated snapshot for empty SDK Name");
        return -1;
    }
    return queue_.sync([&]() -> int64_t {
        std::lock_guard lock(mutex_);
        if (!registeredClientsBySDKName_.count(SDKName)) return -1;
        auto it = activatedSnapshotsBySDKName_.find(SDKName);
        if (it == activatedSnapshotsBySDKName_.end() || !(it->second.timestamp() > 2.220446049250313e-16))
            return -2;
        return std::fabs(it->second.timestamp() - VZAEManagerNow()) > kVZAEManagerStaleInterval ? 1 : 0;
    });
}

void VZAEManager::resetToDefaultsOfSDKName(const std::string& SDKName) {
    if (SDKName.empty()) {
        monitor().logWithLevel(0, 800025, "Cannot reset to defaults for empty SDK Name");
        return;
    }
    queue_.sync([&] {
        bool removed = false;
        {
            std::lock_guard lock(mutex_);
            // Only the activated snapshot is dropped; the pending and launched snapshots stay.
            removed = activatedSnapshotsBySDKName_.erase(SDKName) > 0;
        }
        // A name with no activated snapshot is reported as unregistered, and the task manager is
        // not told.
        if (!removed) {
            monitor().logWithLevel(0, 800026, "Cannot reset to defaults for unregistered SDK name", SDKName);
            return;
        }
        taskManager_->resetToDefaultsForSDKName(SDKName);
        monitor().logWithLevel(8, 800027, "Reset all experiments to default. SDK name", SDKName);
    });
}

void VZAEManager::reset() {
    std::weak_ptr<VZAEManager> weak = weak_from_this();
    // The reset is posted, so it runs after work queued before it; a manager already destroyed is
    // skipped.
    dispatchAsyncOnSerialQueue([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The task manager is reset before the in-memory maps are cleared.
        self->taskManager_->reset();
        std::lock_guard lock(self->mutex_);
        self->activatedSnapshotsBySDKName_.clear();
        self->pendingSnapshotsBySDKName_.clear();
        self->launchedSnapshotsBySDKName_.clear();
    });
}

std::vector<int64_t> VZAEManager::experimentIDs() {
    return queue_.sync([&] {
        std::vector<int64_t> ids;
        std::lock_guard lock(mutex_);
        for (const auto& [name, client] : registeredClientsBySDKName_) {
            // Clients with a diversion key are left out of the list.
            if (client->SDKProperty()->diversionKey()) continue;
            auto it = activatedSnapshotsBySDKName_.find(name);
            if (it == activatedSnapshotsBySDKName_.end()) continue;
            for (const auto& experiment : it->second.experiments()) ids.push_back(experiment.experimentID());
        }
        // The IDs are sorted ascending; an ID used by more than one SDK appears once per SDK.
        std::sort(ids.begin(), ids.end());
        return ids;
    });
}

bool VZAEManager::taskManagerShouldFetchExperiments(VZAETaskManager&) {
    std::vector<std::shared_ptr<VZAEClient>> clients;
    {
        std::lock_guard lock(mutex_);
        // The clients are copied under the lock, so delegates are asked without holding mutex_.
        for (const auto& [name, client] : registeredClientsBySDKName_) clients.push_back(client);
    }
    for (const auto& client : clients) {
        auto delegate = client->delegate();
        // A client with no delegate, or one that does not answer, counts as wanting a fetch. The
        // answer is true as soon as any client agrees, and false only when every client declines
        // or none is registered.
        if (!delegate || !delegate->respondsToShouldFetchExperiments() ||
            delegate->shouldFetchExperimentsForClient(client))
            return true;
    }
    return false;
}

void VZAEManager::taskManagerDidStart(VZAETaskManager&,
                                      const std::optional<std::vector<VZAESnapshot>>& activated,
                                      const std::optional<std::vector<VZAESnapshot>>& pending,
                                      const std::optional<std::vector<VZAESnapshot>>& launched) {
    std::weak_ptr<VZAEManager> weak = weak_from_this();
    // The lists are stored on the serial queue, so they land in order with other posted work; a
    // manager already gone ignores them.
    dispatchAsyncOnSerialQueue([weak, activated, pending, launched] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        auto store = [](std::map<std::string, VZAESnapshot>& map,
                        const std::optional<std::vector<VZAESnapshot>>& list) {
            // A missing list leaves that map as it is; a present list overwrites entries with the
            // same name and keeps the others.
            if (!list) return;
            for (const auto& snapshot : *list) map.insert_or_assign(snapshot.SDKName(), snapshot.copy());
        };
        store(self->activatedSnapshotsBySDKName_, activated);
        store(self->pendingSnapshotsBySDKName_, pending);
        store(self->launchedSnapshotsBySDKName_, launched);
    });
}

void VZAEManager::taskManagerDidFinishFetching(VZAETaskManager&, const std::vector<VZAESnapshot>& snapshots,
                                               const std::map<std::string, fnd::Error>& errors) {
    // With nothing fetched and no errors, nothing is posted.
    if (snapshots.empty() && errors.empty()) {
        monitor().logWithLevel(3, 800020, "No pending snapshots to notify the clients");
        return;
    }
    std::weak_ptr<VZAEManager> weak = weak_from_this();
    dispatchAsyncOnSerialQueue([weak, snapshots, errors] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<VZAESnapshot> collected;
        for (const auto& snapshot : snapshots) {
            VZAESnapshot copy = snapshot.copy();
            // registeredClient takes mutex_ itself, which is why the lock below is taken only
            // after it.
            auto client = self->registeredClient(copy.SDKName());
            auto delegate = client ? client->delegate() : nullptr;
            if (delegate && delegate->respondsToClientDidReceiveNewSnapshot()) {
                // Snapshots for SDKs that activate manually are marked as such and collected to be
                // saved through the task manager.
                copy.setManuallyActivated(true);
                collected.push_back(copy);
            }
            std::lock_guard lock(self->mutex_);
            // Every fetched snapshot replaces the in-memory pending one of its SDK, whether or not
            // it was collected.
            self->pendingSnapshotsBySDKName_.insert_or_assign(copy.SDKName(), std::move(copy));
        }
        for (const auto& [name, error] : errors) {
            auto client = self->registeredClient(name);
            auto delegate = client ? client->delegate() : nullptr;
            if (delegate && delegate->respondsToDidReceiveFetchError())
                delegate->clientDidReceiveFetchError(client, error);
        }
        // Only the collected, manually activated snapshots are passed on to be saved as pending.
        if (!collected.empty()) self->taskManager_->upsertPendingSnapshots(collected);
    });
}

void VZAEManager::taskManagerDidUpsertPendingSnapshots(VZAETaskManager&,
                                                       const std::vector<VZAESnapshot>& snapshots) {
    // This looks clients up through registeredClient, so the caller must not hold mutex_.
    for (const auto& snapshot : snapshots) {
        auto client = registeredClient(snapshot.SDKName());
        auto delegate = client ? client->delegate() : nullptr;
        if (!delegate || !delegate->respondsToClientDidReceiveNewSnapshot()) {
            monitor().logWithLevel(0, 800021,
                                   "Cannot notify new snapshot for SDK because the delegate does not "
                                   "implement -clientDidReceiveNewSnapshot:",
                                   snapshot.SDKName());
            continue;
        }
        std::optional<dispatch::Queue> queue;
        if (delegate->respondsToQueue()) queue = delegate->queue();
        // A delegate without its own queue is notified on the main queue.
        if (!queue) queue = dispatch::Queue::main();
        // The block holds shared pointers to the delegate and the client, so both stay alive until
        // the notice runs.
        queue->async([delegate, client] { delegate->clientDidReceiveNewSnapshot(client); });
    }
}
