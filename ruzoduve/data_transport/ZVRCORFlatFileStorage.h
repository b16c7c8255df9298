#pragma once
// ZVRCORFlatFileStorage — every sent event as one keyed-archive file until an upload takes
// it. Under <root>/ZVRCORFlatFileStorage:
//   zvr_event_data/<target>/<eventID>-<tier>-<expiry s>-<mapping ID, percent-encoded>
//   zvr_batch_data/<target>-<batch ID>-<expiry s>/   (a batch: event files under their names)
//   zvr_library_data/<key>                            (small named values)
// The mapping ID keeps letters, marks and digits of any script and "-"; every other
// character is "%XX" per UTF-8 byte.
//
// What callers may rely on:
// - Every file operation runs on the storage queue "com.vodade.ZVRCORFlatFileStorage";
//   callbacks and promise resolutions happen there.
// - storeEvent's completion runs exactly once, on the storage queue, for every outcome:
//   true after the file is durably in place (written to a hidden temporary file in the
//   target's directory, flushed, renamed); false with an error when the event has no
//   payload, does not fit under 20,000,000 bytes (domain "ZVRCORFlatFileStorage", code 0)
//   or cannot be written. A kill at any moment leaves complete event files only; hidden
//   temporary files a kill leaves behind are removed at the next expiry check.
// - An urgent event (tier 4) forces an upload of its target once it is written.
// - Batches are formed by renames; an event whose file could not be moved stays out of the
//   batch. Returning a batch moves its files back under their names; a batch directory
//   whose files could not all be moved back is kept with what remains and retried at the
//   next removal or expiry, so nothing unsent is deleted.
// - Expiry dissolves batches past their expiry (events go back) and deletes event files
//   past theirs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "ruzoduve/data_transport/ZVRCORDirectorySizeTracker.h"
#include "ruzoduve/data_transport/ZVRCORStorageProtocol.h"

class ZVRCORUploadCoordinator;

class ZVRCORFlatFileStorage : public ZVRCORStorageProtocol,
                              public ZVRCORStoragePromiseProtocol,
                              public std::enable_shared_from_this<ZVRCORFlatFileStorage> {
  public:
    static constexpr uint64_t kStorageSizeLimit = 20'000'000;
    static constexpr const char* kErrorDomain = "ZVRCORFlatFileStorage";
    static constexpr const char* kBatchIDCounterKey = "ZVRCORFlatFileStorageBatchIDCounter";

    struct EventComponents {
        std::string eventID;
        int64_t qosTier = 0;
        fnd::Date expiration;
        std::string mappingID;  // still percent-encoded
    };
    struct BatchComponents {
        int64_t target = 0;
        int64_t batchID = 0;
        fnd::Date expiration;
    };

    static std::shared_ptr<ZVRCORFlatFileStorage> sharedInstance();
    // Registers the shared instance as the storage of targets 999 to 1003.
    static void load();

    // A storage under the current sandbox's root (tests make their own). The coordinator
    // is told of urgent events; null tells nobody. It is held weakly: the coordinator
    // reaches the storage through the registrar, and the owner keeps both alive.
    ZVRCORFlatFileStorage(std::shared_ptr<ZVRCORUploadCoordinator> coordinator,
                          ZVRCORApplicationProtocol& application);

    // Paths of the current sandbox, each directory created on the call.
    static std::string eventDataStoragePath();
    static std::string batchDataStoragePath();
    static std::string libraryDataStoragePath();
    static std::string batchPathForTarget(int64_t target, int64_t batchID, fnd::Date expiration);
    static std::string pathForTarget(int64_t target, const std::string& eventID, int64_t qosTier,
                                     fnd::Date expiration, const std::string& mappingID);
    static std::string encodeMappingID(const std::string& mappingID);
    // The one naming rule of stored files: "<event ID>-<QoS tier>-<expiration>-<mapping ID>"
    // for an event, "<target>-<batch ID>-<expiration>" for a batch's folder (expiration in
    // whole seconds since 1970).
    static std::string eventFileName(const std::string& eventID, int64_t qosTier, fnd::Date expiration,
                                     const std::string& mappingID);
    static std::string batchDirectoryName(int64_t target, int64_t batchID, fnd::Date expiration);
    static std::optional<EventComponents> eventComponentsFromFilename(const std::string& name);
    static std::optional<BatchComponents> batchComponentsFromFilename(const std::string& name);

    // --- callback interface
    void storeEvent(std::shared_ptr<ZVRCOREvent> event, StoreCompletion completion) override;
    void batchWithEventSelector(ZVRCORStorageEventSelector selector, fnd::Date batchExpiration,
                                BatchCompletion completion) override;
    void removeBatchWithID(int64_t batchID, bool deleteEvents, std::function<void()> completion) override;
    void batchIDsForTarget(int64_t target, std::function<void(std::optional<std::set<int64_t>>)> completion) override;
    void hasEventsForTarget(int64_t target, std::function<void(bool)> completion) override;
    void checkForExpirations() override;
    void libraryDataForKey(const std::string& key,
                           std::function<void(std::optional<fnd::Data>, std::optional<fnd::Error>)> onFetchComplete,
                           std::function<std::optional<fnd::Data>()> setNewValue);
    void storeLibraryData(fnd::Data data, const std::string& key,
                          std::function<void(std::optional<fnd::Error>)> completion);
    void removeLibraryDataForKey(const std::string& key, std::function<void(std::optional<fnd::Error>)> completion);
    void storageSizeWithCallback(std::function<void(uint64_t)> callback);

    // --- promise interface
    VDPPromise::Ptr batchIDsForTarget(int64_t target) override;
    VDPPromise::Ptr removeBatchWithID(int64_t batchID, bool deleteEvents) override;
    VDPPromise::Ptr removeBatchesWithIDs(std::vector<int64_t> batchIDs, bool deleteEvents) override;
    VDPPromise::Ptr removeAllBatchesForTarget(int64_t target, bool deleteEvents) override;
    VDPPromise::Ptr hasEventsForTarget(int64_t target) override;
    VDPPromise::Ptr batchWithEventSelector(ZVRCORStorageEventSelector selector, fnd::Date batchExpiration) override;

    // --- life cycle: terminate waits for every block already queued.
    void appWillTerminate(ZVRCORApplicationProtocol& app) override;

    const dispatch::Queue& storageQueue() const { return storageQueue_; }
    std::shared_ptr<ZVRCORUploadCoordinator> uploadCoordinator() const { return uploadCoordinator_.lock(); }
    // Test seam for renames: answering an errno value fails the rename of `from`.
    using MoveHook = std::function<int(const std::string& from, const std::string& to)>;
    void setMoveHook(MoveHook hook) { moveHook_ = std::move(hook); }

  private:
    // All of these run on storageQueue_ only.
    int64_t nextBatchID();
    std::set<std::string> pathsForSelector(const ZVRCORStorageEventSelector& selector);
    std::vector<std::string> batchDirPathsForBatchID(int64_t batchID);
    fnd::Status moveContentsOfDirectory(const std::string& from, const std::string& to);
    fnd::Status moveItem(const std::string& from, const std::string& to);
    void syncThreadUnsafeRemoveBatchWithID(int64_t batchID, bool deleteEvents);
    std::optional<std::set<int64_t>> syncBatchIDsForTarget(int64_t target);
    static fnd::Error genericRejectedPromiseErrorWithReason(const std::string& reason);

    dispatch::Queue storageQueue_;
    std::weak_ptr<ZVRCORUploadCoordinator> uploadCoordinator_;
    ZVRCORApplicationProtocol& application_;
    std::string root_;
    ZVRCORDirectorySizeTracker sizeTracker_;
    MoveHook moveHook_;
};
