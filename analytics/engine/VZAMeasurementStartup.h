#pragma once
// VZAMeasurementStartup — how the measurement controller switches collection on and off
// and creates its components on the worker queue, including the check that wipes stored
// data when the app's identifiers changed and the choice of the consent in force at start.
//
// What a caller may rely on:
// - Components are created once, on the first successful switch-on, in a fixed order;
//   a failed creation keeps what was made and is retried from the start at the next
//   switch-on. The start tasks run at every switch-on.
// - A deactivated controller never switches on.
// - The components and the collection switch are decided here and kept here; the
//   controller and its features read them through the controller's accessors. Each is
//   written on the worker queue only; the session reporter (which the main thread reads
//   too) is guarded by a lock, the switch is atomic.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

class VZAAudience;
class VZADatabase;
class VZAIdentity;
class VZAMeasurement;
class VZARemoteConfig;
class VZASessionReporter;

class VZAMeasurementStartup {
  public:
    explicit VZAMeasurementStartup(VZAMeasurement& measurement);
    // Removes the app-life observers it registered.
    ~VZAMeasurementStartup();

    // The components; null (or nothing) until the first successful switch-on made them.
    VZADatabase* database() const { return database_.get(); }
    const std::shared_ptr<VZAIdentity>& identity() const { return identity_; }
    const std::shared_ptr<VZARemoteConfig>& remoteConfig() const { return remoteConfig_; }
    const std::shared_ptr<VZAAudience>& audience() const { return audience_; }
    // Any thread.
    std::shared_ptr<VZASessionReporter> sessionReporter() const;
    // Collection on or off, as the last switch on the worker queue left it. Any thread.
    bool isEnabled() const { return enabled_.load(); }
    // After the stored data was wiped: a new session reporter, reporting while collection
    // is on. Worker queue.
    void renewSessionReporter();

    bool shouldEnableMeasurement() const;
    void setEnabled(bool enabled);
    void setEnabledOnWorkerQueue(bool enabled);
    bool startMeasurementOnWorkerQueue();
    void setProspectiveConsentSettings();
    // Any thread: the components exist (read under the creation lock).
    bool didInitializeComponents() const;
    static bool shouldWipeData(const std::string& appID, const std::optional<std::string>& appIDFromZAV,
                               const std::optional<std::string>& appIDFromAdzuv,
                               const std::optional<std::string>& persistedAppIDFromZAV,
                               const std::optional<std::string>& persistedAppIDFromAdzuv);

  private:
    bool initializeComponents();
    void registerLifecycleObservers();
    bool publicInterfacePresent() const;

    VZAMeasurement& measurement_;
    // Held while the components are made; guards didInitializeComponents_.
    mutable std::mutex initializeComponentsLock_;
    bool didInitializeComponents_ = false;
    std::vector<fnd::NotificationCenter::Token> observers_;

    // In the order they are made; they go in the reverse order, the database last.
    std::unique_ptr<VZADatabase> database_;
    std::shared_ptr<VZAIdentity> identity_;
    std::shared_ptr<VZARemoteConfig> remoteConfig_;
    std::shared_ptr<VZAAudience> audience_;
    mutable std::mutex sessionReporterLock_;
    std::shared_ptr<VZASessionReporter> sessionReporter_;
    std::atomic<bool> enabled_{false};
};
