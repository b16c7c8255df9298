#pragma once
// VZAESDKProperty — how an SDK describes itself to the experiments service: its name (the
// key of the SDK everywhere in the experiments client), version, app ID, an optional
// diversion key and custom properties, fixed and dynamic.
//
// What a caller may rely on:
// - proto() hashes "<diversion key>-<SDK name>", or without a diversion key
//   "<app instance ID>-<SDK name>", to 32 lower-case hex digits (MD5); with neither it
//   logs 860001 and gives null, and the SDK is left out of that request.
// - Dynamic custom properties replace fixed ones of the same key; they are asked anew for
//   every request.
// - No locks: the registering SDK sets the fields before it registers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "analytics/experiments/VZAESDKPropertyProviderDelegate.h"
#include "analytics/messages/VZAPBClientProperty.h"

class VZAESDKProperty {
  public:
    using AppInstanceIDSource = std::function<std::optional<std::string>()>;

    explicit VZAESDKProperty(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    int64_t version() const { return version_; }
    void setVersion(int64_t version) { version_ = version; }
    const std::optional<std::string>& appID() const { return appID_; }
    void setAppID(std::optional<std::string> appID) { appID_ = std::move(appID); }
    const std::optional<std::string>& diversionKey() const { return diversionKey_; }
    void setDiversionKey(std::optional<std::string> key) { diversionKey_ = std::move(key); }
    const std::map<std::string, std::string>& customProperties() const { return customProperties_; }
    void setCustomProperties(std::map<std::string, std::string> properties) {
        customProperties_ = std::move(properties);
    }
    std::shared_ptr<VZAESDKPropertyProviderDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<VZAESDKPropertyProviderDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // The client property with the shared identity's app instance ID.
    std::unique_ptr<VZAPBClientProperty> proto() const;
    // The same with the app instance ID from `appInstanceID` (asked only without a
    // diversion key).
    std::unique_ptr<VZAPBClientProperty> proto(const AppInstanceIDSource& appInstanceID) const;

  private:
    const std::string name_;
    int64_t version_ = 0;
    std::optional<std::string> appID_;
    std::optional<std::string> diversionKey_;
    std::map<std::string, std::string> customProperties_;
    std::weak_ptr<VZAESDKPropertyProviderDelegate> delegate_;
};
