#pragma once
// VZAUploader — sends the measurement data: one attempt makes bundles from the raw events,
// takes the oldest queued bundles within the count and size limits, gates their
// identifiers again with the consent of the moment, keeps the leading run that belongs to
// one app and one device identifier, stamps them (library version, one upload time,
// optional checksum), posts them as one gzip-compressed batch to the analytics service
// and, by the answer, deletes them (success) or counts a retry on them (failure).
//
// It owns the upload's state: the row IDs in flight, the pending-request flag, and the
// planner (VZAUploadScheduler) with its alarm and suspension.
//
// What a caller may rely on:
// - Nothing is sent and nothing is armed while collection is off (the planner's
//   isCollectionEnabled hook), also when the switch came while a request was out: its
//   answer is still recorded (sent bundles deleted, or their retry counted), but leads to
//   no further upload and no alarm.
// - At most one request is pending. Bundles are deleted only after a 200 or 204 answer.
// - The failure time is persisted before every post, so an attempt that never completes
//   (the process killed) counts as a failure at the next planning.
// - A 429 or 503 answer holds every upload for the back-off interval; a success clears it.
// - A success whose bundles cannot be deleted suspends uploads (the same bundles would
//   otherwise be sent again) until an hour of uptime has passed or a bundle is made.
// - The end of a request that does not lead to the next one ends the controller's
//   background task (through the planner's hook).
// - Everything runs on the worker queue; the network client answers there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/VZAPipelineSettings.h"
#include "analytics/engine/VZAUploadScheduler.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/URL.h"
#include "platform/net/HttpMessage.h"

class VDUNetwork;
class VZAPersistedConfig;
class VZAScheduler;

// What the upload asks of the controller's other collaborators; the comment says what an
// empty member means.
struct VZAUploadHooks {
    // Makes at most one bundle; true when a group was consumed. Empty: no bundling.
    std::function<bool()> bundleRawEvents;
    // The identifier gating of the moment (consent string, tracking-authorization gate,
    // identity) applied to a bundle about to be sent. Empty: bundles go as stored.
    std::function<void(VZAPBMeasurementBundle&)> gateBundleIdentifiers;
    // The remote configuration is older than its cache time. Empty: never.
    std::function<bool()> isRemoteConfigExpired;
    // Starts a configuration fetch. Empty: none.
    std::function<void()> fetchRemoteConfig;
    // The analytics background task is running. Empty: never.
    std::function<bool()> isBackgroundTaskRunning;
    // Forwarded to the planner.
    VZAUploadScheduleHooks schedule;
};

class VZAUploader : public std::enable_shared_from_this<VZAUploader> {
  public:
    // The library version every uploaded bundle carries (field 18).
    static int64_t libraryVersion();

    static std::shared_ptr<VZAUploader> create(VZADatabase& database,
                                               std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                               VZAPipelineSettings settings,
                                               std::shared_ptr<VDUNetwork> network,
                                               const VZAScheduler& scheduler,
                                               std::optional<fnd::URL> uploadURL, VZAUploadHooks hooks = {});

    // One upload attempt.
    void uploadData();
    // uploadData() when the network is connected and there is data, else updateSchedule().
    void uploadDataOrRegisterAlarm();
    void updateSchedule() { planner_->updateSchedule(); }
    double nextUploadingTime() { return planner_->nextUploadingTime(); }
    bool hasDataToUpload() { return planner_->hasDataToUpload(); }

    bool shouldUseBackgroundSession() const;
    bool isNetworkReadyForRequest() const;
    // The leading (bundle, row ID) pairs of one app ID and one device identifier; giving
    // both an advertising and a vendor ID is refused (23042, nothing).
    std::vector<VZAQueuedBundle> filteredBundlesWithCompatibleAppID(
        const std::string& appID, const std::string& resettableDeviceID, const std::string& vendorDeviceID,
        std::vector<VZAQueuedBundle> bundles) const;
    void networkUploadCompletion(const std::optional<net::Response>& response,
                                 const std::optional<fnd::Error>& error);
    void incrementRetryCounter();
    void setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs);
    bool removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs);

    const std::optional<std::vector<int64_t>>& uploadingBundleIDs() const { return uploadingBundleIDs_; }
    bool isNetworkRequestPending() const { return isNetworkRequestPending_; }
    VZAUploadScheduler& planner() { return *planner_; }
    const std::shared_ptr<VDUNetwork>& network() const { return network_; }
    void setUploadURL(std::optional<fnd::URL> url) { uploadURL_ = std::move(url); }

  private:
    VZAUploader(VZADatabase& database, std::shared_ptr<VZAPersistedConfig> persistedConfig,
                VZAPipelineSettings settings, std::shared_ptr<VDUNetwork> network,
                const VZAScheduler& scheduler, std::optional<fnd::URL> uploadURL, VZAUploadHooks hooks);
    bool isRemoteConfigExpired() const {
        return hooks_.isRemoteConfigExpired && hooks_.isRemoteConfigExpired();
    }

    VZADatabase& database_;
    std::shared_ptr<VZAPersistedConfig> persistedConfig_;
    VZAPipelineSettings settings_;
    std::shared_ptr<VDUNetwork> network_;
    const VZAScheduler& scheduler_;
    std::optional<fnd::URL> uploadURL_;
    VZAUploadHooks hooks_;
    std::shared_ptr<VZAUploadScheduler> planner_;
    std::optional<std::vector<int64_t>> uploadingBundleIDs_;
    std::atomic<bool> isNetworkRequestPending_{false};
};
