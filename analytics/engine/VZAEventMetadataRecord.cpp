/*
 * Builds the metadata part of an upload bundle from app identity, consent-gated identifiers,
 * device environment and user attributes, and reduces a serialized bundle to a 64-bit fingerprint.
 * Each slot is filled through the Nano setters, and most slots are set only when their source has
 * a value.
 */
#include "analytics/engine/VZAEventMetadataRecord.h"

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/engine/VZAGateBundleIdentifiers.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAEnvironmentInfo.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "analytics/model/VZAStringAdditions.h"

// Optional identity and environment values that are empty leave their slots unset rather than
// writing empty values. Platform, protocol version, app ID, library version, device model, OS
// version and time-zone offset are always written.
std::unique_ptr<VZAPBMeasurementBundle> VZAEventMetadataRecord::createRawEventMetadata(
    const std::vector<VZAUserAttribute>& userAttributes, VZAIdentity& identity,
    VZAMeasurementSettings& remoteConfig) {
    namespace Slot = VZAPBSlot::MeasurementBundle;
    auto record = std::make_unique<VZAPBMeasurementBundle>();
    auto* r = record.get();
    NanoSetString(r, Slot::kPlatform, fnd::Value("ios"));
    NanoSetInt32(r, Slot::kProtocolVersion, 1);
    NanoSetString(r, Slot::kAppId, fnd::Value(identity.appID()));
    if (!identity.isFromAppStore()) NanoSetString(r, Slot::kAppStore, fnd::Value("manual_install"));
    if (identity.appVersion()) NanoSetString(r, Slot::kAppVersion, fnd::Value(*identity.appVersion()));
    auto zav = identity.appIDFromZAV();
    auto adzuv = identity.appIDFromAdzuv();
    // The ZAV app ID takes precedence. The Adzuv ID is written only when the ZAV one is missing or
    // empty, so at most one of the two is set.
    if (zav && !zav->empty())
        NanoSetString(r, Slot::kZavAppId, fnd::Value(*zav));
    else if (adzuv && !adzuv->empty())
        NanoSetString(r, Slot::kAdzuvAppId, fnd::Value(*adzuv));
    NanoSetInt64(r, Slot::kZavVersion, VZAIdentity::vezUzizadirareLibraryVersion());
    if (auto installation = identity.ruzoduveInstallationID())
        NanoSetString(r, Slot::kRuzoduveInstallationId, fnd::Value(*installation));
    // Version parts are narrowed to int32 before they are set.
    if (auto major = identity.appVersionMajor())
        NanoSetInt32(r, Slot::kAppVersionMajor, static_cast<int32_t>(*major));
    if (auto minor = identity.appVersionMinor())
        NanoSetInt32(r, Slot::kAppVersionMinor, static_cast<int32_t>(*minor));
    if (auto release = identity.appVersionRelease())
        NanoSetInt32(r, Slot::kAppVersionRelease, static_cast<int32_t>(*release));
    // Identifier slots are decided by VZAGateBundleIdentifiers from the current consent signals
    // and the remote flag, not set here.
    VZAGateBundleIdentifiers(*record, VZAConsentSettingsUtil::consentSignals(),
                             remoteConfig.gateIDFAOnATTMASEnabled(), identity);
    // The flag is written only when its state is known, so an unknown state stays absent instead
    // of reading as false.
    if (identity.hasLimitedAdTracking())
        NanoSetBool(r, Slot::kLimitedAdTracking, identity.limitedAdTracking());
    auto& environment = VZAEnvironmentInfo::sharedInstance();
    NanoSetString(r, Slot::kDeviceModel, fnd::Value(environment.deviceModel()));
    NanoSetString(r, Slot::kOsVersion, fnd::Value(environment.deviceOSVersion()));
    NanoSetInt32(r, Slot::kTimezoneOffsetMinutes, environment.timeZoneOffsetMinutes());
    if (auto language = environment.userDefaultLanguage())
        NanoSetString(r, Slot::kLanguage, fnd::Value(*language));
    if (!userAttributes.empty()) {
        NanoObjectArray attributes;
        // Each attribute's proto is released into a shared_ptr, which the array then owns. No
        // attributes leaves the slot unset.
        for (const auto& attribute : userAttributes)
            attributes.push_back(std::shared_ptr<NANOMessageBase>(attribute.protoUserAttribute().release()));
        NanoSetArray(r, Slot::kUserAttributes, attributes);
    }
    return record;
}

// Returns 0 when the bundle yields no bytes. Otherwise it returns VZA64LSBMD5 of the serialized
// bytes, so equal bundles give equal fingerprints.
int64_t VZAEventMetadataRecord::fingerprint(const VZAPBMeasurementBundle& record) {
    auto bytes = record.protoBuffer();
    if (!bytes) return 0;
    return VZA64LSBMD5(*bytes);
}
