#pragma once
// VZAAudienceDefinitions — turns the audiences of a new measurement configuration into the
// stored event and property filters the audience evaluation reads.
//
// What a caller may rely on:
// - updateAudiences() runs inside the configuration's database transaction (on the worker
//   queue); false means the caller must roll that transaction back, so the old definitions
//   stay. It answers true and changes nothing when the list holds more audiences than the
//   configuration allows.
// - Each audience is validated on its own (VZAValidateAudience); an invalid one is logged
//   (6009) and left out, the others are stored. The stored filters replace all earlier ones.
// - Public event, parameter and user-property names are stored as their internal short
//   names, in the record and in its serialized filter alike ("first_open" becomes "_f").
// - When more filter results are stored than the configuration allows, the results of
//   audiences neither stored nor newly defined are deleted first; when none of them is
//   stale nothing is deleted and the update still goes ahead.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "analytics/messages/VZAPBAudience.h"
#include "platform/foundation/Error.h"

class VZADatabase;
class VZAMeasurementSettings;

// Validation error codes: the audience itself, one of its event filters, one of its
// property filters.
inline constexpr int64_t kVZAAudienceErrorCode = 9;
inline constexpr int64_t kVZAAudienceEventFilterErrorCode = 10;
inline constexpr int64_t kVZAAudiencePropertyFilterErrorCode = 11;

// Whether audience may be stored beside the audiences already accepted (their IDs); the first
// failed check sets *error (code and text) and answers false. Number and string filters log
// their own validity messages.
bool VZAValidateAudience(const VZAPBAudience* audience, const std::set<int32_t>& acceptedAudienceIDs,
                         VZAMeasurementSettings& remoteConfig, fnd::Error* error);

class VZAAudienceDefinitions {
  public:
    // The remote configuration in force, read at each use.
    using RemoteConfigProvider = std::function<std::shared_ptr<VZAMeasurementSettings>()>;

    VZAAudienceDefinitions(VZADatabase& database, RemoteConfigProvider remoteConfig)
        : database_(database), remoteConfig_(std::move(remoteConfig)) {}

    bool updateAudiences(const std::vector<std::unique_ptr<VZAPBAudience>>& audiences);
    // Whether a configuration's `count` audiences may be stored: more than maxAudienceCount
    // logs 6008 with the count and answers false (the stored definitions then stay).
    static bool acceptsAudienceCount(size_t count, VZAMeasurementSettings& settings);
    // audienceIDs: the audiences of the new configuration.
    bool maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs);

  private:
    std::shared_ptr<VZAMeasurementSettings> remoteConfig() const;

    VZADatabase& database_;
    RemoteConfigProvider remoteConfig_;
};
