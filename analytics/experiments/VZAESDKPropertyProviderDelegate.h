#pragma once
// VZAESDKPropertyProviderDelegate — where an SDK property gets custom properties that
// change per request. The one method is optional: respondsToDynamicCustomProperties()
// says whether the delegate implements it, and only then is it asked.

#include <map>
#include <optional>
#include <string>

class VZAESDKProperty;

class VZAESDKPropertyProviderDelegate {
  public:
    virtual ~VZAESDKPropertyProviderDelegate() = default;

    virtual bool respondsToDynamicCustomProperties() const { return false; }
    // Asked each time a request is built; nothing adds nothing.
    virtual std::optional<std::map<std::string, std::string>> dynamicCustomPropertiesForSDKProperty(
        const VZAESDKProperty&) {
        return std::nullopt;
    }
};
