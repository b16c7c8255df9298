/*
 * Fetches the deferred deep link in stages. shouldAllowRequestDeferredDeepLink checks host
 * settings and persisted state, requestDeferredDeepLink builds the URL and starts a GET, and
 * handleAnswer records success or one more retry. deepLinkInfoFromResponseData validates the JSON,
 * and handleDeferredDeepLinkInfo hands the link to the app delegate on the main queue, then to the
 * campaign tracker back on the worker queue. The host is held weakly and re-locked at every step,
 * and callbacks capture only weak references to this object. The persisted retry count and
 * completion value are the state carried between launches.
 */
#include "analytics/identity/VZADeferredDeepLink.h"

#include <algorithm>

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/config/VZAServiceEndpoints.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAQueryString.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Json.h"
#include "ruzoduve/utilities/VDUNetwork.h"

bool VZADeferredDeepLink::shouldAllowRequestDeferredDeepLink() {
    auto host = host_.lock();
    if (!host) return false;
    const auto& monitor = VZAMonitor::shared();
    auto remoteConfig = host->settings();
    auto persisted = host->persistedConfig();
    if (!remoteConfig || !persisted) return false;
    if (!remoteConfig->isDeferredDeepLinkEnabled()) {
        monitor->logWithLevel(5, 23193, "Deferred Deep Link feature disabled");
        return false;
    }
    if (!host->isDeferredDeepLinkSwitchOn()) return false;
    // Any stored completion value stops further requests: 0 after a good answer, 1 after the retry
    // limit.
    if (!persisted->deferredDeepLinkRetrievalComplete().isNull()) {
        monitor->logWithLevel(7, 23194, "Already retrieved Deferred Deep Link. Skipping");
        return false;
    }
    // Hitting the limit is stored as complete, so later starts stop at the check above and 23195
    // is not logged again. With a limit of 3, requests go out at counts 0, 1 and 2.
    if (persisted->deferredDeepLinkRetryCount() >= remoteConfig->maxDeferredDeepLinkRetryCount()) {
        monitor->logWithLevel(3, 23195, "Failed to retrieve Deferred Deep Link. Reached retry limit");
        persisted->setDeferredDeepLinkRetrievalComplete(fnd::Value(int64_t(1)));
        return false;
    }
    // The request is allowed only when the limited-ad-tracking state is known and off. An unknown
    // state falls through to the 23196 log.
    if (host->hasLimitedAdTracking() && !host->limitedAdTracking()) {
        monitor->logWithLevel(7, 23197, "Deferred Deep Link feature enabled");
        return true;
    }
    monitor->logWithLevel(3, 23196, "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
    return false;
}

std::optional<fnd::URL> VZADeferredDeepLink::deferredDeepLinkURL() {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    auto persisted = host->persistedConfig();
    // Without a persisted config, the retry parameter reads 0.
    const int64_t retry = persisted ? persisted->deferredDeepLinkRetryCount() : 0;
    // A missing device identifier sends an empty rdid rather than dropping the parameter.
    std::string query = "sdk_version=" + std::to_string(VZAIdentity::vezUzizadirareLibraryVersion()) +
                        "&rdid=" + VZAQueryEscape(host->resettableDeviceID().value_or("")) +
                        "&id_type=idfa&bundleid=" + VZAQueryEscape(host->bundleID()) +
                        "&retry=" + std::to_string(retry);
    // The test flag is added only for builds not from the app store that were launched with
    // -DebugDeferredDeepLink.
    if (!host->isFromAppStore()) {
        auto arguments = host->launchArguments();
        if (std::find(arguments.begin(), arguments.end(), "-DebugDeferredDeepLink") != arguments.end())
            query += "&ddl_test=1";
    }
    // Gives nullopt when the joined base URL, path and query does not parse.
    return fnd::URL::parse(VZAServiceEndpoints::adAttributionBaseURL() + kPath + "?" + query);
}

void VZADeferredDeepLink::requestDeferredDeepLink() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("requestDeferredDeepLink");
    auto host = host_.lock();
    if (!host) return;
    auto url = deferredDeepLinkURL();
    auto network = host->network();
    if (!url || !network) {
        VZAMonitor::shared()->logWithLevel(3, 23198, "URL to retrieve Deferred Deep Link is invalid");
        return;
    }
    // handleAnswer clears this flag when an answer arrives while the host still exists.
    host->setNetworkRequestPending(true);
    if (auto remoteConfig = host->settings()) network->setTimeoutInterval(remoteConfig->networkTimeout());
    // The callback holds only a weak reference, so an answer arriving after this object is
    // destroyed is dropped.
    std::weak_ptr<VZADeferredDeepLink> weakSelf = weak_from_this();
    network->getURL(url, {}, host->workerQueue(), host->shouldUseBackgroundSession(),
                    [weakSelf](std::optional<net::Response> response, std::optional<fnd::Data> data,
                               std::optional<fnd::Error> error) {
                        if (auto self = weakSelf.lock()) self->handleAnswer(response, data, error);
                    });
}

void VZADeferredDeepLink::handleAnswer(const std::optional<net::Response>& response,
                                       const std::optional<fnd::Data>& data,
                                       const std::optional<fnd::Error>& error) {
    auto host = host_.lock();
    if (!host) return;
    host->setNetworkRequestPending(false);
    const auto& monitor = VZAMonitor::shared();
    // A missing response reads as status 0, which counts as a failure below.
    const int status = response ? response->statusCode : 0;
    auto persisted = host->persistedConfig();
    // Success needs no error and a status of 200, 204 or 304. HTTP gives 204 and 304 no body, so
    // those end as no link after completion is stored.
    if (error || !(status == 200 || status == 204 || status == 304)) {
        monitor->logWithLevel(1, 23199,
                              "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error",
                              status, error ? VZALogContext(*error) : VZALogContext());
        // A failure only adds one to the count; the limit is checked on the next
        // shouldAllowRequestDeferredDeepLink.
        if (persisted) persisted->setDeferredDeepLinkRetryCount(persisted->deferredDeepLinkRetryCount() + 1);
        host->updateSchedule();
        return;
    }
    // Completion is stored before the body is parsed, so an unusable body still ends retrieval for
    // good.
    if (persisted) persisted->setDeferredDeepLinkRetrievalComplete(fnd::Value(int64_t(0)));
    // A missing body reads as empty data, which is logged as 23201 and gives no link.
    auto info = deepLinkInfoFromResponseData(data.value_or(fnd::Data{}));
    if (info && !info->empty()) {
        monitor->logWithLevel(7, 23200, "Successfully retrieved Deferred Deep Link");
        handleDeferredDeepLinkInfo(*info);
    } else {
        host->updateSchedule();
    }
}

std::optional<fnd::Dictionary> VZADeferredDeepLink::deepLinkInfoFromResponseData(const fnd::Data& data) {
    const auto& monitor = VZAMonitor::shared();
    if (data.empty()) {
        monitor->logWithLevel(8, 23201, "Deferred Deep Link response is empty");
        return std::nullopt;
    }
    // The bytes are read as text in place. A parse failure carries its error in the result and is
    // logged with it.
    auto parsed = fnd::json::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!parsed) {
        monitor->logWithLevel(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error",
                              parsed.error());
        return std::nullopt;
    }
    // An answer that is not an object carries no link.
    if (!parsed->isDictionary() || parsed->dictionary().empty()) return std::nullopt;
    const fnd::Value& link = parsed->dictionary()["deeplink"];
    // A "deeplink" that is not a string, or that does not parse as a URL, rejects the whole
    // answer.
    if (!link.isString() || !fnd::URL::parse(link.string())) return std::nullopt;
    // The whole object is returned, so zclid, zbraid and timestamp reach
    // handleDeferredDeepLinkInfo along with the link.
    return parsed->dictionary();
}

void VZADeferredDeepLink::handleDeferredDeepLinkInfo(const fnd::Dictionary& info) {
    auto url = fnd::URL::parse(info["deeplink"].stringValue());
    if (!url) return;
    // cis=ddp is set unconditionally. zclid and zbraid are copied only when present and not null.
    fnd::Dictionary extraParameters{{"cis", fnd::Value("ddp")}};
    for (const char* key : {"zclid", "zbraid"})
        if (const fnd::Value* value = info.find(key); value && !value->isNull())
            extraParameters.set(key, *value);
    fnd::Dictionary extraInfo;
    if (const fnd::Value* timestamp = info.find("timestamp"); timestamp && !timestamp->isNull())
        extraInfo.set("timestamp", *timestamp);
    VZAMonitor::shared()->logWithLevel(8, 23203, "Sending Deferred Deep Link to app delegate");
    // Taken on the worker thread before the main-queue hop and passed to the tracker, so the
    // campaign carries the hand-off time, not the later run time.
    const double handOffTime = dispatch::Clock::date().unixSeconds();
    std::weak_ptr<VZADeferredDeepLink> weakSelf = weak_from_this();
    // Everything is captured by value because the caller's info dictionary is not kept.
    dispatch::Queue::main().async([weakSelf, url = *url, extraInfo, extraParameters, handOffTime] {
        auto self = weakSelf.lock();
        // If the delegate does not take the link, no campaign is tracked.
        if (!self || !self->sendDeepLinkURLToAppDelegateOnMainThread(url, extraInfo)) return;
        auto host = self->host_.lock();
        if (!host) return;
        // The campaign goes back to the worker queue through the host; a host or object gone by
        // then stops it.
        host->scheduleOnWorkerQueue("VZAMeasurement:300", [weakSelf, url, extraParameters, handOffTime] {
            if (auto self = weakSelf.lock())
                self->tracker_.handleOpenURLOnWorkerQueue(url, std::nullopt, handOffTime, extraParameters);
        });
    });
}

bool VZADeferredDeepLink::sendDeepLinkURLToAppDelegateOnMainThread(const fnd::URL& url,
                                                                   const fnd::Dictionary& extraInfo) {
    auto host = host_.lock();
    // True only when the host exists and its delegate accepts the URL. A missing host also ends in
    // the 23204 log.
    if (host && host->openURLInAppDelegate(url, extraInfo)) return true;
    VZAMonitor::shared()->logWithLevel(3, 23204, "App delegate not configured to handle Deferred Deep Link",
                                       fnd::Value(url.absoluteString()));
    return false;
}
