/*
 * Writes and reads the remote measurement configuration kept in the app_metadata row with rowid 1,
 * through VZADatabase's update call and the SQLite store's queries. Both configuration writes
 * validate and serialize first, so a refused configuration changes nothing. updateRemoteConfig
 * also stamps the fetch time, replaceRemoteConfig keeps the stored one, and the timestamp can be
 * set on its own. Reads take the first app_metadata row.
 */
#include "analytics/store/VZAMeasurementConfigStore.h"

#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZAMeasurementError.h"
#include "analytics/store/VZADatabase.h"

namespace {

// Returns the serialized bytes, or nullopt with a code-1 error when serialization gives nothing or
// the app ID is absent or empty.
std::optional<fnd::Data> VZAMeasurementConfigStoreBytes(const VZAPBMeasurementConfig& config,
                                                        fnd::Error* error) {
    auto bytes = config.protoBuffer();
    if (!bytes || bytes->empty()) {
        VZAEnsureTrue(false, error, 1, "Invalid measurement config data");
        return std::nullopt;
    }
    auto appID = NanoGetString(&config, VZAPBSlot::MeasurementConfig::kAppId);
    if (!appID || appID->empty()) {
        VZAEnsureTrue(false, error, 1, "Missing Vodade app ID in measurement configuration");
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

bool VZAMeasurementConfigStore::updateRemoteConfig(const VZAPBMeasurementConfig& config, fnd::Error* error) {
    auto bytes = VZAMeasurementConfigStoreBytes(config, error);
    if (!bytes) return false;
    // Bytes and fetch time go in one update, so the stored configuration and its time are written
    // together.
    return database_.updateDataType(
        {{"remote_config_data", *bytes}, {"remote_config_timestamp", VZADatabase::now()}}, "app_metadata",
        "rowid", int64_t(1), error);
}

bool VZAMeasurementConfigStore::replaceRemoteConfig(const VZAPBMeasurementConfig& config, fnd::Error* error) {
    auto bytes = VZAMeasurementConfigStoreBytes(config, error);
    if (!bytes) return false;
    return database_.updateDataType({{"remote_config_data", *bytes}}, "app_metadata", "rowid", int64_t(1),
                                    error);
}

bool VZAMeasurementConfigStore::updateRemoteConfigSuccessfulTimestamp(double timestamp, fnd::Error* error) {
    return database_.updateDataType({{"remote_config_timestamp", timestamp}}, "app_metadata", "rowid",
                                    int64_t(1), error);
}

std::unique_ptr<VZAPBMeasurementConfig> VZAMeasurementConfigStore::queryMeasurementConfig(fnd::Error* error) {
    auto* store = database_.store();
    // The comma expression records the error, then returns nullptr.
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), nullptr;
    auto rows = store->recordsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
    // No row, a NULL column or an empty blob all mean nothing is stored: nullptr without an error.
    if (!rows || rows->empty()) return nullptr;
    auto* value = VZASqlColumn(rows->front(), "remote_config_data");
    auto* bytes = value ? VZASqlBlob(*value) : nullptr;
    if (!bytes || bytes->empty()) return nullptr;
    auto config = VZAPBMeasurementConfig::withBuffer(std::span<const uint8_t>(*bytes));
    // Only bytes that fail to decode set an error, with code 2.
    if (!config) VZASetError(error, 2, "Remote config data is corrupted");
    return config;
}

std::optional<double> VZAMeasurementConfigStore::lastRemoteConfigUpdateTimestamp(fnd::Error* error) {
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto number =
        store->numberForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {}, error);
    // A NULL timestamp gives nullopt without an error; an integer column converts to double.
    return number ? VZASqlDouble(*number) : std::nullopt;
}
