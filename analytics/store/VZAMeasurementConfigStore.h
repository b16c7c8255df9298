#pragma once
// VZAMeasurementConfigStore — the measurement database's copy of the last remote
// measurement configuration (the metadata row's remote_config_data) with its fetch time
// (remote_config_timestamp, seconds since 1970). Owned by VZADatabase.
//
// What a caller may rely on:
// - A configuration without bytes or without an app ID is refused and the stored one kept.
// - queryMeasurementConfig() gives nullopt without an error while none is stored, and with
//   code 2 "Remote config data is corrupted" when the stored bytes do not decode.

#include <memory>
#include <optional>

#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "platform/foundation/Error.h"

class VZADatabase;

class VZAMeasurementConfigStore {
  public:
    explicit VZAMeasurementConfigStore(VZADatabase& database) : database_(database) {}

    // Stores a newly fetched configuration; its fetch time becomes now.
    bool updateRemoteConfig(const VZAPBMeasurementConfig& config, fnd::Error* error);
    // Stores the configuration in place of the stored one, keeping the stored fetch time.
    bool replaceRemoteConfig(const VZAPBMeasurementConfig& config, fnd::Error* error);
    bool updateRemoteConfigSuccessfulTimestamp(double timestamp, fnd::Error* error);
    std::unique_ptr<VZAPBMeasurementConfig> queryMeasurementConfig(fnd::Error* error);
    std::optional<double> lastRemoteConfigUpdateTimestamp(fnd::Error* error);

  private:
    VZADatabase& database_;
};
