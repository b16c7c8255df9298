#pragma once
// VZAEventMetadataRecord — the record stored with every raw event: a MeasurementBundle that
// holds what describes the app, the device, the identifiers (gated by
// VZAGateBundleIdentifiers) and all user properties at the moment of the write. Raw events
// with equal records share one stored record; its fingerprint (VZA64LSBMD5 of the encoded
// record) groups them into bundles.
//
// What a caller may rely on: the encoding is deterministic, so equal records give equal
// fingerprints, and any difference (a user property, an identifier) gives a new one.

#include <cstdint>
#include <memory>
#include <vector>

#include "analytics/model/VZAUserAttribute.h"

class VZAIdentity;
class VZAPBMeasurementBundle;
class VZAMeasurementSettings;

class VZAEventMetadataRecord {
  public:
    static std::unique_ptr<VZAPBMeasurementBundle> createRawEventMetadata(
        const std::vector<VZAUserAttribute>& userAttributes, VZAIdentity& identity,
        VZAMeasurementSettings& remoteConfig);
    // The fingerprint of an encoded record; 0 when it cannot be encoded.
    static int64_t fingerprint(const VZAPBMeasurementBundle& record);
};
