#pragma once
// VZADatabase — the analytics library's on-device store: one SQLite file,
// "vodade-app-measurement.sql" in the measurement directory, holding the raw events and
// their bundle-level metadata, the gzip-compressed bundles waiting for upload, counters,
// user properties, audiences, purchases, conditional properties and the configuration.
//
// What a caller may rely on:
// - create() opens the file with its thirteen tables and the metadata row (rowid 1), adding
//   the columns newer versions added and re-typing raw_events.timestamp to REAL, keeping
//   every row. A file whose tables cannot be made valid is deleted (null is returned; the
//   next attempt starts empty); a busy, locked or failing file is kept and its error
//   returned.
// - Raw events carry the fingerprint (VZA64LSBMD5) of the bundle-level metadata they were
//   recorded under. Deleting the events of a finished bundle removes only that
//   fingerprint's rows up to the bundle's last row ID.
// - A queued bundle is stored gzip-compressed; its size for the upload limits is its
//   inflated length.
// - "Now" is the platform clock's date (virtual in tests).
// - Not thread-safe: every call comes from the analytics worker queue. Multi-step changes
//   are wrapped by the caller in performTransaction(), which does not nest.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "analytics/model/VZAEvent.h"
#include "analytics/model/VZARawEventData.h"
#include "analytics/store/VZAAppMetadata.h"
#include "analytics/store/VZAAudienceStore.h"
#include "analytics/store/VZAConditionalPropertyStore.h"
#include "analytics/store/VZAEventCounterStore.h"
#include "analytics/store/VZAMeasurementConfigStore.h"
#include "analytics/store/VZAPurchaseStore.h"
#include "analytics/store/VZASqliteStore.h"
#include "analytics/store/VZAUserPropertyStore.h"
#include "platform/foundation/Error.h"

class VZAPersistedConfig;

inline constexpr const char* kVZADatabaseFileName = "vodade-app-measurement.sql";

// A queued bundle as read back: the bundle and its queue row ID.
using VZAQueuedBundle = std::pair<std::unique_ptr<VZAPBMeasurementBundle>, int64_t>;

class VZADatabase {
  public:
    static std::unique_ptr<VZADatabase> create(const std::string& databaseName,
                                               std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                               fnd::Error* error);
    // Opens the file at a given path (tests, tools).
    static std::unique_ptr<VZADatabase> createAtPath(const std::string& databasePath,
                                                     std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                                     fnd::Error* error);

    // Deletes the file and builds a fresh database at the same path.
    bool reset(fnd::Error* error);
    // The block runs in one exclusive transaction; false (logged 12056) when it failed.
    bool performTransaction(const std::function<bool()>& block);

    VZASqliteStore* store() const { return sqliteStore_.get(); }
    const std::shared_ptr<VZAPersistedConfig>& persistedConfig() const { return persistedConfig_; }
    // The day's counts and the per-event aggregates; the user properties.
    VZAEventCounterStore& eventCounters() { return eventCounters_; }
    VZAUserPropertyStore& userProperties() { return userProperties_; }
    // The stored remote configuration; purchase and subscription fingerprints.
    VZAMeasurementConfigStore& measurementConfig() { return measurementConfig_; }
    VZAPurchaseStore& purchases() { return purchases_; }
    VZAConditionalPropertyStore& conditionalProperties() { return conditionalProperties_; }
    VZAAudienceStore& audiences() { return audiences_; }
    const std::string& databasePath() const { return databasePath_; }

    // --- Opening steps
    bool initializeDatabaseResources(const std::string& context, const std::string& databasePath,
                                     fnd::Error* error);
    bool ensureAllTables();
    bool initializeAppMetadata();

    // --- Generic row operations
    using VZADataTypeBlock = std::function<bool(const VZASqlRow& row, fnd::Error* error)>;
    // Every row (limit -1 for all), in rowid order; rows the block refuses are skipped.
    std::optional<std::vector<VZASqlRow>> allDataTypes(const std::string& table, int64_t tableLimit,
                                                       fnd::Error* error, const VZADataTypeBlock& block);
    std::optional<std::vector<VZASqlRow>> dataTypes(const std::string& table, const std::string& column,
                                                    const VZASqlValue& value, fnd::Error* error,
                                                    const VZADataTypeBlock& block);
    bool insertDataType(const VZASqlRecord& record, const std::string& table, fnd::Error* error);
    bool upsertDataType(const VZASqlRecord& record, const std::string& table, const std::string& column,
                        const VZASqlValue& value, int64_t tableLimit, fnd::Error* error);
    bool updateDataType(const VZASqlRecord& record, const std::string& table, const std::string& column,
                        const VZASqlValue& value, fnd::Error* error);

    // --- App metadata (rowid 1)
    std::optional<VZAAppMetadata> queryAppMetadata(fnd::Error* error);
    bool updateAppMetadata(const VZAAppMetadata& metadata, fnd::Error* error);

    // --- Raw-event metadata
    bool insertIfNotExistsRawEventMetadata(const VZAPBMeasurementBundle& metadata, fnd::Error* error);
    std::unique_ptr<VZAPBMeasurementBundle> queryRawEventsMetadata(int64_t fingerprint, fnd::Error* error);
    bool deleteRawEventMetadata(int64_t fingerprint, fnd::Error* error);
    bool deleteUnusedRawEventsMetadata(fnd::Error* error);

    // --- Raw events
    bool insertRawEvent(const VZAEvent& event, int64_t metadataFingerprint, bool isRealtime,
                        fnd::Error* error);
    std::optional<bool> isRawEventsTableEmpty(fnd::Error* error);
    std::optional<bool> containsRealtimeRawEvents(fnd::Error* error);
    std::optional<bool> containsRawEvent(int64_t metadataFingerprint, fnd::Error* error);
    std::optional<double> queryLatestRawEventTime(fnd::Error* error);
    std::optional<int64_t> nextMetadataFingerprintToProcess(fnd::Error* error);
    // At most 1,000 rows of the fingerprint, oldest first, through the filter.
    std::optional<std::vector<std::shared_ptr<const VZARawEventData>>> rawEvents(
        int64_t metadataFingerprint, fnd::Error* error, const VZASqlRowFilter& filter);
    static std::shared_ptr<const VZARawEventData> rawEventDataFromRow(const VZASqlRow& row,
                                                                      fnd::Error* error);
    // Deletes the fingerprint's rows up to the row ID; other fingerprints' rows stay.
    bool deleteRawEvents(int64_t maxRowID, int64_t metadataFingerprint, fnd::Error* error);
    std::optional<int64_t> deleteRawEventsOverAbsoluteLimit(fnd::Error* error);
    bool deleteStaleRawEventsData(double maxAge, fnd::Error* error);

    // --- Bundle queue
    bool insertBundle(const VZAPBMeasurementBundle& bundle, bool isRealtime, fnd::Error* error);
    std::optional<std::vector<VZAQueuedBundle>> queryBundles(int64_t countLimit, int64_t sizeLimit,
                                                             fnd::Error* error);
    std::optional<std::vector<VZAQueuedBundle>> queryBundles(const std::vector<int64_t>& rowIDs,
                                                             fnd::Error* error);
    bool deleteBundles(const std::vector<int64_t>& rowIDs, fnd::Error* error);
    bool incrementRetryCounterForBundles(const std::vector<int64_t>& rowIDs, fnd::Error* error);
    std::optional<bool> isQueuedBundleTableEmpty(fnd::Error* error);
    // Whether bundles are queued or raw events wait to be bundled; NO when either table
    // cannot be read (logged 23117 for the queue, 23118 for the raw events).
    bool hasDataToUpload();
    std::optional<bool> containsRealtimeBundles(fnd::Error* error);
    std::optional<double> queryLatestBundleTime(fnd::Error* error);
    // 1 swept, 0 not due, nullopt failed.
    std::optional<int> maybeDeleteStaleData(fnd::Error* error);
    bool deleteStaleBundles(double maxAge, fnd::Error* error);

    static double now();

  private:
    VZADatabase(std::shared_ptr<VZAPersistedConfig> persistedConfig);
    std::optional<bool> booleanQuery(const std::string& query, const VZASqlValues& values, fnd::Error* error);
    std::optional<std::vector<VZAQueuedBundle>> bundlesFromRows(const std::vector<VZASqlRow>& rows,
                                                                fnd::Error* error);

    std::unique_ptr<VZASqliteStore> sqliteStore_;
    std::shared_ptr<VZAPersistedConfig> persistedConfig_;
    std::string databasePath_;
    VZAEventCounterStore eventCounters_{*this};
    VZAUserPropertyStore userProperties_{*this};
    VZAMeasurementConfigStore measurementConfig_{*this};
    VZAPurchaseStore purchases_{*this};
    VZAConditionalPropertyStore conditionalProperties_{*this};
    VZAAudienceStore audiences_{*this};
};
