/*
 * Fetches and applies the app's remote measurement configuration. fetchRemoteConfig builds the
 * URL, adds If-Modified-Since from the persisted configuration, marks a request pending and issues
 * a GET. Its completion, if both fetcher and host still exist, clears the pending mark and calls
 * networkRemoteConfigFetchCompletionHandler. The handler sorts the status into answered or failed,
 * decodes a 200 or 204 body once, and updates the persisted and database timestamps. It then runs
 * applyConfiguration inside a database transaction. A handled answer ends with updateSchedule when
 * it failed and uploadDataOrRegisterAlarm otherwise.
 */
#include "analytics/config/VZARemoteConfigFetcher.h"

#include "analytics/audiences/VZAAudienceDefinitions.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/engine/VZAUploadScheduler.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/Clock.h"
#include "ruzoduve/utilities/VDUNetwork.h"

void VZARemoteConfigFetcher::fetchRemoteConfig() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("fetchRemoteConfig");
    auto host = host_.lock();
    // With the host gone nothing is fetched and nothing is logged.
    if (!host) return;
    const auto& monitor = VZAMonitor::shared();
    auto remoteConfig = host->remoteConfig();
    auto network = host->network();
    std::optional<fnd::URL> url;
    // A missing remote configuration leaves url empty, so the check below returns before
    // remoteConfig is dereferenced for the timeout.
    if (remoteConfig)
        url = remoteConfig->remoteConfigURLWithAppInstanceID(host->appInstanceID(), std::string(kPlatform),
                                                             VZAIdentity::vezUzizadirareLibraryVersion());
    if (!url || !network) {
        monitor->logWithLevel(2, 23125, "Invalid server URL to get configuration");
        return;
    }
    monitor->logWithLevel(8, 23126, "Fetching configuration from the server");
    net::HeaderFields headers;
    if (auto persisted = host->persistedConfig()) {
        fnd::Value lastModified = persisted->configServerLastModifiedString();
        // A null or empty stored text makes the request unconditional.
        if (lastModified.isString() && !lastModified.string().empty())
            headers.set("If-Modified-Since", lastModified.string());
    }
    // Cleared in the completion, just before the handler runs.
    host->setNetworkRequestPending(true);
    network->setTimeoutInterval(remoteConfig->networkTimeout());
    // Weak captures, so an outstanding request keeps neither the fetcher nor the host alive.
    std::weak_ptr<VZARemoteConfigFetcher> weakSelf = weak_from_this();
    std::weak_ptr<VZARemoteConfigFetcherHost> weakHost = host_;
    network->getURL(url, headers, host->workerQueue(), host->shouldUseBackgroundSession(),
                    [weakSelf, weakHost](std::optional<net::Response> response, std::optional<fnd::Data> data,
                                         std::optional<fnd::Error> error) {
                        auto self = weakSelf.lock();
                        auto host = weakHost.lock();
                        if (!self || !host) return;
                        host->setNetworkRequestPending(false);
                        self->networkRemoteConfigFetchCompletionHandler(response, data, error);
                    });
}

void VZARemoteConfigFetcher::networkRemoteConfigFetchCompletionHandler(
    const std::optional<net::Response>& response, const std::optional<fnd::Data>& data,
    const std::optional<fnd::Error>& error) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("networkRemoteConfigFetchCompletionHandler");
    auto host = host_.lock();
    if (!host) return;
    const auto& monitor = VZAMonitor::shared();
    const double now = dispatch::Clock::date().unixSeconds();
    // With no response the status is 0, which never counts as answered.
    const int status = response ? response->statusCode : 0;
    auto persisted = host->persistedConfig();
    monitor->logWithLevel(8, 23127, "Fetched configuration. Status code", status);

    // 304 and 404 count as answers but bring nothing to decode; only 200 and 204 can carry a new
    // configuration.
    bool answered = !error && (status == 200 || status == 204 || status == 304 || status == 404);
    // A configuration that does not decode is a malformed answer: the stored configuration,
    // its timestamps and the fetch schedule stay as a failed fetch leaves them.
    const bool fresh = status == 200 || status == 204;
    // Decoded once: a configuration can be large, and is checked here and applied below.
    std::unique_ptr<VZAPBMeasurementConfig> decoded;
    // withBuffer yields null for a body that does not decode; an empty body is never decoded.
    if (answered && fresh && data && !data->empty()) decoded = VZAPBMeasurementConfig::withBuffer(&*data);
    // A body that fails to decode is treated as a failed fetch: a 200 with undecodable data takes
    // the failure path below.
    if (answered && fresh && data && !data->empty() && !decoded) {
        monitor->logWithLevel(2, 23135, "Configuration data is invalid.");
        answered = false;
        // The next fetch asks for the whole configuration again.
        if (persisted) persisted->setConfigServerLastModifiedString(std::nullopt);
    }
    if (!answered) {
        monitor->logWithLevel(3, 23128, "Network request failed to fetch remote config. Code, Error", status,
                              error ? VZALogContext(*error) : VZALogContext());
        if (persisted) {
            persisted->setLastFailedUploadTimestamp(now);
            // Only 503 and 429 also set the back-off time; the failure time is set for every
            // failed fetch.
            if (status == 503 || status == 429) persisted->setLastBackoffTimestamp(now);
        }
        monitor->logWithLevel(3, 23129, "Network fetch failed. Will retry later. Code, error", status,
                              error ? VZALogContext(*error) : VZALogContext());
        host->updateSchedule();
        return;
    }

    // response is non-null here: answered needs one of four statuses, and without a response the
    // status would be 0.
    std::optional<std::string> lastModified = response->headers.value("Last-Modified");
    if (persisted) {
        // Zero clears both the failure and the back-off times that are shared with uploads.
        persisted->setLastFailedUploadTimestamp(0);
        persisted->setLastBackoffTimestamp(0);
    }
    if (status == 404)
        monitor->logWithLevel(3, 23130, "Configuration not found. Using default configuration");
    else if (status == 304)
        monitor->logWithLevel(
            8, 23131, "Configuration has not been modified. Using the same configuration. Code", status);
    else
        monitor->logWithLevel(8, 23133, "Successfully fetched configuration from the server. Code, size",
                              status, response->expectedContentLength);

    VZADatabase* database = host->database();
    fnd::Error recordError;
    // Without a database, or when recording the fetch time fails, uploads are suspended from the
    // current uptime. Success passes 0, which ends any suspension.
    if (!database ||
        !database->measurementConfig().updateRemoteConfigSuccessfulTimestamp(now, &recordError)) {
        if (fresh)
            monitor->logWithLevel(1, 23134, "Failed to set last set timestamp in database. Error",
                                  recordError);
        else
            monitor->logWithLevel(1, 23132, "Failed to update config last set timestamp. Error", recordError);
        host->setSuspendedUploadTimestamp(VZAUploadScheduler::deviceUptime());
    } else {
        host->setSuspendedUploadTimestamp(0);
    }

    // The flag stays true when there is nothing to apply (304, 404 or an empty body). When the
    // body is applied, decoded is non-null, because an undecodable non-empty body already returned
    // through the failure path.
    bool keepLastModified = true;
    if (fresh && data && !data->empty()) {
        keepLastModified = database && database->performTransaction(
                                           [&] { return applyConfiguration(*host, *decoded, *data); });
    }
    if (persisted)
        persisted->setConfigServerLastModifiedString(keepLastModified ? lastModified : std::nullopt);
    host->uploadDataOrRegisterAlarm();
}

bool VZARemoteConfigFetcher::applyConfiguration(VZARemoteConfigFetcherHost& host,
                                                VZAPBMeasurementConfig& decoded, const fnd::Data& body) {
    const auto& monitor = VZAMonitor::shared();
    VZAPBMeasurementConfig* config = &decoded;
    // A missing expected app ID is rejected the same way as one that does not match.
    auto expectedAppID = host.appIDFromZAV();
    if (!expectedAppID || NanoGetString(config, VZAPBSlot::MeasurementConfig::kAppId) != expectedAppID) {
        monitor->logWithLevel(2, 23136, "Configuration does not have valid Vodade App ID.");
        return false;
    }
    auto remoteConfig = host.remoteConfig();
    // More audiences than may be kept are not even copied (the definitions stored stay).
    const size_t audienceCount = NanoGetArrayCount(config, VZAPBSlot::MeasurementConfig::kAudiences);
    // With no remote configuration the audiences are still handed to the host, but the store step
    // below then fails. When the count is refused, updateAudiences is skipped and the stored
    // definitions stay.
    if (!remoteConfig || VZAAudienceDefinitions::acceptsAudienceCount(audienceCount, *remoteConfig)) {
        // The audiences' copies go before the configuration is copied to be stored.
        auto audiences = NanoGetMessageArray<VZAPBAudience>(config, VZAPBSlot::MeasurementConfig::kAudiences);
        if (!host.updateAudiences(audiences)) {
            monitor->logWithLevel(2, 23137, "Failed to update audiences with new server configuration",
                                  fnd::Value(body));
            return false;
        }
    }
    // The audiences field is cleared before storing, so the stored configuration never holds
    // audiences.
    NanoClearField(config, VZAPBSlot::MeasurementConfig::kAudiences);
    // A false here returns false out of the transaction block, which rolls back the audiences
    // already written.
    if (!remoteConfig || !remoteConfig->updateMeasurementConfig(*config)) {
        monitor->logWithLevel(2, 23138, "Failed to update configuration with new server configuration",
                              fnd::Value(body));
        return false;
    }
    return true;
}
