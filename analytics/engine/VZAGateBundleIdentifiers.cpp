/*
 * Decides which identifiers a measurement bundle keeps, using the consent string, the tracking
 * status and identity. The consent string's third and fourth characters deny ad and analytics
 * storage when they are '0'. The advertising identifier is used when identity allows it; otherwise
 * the vendor identifier is used, and the app instance ID is added unless analytics is denied.
 * Fields already set are not overwritten, and the final clears remove whatever current consent
 * denies.
 */
#include "analytics/engine/VZAGateBundleIdentifiers.h"

#include "analytics/identity/VZAIdentity.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"

void VZAGateBundleIdentifiers(VZAPBMeasurementBundle& bundle,
                              const std::optional<std::string>& consentSignals, bool gateIDFAOnATTMASEnabled,
                              VZAIdentity& identity) {
    namespace Slot = VZAPBSlot::MeasurementBundle;
    bool adsDenied = false;
    bool analyticsDenied = false;
    // Only a string of at least four characters is written and read. For example, "V101" has '0'
    // at index 2, denying ads, and '1' at index 3. A string of 1 to 3 characters skips both
    // branches, leaving field 52 and both flags untouched.
    if (consentSignals && consentSignals->size() >= 4) {
        NanoSetString(&bundle, Slot::kConsentSignals, fnd::Value(*consentSignals));
        adsDenied = (*consentSignals)[2] == '0';
        analyticsDenied = (*consentSignals)[3] == '0';
    } else if (!consentSignals || consentSignals->empty()) {
        NanoClearField(&bundle, Slot::kConsentSignals);
    }

    bool advertisingIDAllowed = true;
    if (identity.iOS14OrAbove()) {
        const VZAAppleConsentStatus status = identity.appleConsentStatus();
        // Status 6 is never written. Below iOS 14 the field is not touched and the advertising
        // identifier stays allowed.
        if (status != 6)
            NanoSetInt32(&bundle, Slot::kTrackingAuthorizationStatus, static_cast<int32_t>(status));
        // With the gate on, only status 3 allows the advertising identifier; with the gate off,
        // any status does.
        advertisingIDAllowed = status == 3 || !gateIDFAOnATTMASEnabled;
    }

    auto advertisingID = identity.resettableDeviceID();
    const bool useAdvertisingID =
        identity.hasLimitedAdTracking() && advertisingID && advertisingIDAllowed && !adsDenied;
    if (useAdvertisingID) {
        if (!NanoHasField(&bundle, Slot::kResettableDeviceId))
            NanoSetString(&bundle, Slot::kResettableDeviceId, fnd::Value(*advertisingID));
    } else if (!analyticsDenied) {
        if (auto vendorID = identity.identifierForVendor();
            vendorID && !NanoHasField(&bundle, Slot::kVendorDeviceId))
            NanoSetString(&bundle, Slot::kVendorDeviceId, fnd::Value(*vendorID));
    }
    if (!analyticsDenied) {
        auto appInstanceID = identity.appInstanceID();
        if (appInstanceID && !appInstanceID->empty() && !NanoHasField(&bundle, Slot::kAppInstanceId))
            NanoSetString(&bundle, Slot::kAppInstanceId, fnd::Value(*appInstanceID));
    }
    // The clears run last, so identifiers left by an earlier pass are also removed when consent
    // now denies them.
    if (adsDenied) NanoClearField(&bundle, Slot::kResettableDeviceId);
    if (analyticsDenied) {
        NanoClearField(&bundle, Slot::kVendorDeviceId);
        NanoClearField(&bundle, Slot::kAppInstanceId);
    }
}
