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

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

class VZAMeasurement;

class VZAMeasurementStartup {
  public:
    explicit VZAMeasurementStartup(VZAMeasurement& measurement) : measurement_(measurement) {}
    // Removes the app-life observers it registered.
    ~VZAMeasurementStartup();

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
};
