/*
 * Runs one upload attempt of queued measurement bundles and acts on the server's answer. create
 * wires the planner's upload handler back to uploadData. uploadData checks collection, suspension,
 * an in-flight request and connectivity, then bundles raw events, queries bundles, gates and
 * filters them, stamps them and posts one batch. Before posting, it records the row IDs in flight
 * and the failure time. The network callback clears the pending flag and calls
 * networkUploadCompletion. On 200 or 204 that deletes the rows and may start the next upload at
 * once; on any other answer it counts a retry and replans. The in-flight IDs and the pending flag
 * are the state shared between the request and its answer.
 */
#include "analytics/engine/VZAUploader.h"

#include <cmath>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBMeasurementBatch.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAStringAdditions.h"
#include "ruzoduve/utilities/VDUNetwork.h"

namespace {

namespace uploadSlot = VZAPBSlot::MeasurementBundle;

// An absent field and an empty string both come back as "", so the identifier comparisons below
// treat them alike.
std::string VZAUploaderString(const VZAPBMeasurementBundle& bundle, int slot) {
    return NanoGetString(&bundle, slot).value_or("");
}

}  // namespace

int64_t VZAUploader::libraryVersion() {
    return VZAIdentity::vezUzizadirareLibraryVersion();
}

// Construction goes through create because the handler must hold a weak pointer. The planner is
// owned by the uploader, so a strong capture would form a reference cycle. uploadData also needs
// weak_from_this, which works only on a shared_ptr-owned object.
std::shared_ptr<VZAUploader> VZAUploader::create(VZADatabase& database,
                                                 std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                                 VZAPipelineSettings settings,
                                                 std::shared_ptr<VDUNetwork> network,
                                                 const VZAScheduler& scheduler,
                                                 std::optional<fnd::URL> uploadURL, VZAUploadHooks hooks) {
    std::shared_ptr<VZAUploader> uploader(new VZAUploader(database, std::move(persistedConfig),
                                                          std::move(settings), std::move(network), scheduler,
                                                          std::move(uploadURL), std::move(hooks)));
    std::weak_ptr<VZAUploader> weak = uploader;
    uploader->planner_->setUploadHandler([weak] {
        if (auto self = weak.lock()) self->uploadData();
    });
    return uploader;
}

VZAUploader::VZAUploader(VZADatabase& database, std::shared_ptr<VZAPersistedConfig> persistedConfig,
                         VZAPipelineSettings settings, std::shared_ptr<VDUNetwork> network,
                         const VZAScheduler& scheduler, std::optional<fnd::URL> uploadURL,
                         VZAUploadHooks hooks)
    : database_(database),
      persistedConfig_(std::move(persistedConfig)),
      settings_(std::move(settings)),
      network_(std::move(network)),
      scheduler_(scheduler),
      uploadURL_(std::move(uploadURL)),
      hooks_(std::move(hooks)) {
    // The planner shares the uploader's database, persisted config, settings, network and
    // scheduler, and takes only the schedule part of the hooks.
    planner_ = VZAUploadScheduler::create(database_, persistedConfig_, settings_, network_, scheduler_,
                                          hooks_.schedule);
}

bool VZAUploader::shouldUseBackgroundSession() const {
    // An empty isBackgroundTaskRunning hook makes this false, so the setting alone never selects a
    // background session.
    return settings_.isNetworkBackgroundSessionEnabled() && hooks_.isBackgroundTaskRunning &&
           hooks_.isBackgroundTaskRunning();
}

// A set pending flag while the client reports nothing in progress is logged as a mismatch and
// still counts as not ready. Only the network callback clears the flag.
bool VZAUploader::isNetworkReadyForRequest() const {
    const bool clientBusy = network_ && network_->hasUploadInProgress();
    if (isNetworkRequestPending_ && !clientBusy) {
        VZAMonitor::shared()->logWithLevel(1, 23041, "Analytics is uploading but network is not uploading");
        return false;
    }
    return !isNetworkRequestPending_ && !clientBusy;
}

void VZAUploader::uploadDataOrRegisterAlarm() {
    if (!planner_->isCollectionEnabled()) return;
    // With a null network, or no data, this falls through to planning, where the planner decides
    // between arming an alarm and stopping.
    if (network_ && network_->isNetworkConnected() && hasDataToUpload())
        uploadData();
    else
        updateSchedule();
}

void VZAUploader::uploadData() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
    if (!planner_->isCollectionEnabled()) return;
    const auto& monitor = VZAMonitor::shared();
    // While suspended, no upload is tried. The planner decides whether the suspension has run out
    // and what to arm.
    if (planner_->suspendedUploadTimestamp() > 0) {
        planner_->updateSchedule();
        return;
    }
    monitor->logWithLevel(8, 23033, "Starting data upload");
    // A pending request is ignored without replanning, because its own completion replans.
    if (!isNetworkReadyForRequest()) {
        monitor->logWithLevel(8, 23034, "Network operation is pending. Ignoring upload request");
        return;
    }
    if (!network_ || !network_->isNetworkConnected()) {
        monitor->logWithLevel(7, 23035, "Network not connected, ignoring upload request");
        planner_->updateSchedule();
        return;
    }
    // An expired remote configuration skips bundling: already queued bundles still go, and an
    // empty queue then leads to a configuration fetch.
    const bool expired = isRemoteConfigExpired();
    if (!expired && hooks_.bundleRawEvents) {
        const int32_t maxBundles = settings_.maxBundlesCreatedPerIteration();
        // The empty loop body is deliberate: each condition check makes one bundle. The loop stops
        // at the limit or when the hook reports nothing consumed. For example, a limit of 3 with
        // two groups pending calls the hook three times, and the third call returns false.
        for (int32_t made = 0; made < maxBundles && hooks_.bundleRawEvents(); ++made) {
        }
    }
    fnd::Error error;
    auto bundles = database_.queryBundles(settings_.uploadMaxBundlesLimit(),
                                          settings_.uploadMaxSizeLimitBytes(), &error);
    // A failed query ends the background task without replanning.
    if (!bundles) {
        monitor->logWithLevel(1, 23036, "Failed to query bundles. Error", error);
        planner_->terminateBackgroundTask();
        return;
    }
    if (bundles->empty()) {
        planner_->activateNewSnapshot();
        monitor->logWithLevel(8, 23037, "No data to upload");
        // When the queue is empty and the config is expired, a fetch starts if a hook exists. When
        // it is not expired, the task ends. An expired config with no fetch hook does neither.
        if (expired && hooks_.fetchRemoteConfig)
            hooks_.fetchRemoteConfig();
        else if (!expired)
            planner_->terminateBackgroundTask();
        return;
    }
    // Gating happens before the identifier search and the filter, so an identifier removed here
    // plays no part in choosing the batch.
    if (hooks_.gateBundleIdentifiers)
        for (auto& [bundle, rowID] : *bundles) hooks_.gateBundleIdentifiers(*bundle);

    const double now = VZADatabase::now();
    // The last success time is used only for the elapsed-time log line.
    const double success = persistedConfig_ ? persistedConfig_->lastSuccessfulUploadTimestamp() : 0;
    if (success > 0) {
        monitor->logWithLevel(8, 23038, "Uploading events. Elapsed time since last successful upload (s)",
                              std::fabs(now - success));
    }
    // The queue is not empty here, so the first bundle fixes the app ID of the batch.
    const std::string appID = VZAUploaderString(*bundles->front().first, uploadSlot::kAppId);
    std::string advertisingID, vendorID;
    // Bundles are scanned in queue order. In each bundle the advertising ID is checked before the
    // vendor ID, and both strings are overwritten on every pass. So at most one of them is
    // non-empty when the loop ends, and it comes from the first bundle that has either.
    for (const auto& [bundle, rowID] : *bundles) {
        advertisingID = VZAUploaderString(*bundle, uploadSlot::kResettableDeviceId);
        if (!advertisingID.empty()) break;
        vendorID = VZAUploaderString(*bundle, uploadSlot::kVendorDeviceId);
        if (!vendorID.empty()) break;
    }
    auto compatible = filteredBundlesWithCompatibleAppID(appID, advertisingID, vendorID, std::move(*bundles));
    if (compatible.empty()) {
        planner_->updateSchedule();
        return;
    }

    // One truncated millisecond time is shared by every bundle of the batch; for example, now =
    // 12.3456 s gives 12345.
    const int64_t uploadMillis = int64_t(std::trunc(now * 1000.0));
    const bool checksum = settings_.checksumEnabled();
    auto batch = std::make_unique<VZAPBMeasurementBatch>();
    NanoObjectArray batchBundles;
    std::vector<int64_t> rowIDs;
    for (auto& [bundle, rowID] : compatible) {
        NanoSetInt64(bundle.get(), uploadSlot::kUploadingZavVersion, libraryVersion());
        NanoSetInt64(bundle.get(), uploadSlot::kUploadTimestampMillis, uploadMillis);
        // The checksum is computed over the encoding after the version and time stamps are set but
        // before the checksum field exists. Clearing that field and re-encoding therefore
        // reproduces it. A bundle that fails to encode is sent without a checksum.
        if (checksum) {
            if (auto bytes = bundle->protoBuffer())
                NanoSetInt64(bundle.get(), uploadSlot::kChecksum,
                             VZA64LSBMD5(std::span<const uint8_t>(*bytes)));
        }
        // Row IDs are kept in batch order. The bundle pointers are moved into the batch array,
        // which leaves the entries of compatible empty.
        rowIDs.push_back(rowID);
        batchBundles.emplace_back(std::shared_ptr<NANOMessageBase>(std::move(bundle)));
    }
    NanoSetArray(batch.get(), VZAPBSlot::MeasurementBatch::kBundles, batchBundles);
    auto payload = batch->protoBuffer();
    if (!payload) {
        // A bundle that cannot be encoded cannot be sent; counting a retry keeps it moving
        // toward the database's own limit instead of blocking the queue silently.
        monitor->logWithLevel(1, 23036, "Failed to query bundles. Error",
                              std::string("The batch could not be encoded"));
        // incrementRetryCounter reads the member, so the IDs are set only for that call and reset
        // after it, leaving nothing recorded as in flight.
        uploadingBundleIDs_ = rowIDs;
        incrementRetryCounter();
        uploadingBundleIDs_.reset();
        planner_->terminateBackgroundTask();
        return;
    }
    monitor->logWithLevel(
        7, 23039, "Measurement data sent to network. Timestamp (ms), data", uploadMillis,
        "(" + std::to_string(rowIDs.size()) + " bundles, " + std::to_string(payload->size()) + " bytes)");

    // This records the IDs that the answer will delete or count a retry on.
    setUploadInProgressWithBundleIDs(rowIDs);
    // A later success resets this timestamp to 0.
    if (persistedConfig_) persistedConfig_->setLastFailedUploadTimestamp(now);
    // The flag is set before the post so the callback, which clears it, always finds it set.
    isNetworkRequestPending_ = true;
    network_->setTimeoutInterval(settings_.networkTimeout());
    // A weak pointer lets an answer that arrives after the uploader is gone be dropped.
    std::weak_ptr<VZAUploader> weak = weak_from_this();
    auto sessionID =
        network_->postURL(uploadURL_, *payload, scheduler_.workerQueue(), shouldUseBackgroundSession(),
                          [weak](std::optional<net::Response> response, std::optional<fnd::Data>,
                                 std::optional<fnd::Error> error) {
                              auto self = weak.lock();
                              if (!self) return;
                              // The flag is cleared before the completion runs, so a chained
                              // uploadData inside it passes the readiness check. If that chain
                              // posted again, the flag is set once more and the background task is
                              // left running.
                              self->isNetworkRequestPending_ = false;
                              self->networkUploadCompletion(response, error);
                              // Unless the answer led to the next request, nothing is
                              // out: the background task begun for the upload is over.
                              if (!self->isNetworkRequestPending_) self->planner_->terminateBackgroundTask();
                          });
    if (!sessionID || sessionID->empty()) {
        monitor->logWithLevel(2, 23040, "Unable to create network session.");
        // Without a session the recorded IDs are dropped, so the next attempt can record its own.
        uploadingBundleIDs_.reset();
    }
}

std::vector<VZAQueuedBundle> VZAUploader::filteredBundlesWithCompatibleAppID(
    const std::string& appID, const std::string& resettableDeviceID, const std::string& vendorDeviceID,
    std::vector<VZAQueuedBundle> bundles) const {
    // The refusal is logged and returns an empty list, which uploadData answers by replanning.
    if (!resettableDeviceID.empty() && !vendorDeviceID.empty()) {
        VZAMonitor::shared()->logWithLevel(
            2, 23042, "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
        return {};
    }
    const bool byAdvertising = !resettableDeviceID.empty();
    const std::string& wanted = byAdvertising ? resettableDeviceID : vendorDeviceID;
    const int deviceSlot = byAdvertising ? uploadSlot::kResettableDeviceId : uploadSlot::kVendorDeviceId;
    std::vector<VZAQueuedBundle> compatible;
    // Only the leading run is kept. The first bundle of another app, or one whose non-empty device
    // ID differs from a non-empty wanted ID, ends the scan. Empty IDs pass. For example, wanted
    // "A" over A, "", B keeps two. The rest stay in the database for a later batch.
    for (auto& pair : bundles) {
        if (VZAUploaderString(*pair.first, uploadSlot::kAppId) != appID) break;
        const std::string device = VZAUploaderString(*pair.first, deviceSlot);
        if (!device.empty() && !wanted.empty() && device != wanted) break;
        compatible.push_back(std::move(pair));
    }
    return compatible;
}

void VZAUploader::networkUploadCompletion(const std::optional<net::Response>& response,
                                          const std::optional<fnd::Error>& error) {
    const auto& monitor = VZAMonitor::shared();
    const double now = VZADatabase::now();
    // A missing response, such as a transport error, gives status 0 and is handled as a failure.
    const int status = response ? response->statusCode : 0;
    if (status == 200 || status == 204) {
        monitor->logWithLevel(7, 23044, "Successful upload. Got network response. Code, size",
                              int64_t(status), response->expectedContentLength);
        // A success clears both the failure time and the back-off, so neither holds the next
        // planning.
        if (persistedConfig_) {
            persistedConfig_->setLastSuccessfulUploadTimestamp(now);
            persistedConfig_->setLastFailedUploadTimestamp(0);
            persistedConfig_->setLastBackoffTimestamp(0);
        }
        planner_->updateSchedule();
        // With no IDs recorded the copy is empty and no deletion is tried, which also counts as
        // success below.
        const std::vector<int64_t> sent = uploadingBundleIDs_.value_or(std::vector<int64_t>{});
        if (!sent.empty() && !removeBundlesFromDatabaseWithIDs(sent)) {
            monitor->logWithLevel(1, 23045,
                                  "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
                                  VZAUploadScheduler::kSuspensionSeconds);
            // Uploads are held from the current uptime. Otherwise the undeleted rows would be sent
            // again on the next attempt.
            planner_->setSuspendedUploadTimestamp(VZAUploadScheduler::deviceUptime());
        } else {
            planner_->setSuspendedUploadTimestamp(0);
        }
        uploadingBundleIDs_.reset();
        // Connected with more data, or with an expired config, the next batch goes at once. This
        // is how a queue spanning several apps or identifiers drains in successive batches, and
        // how an expired config reaches the fetch once the queue is empty.
        if ((network_ && network_->isNetworkConnected() && hasDataToUpload()) || isRemoteConfigExpired())
            uploadData();
        else
            planner_->updateSchedule();
        return;
    }
    if (persistedConfig_) {
        persistedConfig_->setLastFailedUploadTimestamp(now);
        // Only 429 and 503 start a back-off. Every other failure waits on the retry schedule
        // instead.
        if (status == 429 || status == 503) persistedConfig_->setLastBackoffTimestamp(now);
    }
    monitor->logWithLevel(7, 23043, "Network upload failed. Will retry later. Code, error", int64_t(status),
                          error ? VZALogContext(*error) : VZALogContext());
    // The retry is counted on the in-flight rows before they are forgotten.
    incrementRetryCounter();
    uploadingBundleIDs_.reset();
    planner_->updateSchedule();
}

void VZAUploader::incrementRetryCounter() {
    fnd::Error error;
    // When no upload is in flight the database receives an empty ID list.
    if (!database_.incrementRetryCounterForBundles(uploadingBundleIDs_.value_or(std::vector<int64_t>{}),
                                                   &error))
        VZAMonitor::shared()->logWithLevel(2, 23166, "Failed to update the bundles' retry counts. Error",
                                           error);
}

void VZAUploader::setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs) {
    const auto& monitor = VZAMonitor::shared();
    // Both refusals leave the member unchanged. The second one keeps the IDs of the upload already
    // in flight.
    if (bundleIDs.empty()) {
        monitor->logWithLevel(2, 23046, "Bundle list is empty. Cancelling upload");
        return;
    }
    if (uploadingBundleIDs_) {
        monitor->logWithLevel(2, 23047, "Set uploading progress before finishing the previous upload");
        return;
    }
    uploadingBundleIDs_ = bundleIDs;
}

bool VZAUploader::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs) {
    fnd::Error error;
    // The error detail is dropped; callers see only whether the deletion succeeded.
    return database_.deleteBundles(bundleIDs, &error);
}
