#pragma once
// VZAEClient — the handle a registered SDK reads its flags through. It forwards to the
// manager that made it (held weakly) under the SDK's name.
//
// What a caller may rely on:
// - Values are an integer, a double, a bool or a string as the flag carries them; null
//   when the flag was not declared at registration or the manager is gone.
// - activateLatestSnapshot() and hasStaleSnapshot() give false when the manager is gone.
// - Calls may come from any thread except the manager's own serial queue.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/experiments/VZAEExperimentObserverDelegate.h"
#include "analytics/experiments/VZAESDKProperty.h"
#include "analytics/messages/VZAPBFlag.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class VZAEManager;

class VZAEClient : public std::enable_shared_from_this<VZAEClient> {
  public:
    // Null with 830000 for a null property.
    static std::shared_ptr<VZAEClient> create(std::shared_ptr<VZAESDKProperty> property,
                                              std::vector<VZAPBFlag> defaultFlags,
                                              std::weak_ptr<VZAEManager> manager);

    std::string SDKName() const { return SDKProperty_->name(); }
    const std::vector<VZAPBFlag>& defaultFlags() const { return defaultFlags_; }
    const std::shared_ptr<VZAESDKProperty>& SDKProperty() const { return SDKProperty_; }
    std::shared_ptr<VZAEExperimentObserverDelegate> delegate() const;
    void setDelegate(std::weak_ptr<VZAEExperimentObserverDelegate> delegate);

    // An empty name logs 830002.
    fnd::Value valueForFlag(const std::string& flagName) const;
    // The subscript form: an empty name reaches the manager (800011).
    fnd::Value operator[](const std::string& flagName) const;
    bool activateLatestSnapshot(fnd::Error* error);
    bool hasStaleSnapshot() const;
    void resetToDefaults();

  private:
    VZAEClient(std::shared_ptr<VZAESDKProperty> property, std::vector<VZAPBFlag> defaultFlags,
               std::weak_ptr<VZAEManager> manager)
        : SDKProperty_(std::move(property)),
          defaultFlags_(std::move(defaultFlags)),
          manager_(std::move(manager)) {}

    const std::shared_ptr<VZAESDKProperty> SDKProperty_;
    const std::vector<VZAPBFlag> defaultFlags_;
    const std::weak_ptr<VZAEManager> manager_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<VZAEExperimentObserverDelegate> delegate_;
};
