#pragma once
// VZAEExperimentRequestBuilder — keeps the SDK properties of the registered SDKs and
// assembles the ExperimentRequest of each fetch: the app and device description and one
// client property per SDK that can be described.
//
// What a caller may rely on:
// - Thread-safe: properties are added on the manager's queue and requests built on the
//   task manager's worker queue. Properties are never removed; a later one of a name
//   replaces the earlier one.
// - The request always carries the app property, also when no SDK could be described.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/experiments/VZAESDKProperty.h"
#include "analytics/messages/VZAPBAppProperty.h"
#include "analytics/messages/VZAPBExperimentRequest.h"

class VZAEExperimentRequestBuilder {
  public:
    static VZAEExperimentRequestBuilder& sharedInstance();
    VZAEExperimentRequestBuilder() = default;

    // Null logs 880000 and changes nothing.
    void addSDKProperty(std::shared_ptr<VZAESDKProperty> property);
    VZAPBAppProperty appPropertyProto() const;
    VZAPBExperimentRequest request() const;

    // Where the hashed key comes from for SDKs without a diversion key; empty: the shared
    // identity's app instance ID.
    void setAppInstanceIDSource(VZAESDKProperty::AppInstanceIDSource source);

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<VZAESDKProperty>> clientPropertyBySDKName_;
    VZAESDKProperty::AppInstanceIDSource appInstanceIDSource_;
};
