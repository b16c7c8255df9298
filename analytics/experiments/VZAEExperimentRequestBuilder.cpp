/*
 * Keeps one SDK property per SDK name and builds the ExperimentRequest for a fetch from those
 * properties and a description of the app and device. A single mutex guards the property map and
 * the app-instance-ID source. request() copies both under the lock and then builds the message
 * outside it, so the properties' proto() calls never run while the lock is held. SDKs whose
 * property yields no message are left out of the request.
 */
#include "analytics/experiments/VZAEExperimentRequestBuilder.h"

#include <algorithm>
#include <cctype>

#include "analytics/experiments/VZAEManager.h"
#include "analytics/messages/NanoAccessors.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Locale.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

VZAEExperimentRequestBuilder& VZAEExperimentRequestBuilder::sharedInstance() {
    // The object is created with new and never deleted, so it stays valid during process exit.
    static VZAEExperimentRequestBuilder& shared = *new VZAEExperimentRequestBuilder;
    return shared;
}

void VZAEExperimentRequestBuilder::addSDKProperty(std::shared_ptr<VZAESDKProperty> property) {
    if (!property) {
        VZAEManager::monitor().logWithLevel(2, 880000, "Cannot add an empty SDK property.");
        return;
    }
    std::lock_guard lock(mutex_);
    // The key is the property's name, so registering the same SDK again replaces its property.
    clientPropertyBySDKName_.insert_or_assign(property->name(), std::move(property));
}

void VZAEExperimentRequestBuilder::setAppInstanceIDSource(VZAESDKProperty::AppInstanceIDSource source) {
    std::lock_guard lock(mutex_);
    appInstanceIDSource_ = std::move(source);
}

VZAPBAppProperty VZAEExperimentRequestBuilder::appPropertyProto() const {
    namespace slot = VZAPBSlot::AppProperty;
    VZAPBAppProperty message;
    // The platform field is always "ios".
    NanoSetString(&message, slot::kPlatform, fnd::Value("ios"));
    NanoSetString(&message, slot::kOsVersion, fnd::Value(VDUAppEnvironmentUtil::systemVersion()));
    // The device model is written only when one is available.
    if (auto model = VDUAppEnvironmentUtil::deviceModel())
        NanoSetString(&message, slot::kDeviceModel, fnd::Value(*model));
    auto languages = fnd::Locale::preferredLanguages();
    if (!languages.empty()) {
        // Only the first preferred language is sent, lowercased byte by byte: for example "en-US"
        // becomes "en-us".
        std::string language = languages.front();
        std::transform(language.begin(), language.end(), language.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        NanoSetString(&message, slot::kLanguage, fnd::Value(language));
    }
    const std::string bundleID = fnd::Bundle::main().bundleIdentifier();
    // An empty bundle identifier leaves the field unset rather than sending an empty string.
    if (!bundleID.empty()) NanoSetString(&message, slot::kBundleId, fnd::Value(bundleID));
    NanoSetBool(&message, slot::kFromAppStore, VDUAppEnvironmentUtil::isFromAppStore());
    // The SDK version comes from VZAEManager::version().
    NanoSetInt64(&message, slot::kSdkVersion, VZAEManager::version());
    return message;
}

VZAPBExperimentRequest VZAEExperimentRequestBuilder::request() const {
    std::vector<std::shared_ptr<VZAESDKProperty>> properties;
    VZAESDKProperty::AppInstanceIDSource source;
    {
        // The properties and the source are copied under the lock, so additions made on other
        // threads during the build do not affect this request.
        std::lock_guard lock(mutex_);
        for (const auto& [name, property] : clientPropertyBySDKName_) properties.push_back(property);
        source = appInstanceIDSource_;
    }
    VZAPBExperimentRequest message;
    NanoObjectArray clients;
    for (const auto& property : properties) {
        // A non-empty source is passed to each property; otherwise the property uses its default,
        // the shared app instance ID.
        auto client = source ? property->proto(source) : property->proto();
        // A property that cannot be described gives a null message, and that SDK is left out.
        if (client) clients.emplace_back(std::shared_ptr<NANOMessageBase>(std::move(client)));
    }
    // The client array is set only when at least one SDK was described.
    if (!clients.empty()) NanoSetArray(&message, VZAPBSlot::ExperimentRequest::kClientProperties, clients);
    const VZAPBAppProperty app = appPropertyProto();
    // The app property is always set, even when no client was described.
    NanoSetMessage(&message, VZAPBSlot::ExperimentRequest::kAppProperty, &app);
    return message;
}
