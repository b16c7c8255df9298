/*
 * Turns an SDK's registration into the client property message sent in an experiments request. The
 * diversion ID comes from the diversion key, or, when there is none, from an app instance ID
 * fetched lazily through a callback. The name, optional app ID, version and the merged custom
 * properties fill in the rest.
 */
#include "analytics/experiments/VZAESDKProperty.h"

#include "analytics/experiments/VZAEManager.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBCustomProperty.h"
#include "analytics/model/VZAStringAdditions.h"

std::unique_ptr<VZAPBClientProperty> VZAESDKProperty::proto() const {
    // The callback reads the shared identity only when it is called, so the identity is not
    // touched while a diversion key is set.
    return proto([]() -> std::optional<std::string> {
        auto identity = VZAIdentity::sharedInstance();
        return identity ? identity->appInstanceID() : std::nullopt;
    });
}

std::unique_ptr<VZAPBClientProperty> VZAESDKProperty::proto(const AppInstanceIDSource& appInstanceID) const {
    std::optional<std::string> hash;
    // An empty diversion key counts as none. Key "k" with name "sdk" hashes the string "k-sdk".
    if (diversionKey_ && !diversionKey_->empty()) {
        hash = VZAMD5String(*diversionKey_ + "-" + name_);
    } else if (auto instanceID = appInstanceID ? appInstanceID() : std::nullopt;
               instanceID && !instanceID->empty()) {
        hash = VZAMD5String(*instanceID + "-" + name_);
    }
    if (!hash) {
        VZAEManager::monitor().logWithLevel(1, 860001, "Diversion key is empty");
        return nullptr;
    }
    namespace slot = VZAPBSlot::ClientProperty;
    auto message = std::make_unique<VZAPBClientProperty>();
    NanoSetString(message.get(), slot::kDiversionId, fnd::Value(*hash));
    NanoSetString(message.get(), slot::kName, fnd::Value(name_));
    if (appID_) NanoSetString(message.get(), slot::kAppId, fnd::Value(*appID_));
    NanoSetInt64(message.get(), slot::kVersion, version_);

    // This is a copy, so merging dynamic values leaves the registered properties unchanged.
    std::map<std::string, std::string> properties = customProperties_;
    // A released delegate gives null and is skipped. A returned map overrides fixed properties key
    // by key, and keys not in the fixed map are added.
    if (auto provider = delegate(); provider && provider->respondsToDynamicCustomProperties())
        if (auto dynamic = provider->dynamicCustomPropertiesForSDKProperty(*this))
            for (auto& [key, value] : *dynamic) properties.insert_or_assign(key, value);
    // No array is set when no properties remain. Entries go out in ascending key order, because
    // they come from the map.
    if (!properties.empty()) {
        NanoObjectArray array;
        for (const auto& [key, value] : properties) {
            auto property = std::make_shared<VZAPBCustomProperty>();
            NanoSetString(property.get(), VZAPBSlot::CustomProperty::kKey, fnd::Value(key));
            NanoSetString(property.get(), VZAPBSlot::CustomProperty::kValue, fnd::Value(value));
            array.emplace_back(std::move(property));
        }
        NanoSetArray(message.get(), slot::kCustomProperties, array);
    }
    return message;
}
