/*
 * Turns URLs that open the app into campaign events. The static helpers pull a link from a user
 * activity or the launch options and store it. The instance entries hop onto the host's worker
 * queue, where handleOpenURLOnWorkerQueue merges parameters, filters them through the key table,
 * applies the click-ID rule, dates the event and emits it. The tracker holds only a weak host:
 * each method locks it and does nothing once the host is gone.
 */
#include "analytics/identity/VZACampaignTracker.h"

#include <algorithm>
#include <array>
#include <utility>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZAStoredDeepLink.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAQueryString.h"
#include "analytics/model/VZAUserDefaults.h"
#include "platform/ui/ApplicationMain.h"

namespace {

// Query key to event parameter name.
constexpr std::array<std::pair<const char*, const char*>, 11> kVZACampaignTrackerKeys{{
    {"utm_campaign", "campaign"},
    {"utm_source", "source"},
    {"utm_medium", "medium"},
    {"utm_term", "term"},
    {"utm_content", "content"},
    {"zclid", "zclid"},
    {"zbraid", "zbraid"},
    {"aclid", "aclid"},
    {"anid", "anid"},
    {"cp1", "cp1"},
    {"cis", "_cis"},
}};

// A single non-empty one of these makes the query valid.
constexpr std::array<const char*, 5> kVZACampaignTrackerRequiredKeys{"utm_campaign", "zclid", "utm_medium",
                                                                     "utm_source", "zbraid"};

bool VZACampaignTrackerNonEmptyString(const fnd::Dictionary& dictionary, std::string_view key) {
    const fnd::Value* value = dictionary.find(key);
    return value && value->isString() && !value->string().empty();
}

}  // namespace

std::optional<fnd::URL> VZACampaignTracker::deepLinkFromUserActivity(const ui::UserActivity* activity) {
    const auto& monitor = VZAMonitor::shared();
    if (!activity) {
        monitor->logWithLevel(7, 23003, "User Activity is empty. User Activity", VZALogContext());
        return std::nullopt;
    }
    // Version 0, from an unparseable version string, is rejected here too.
    if (VZAAEU::osMajorVersion() <= 8) {
        monitor->logWithLevel(3, 23004, "Deep Link is only supported on iOS 9 and above");
        return std::nullopt;
    }
    // Only a web-browsing activity with a non-empty page URL yields a link.
    if (activity->activityType == ui::UserActivity::kTypeBrowsingWeb && activity->webpageURL &&
        !activity->webpageURL->absoluteString().empty())
        return activity->webpageURL;
    monitor->logWithLevel(3, 23006, "User Activity does not have Deep Link. User Activity",
                          fnd::Value(activity->dictionary()));
    return std::nullopt;
}

void VZACampaignTracker::handleStoredURLAfterAppLaunch(const fnd::Dictionary& launchOptions) {
    auto& defaults = VZAUserDefaults::standardUserDefaults();
    // On 9 and above the user activity is tried first. When it yields a link, the launch URL is
    // ignored.
    if (VZAAEU::osMajorVersion() >= 9) {
        const fnd::Value* holder = launchOptions.find(ui::kLaunchOptionsUserActivityDictionaryKey);
        if (holder && holder->isDictionary() && !holder->dictionary().empty()) {
            const fnd::Value* entry = holder->dictionary().find(ui::kLaunchOptionsUserActivityKey);
            if (entry && entry->isDictionary()) {
                auto activity = ui::UserActivity::fromDictionary(entry->dictionary());
                if (activity) {
                    if (auto link = deepLinkFromUserActivity(&*activity)) {
                        VZAStoreDeepLink(defaults, link->absoluteString());
                        return;
                    }
                }
            }
        }
    }
    const fnd::Value* url = launchOptions.find(ui::kLaunchOptionsURLKey);
    // The fallback accepts only a non-empty string.
    if (url && url->isString() && !url->string().empty()) VZAStoreDeepLink(defaults, url->string());
}

void VZACampaignTracker::handleNonFirstOpenEventURL(const fnd::URL& url, double eventTimestampInSeconds) {
    auto host = host_.lock();
    if (!host) return;
    // The worker queue is detected by comparing the current queue's label with the worker queue's
    // label.
    if (dispatch::Queue::current().label() == host->workerQueue().label()) {
        VZAMonitor::shared()->logWithLevel(
            2, 23163, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
        return;
    }
    handleOpenURL(url, std::nullopt, eventTimestampInSeconds);
}

void VZACampaignTracker::handleOpenURL(const fnd::URL& url, std::optional<int64_t> clickTimestampInMs,
                                       double eventTimestampInSeconds) {
    if (url.absoluteString().empty()) return;
    handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds);
}

void VZACampaignTracker::handleDeepLink(const fnd::URL& url, std::optional<int64_t> clickTimestampInMs,
                                        double eventTimestampInSeconds) {
    auto host = host_.lock();
    if (!host) return;
    // A copy sharing the same weak host is captured instead of this, so the block does not refer
    // to this object. If the host is gone when the block runs, nothing happens.
    VZACampaignTracker tracker(host_);
    host->scheduleOnWorkerQueue(
        "VZAMeasurement:375", [tracker, url, clickTimestampInMs, eventTimestampInSeconds]() mutable {
            tracker.handleOpenURLOnWorkerQueue(url, clickTimestampInMs, eventTimestampInSeconds, {});
        });
}

bool VZACampaignTracker::isValidCampaignURLParamDictionary(const fnd::Dictionary& parameters) {
    return std::any_of(kVZACampaignTrackerRequiredKeys.begin(), kVZACampaignTrackerRequiredKeys.end(),
                       [&](const char* key) { return VZACampaignTrackerNonEmptyString(parameters, key); });
}

bool VZACampaignTracker::shouldAllowClickID() {
    auto host = host_.lock();
    if (!host) return false;
    // Below OS 14 click IDs are always allowed.
    if (!host->iOS14OrAbove()) return true;
    auto advertisingID = host->resettableDeviceID();
    if (advertisingID && !advertisingID->empty()) return true;
    return host->appleConsentStatus() == 3;
}

void VZACampaignTracker::handleOpenURLOnWorkerQueue(const fnd::URL& url,
                                                    std::optional<int64_t> clickTimestampInMs,
                                                    double eventTimestampInSeconds,
                                                    const fnd::Dictionary& extraParameters) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("handleOpenURLOnWorkerQueue");
    auto host = host_.lock();
    if (!host) return;
    const auto& monitor = VZAMonitor::shared();
    fnd::Dictionary query;
    fnd::Dictionary numbers;
    // Extra string values seed the query. Numbers are kept aside and added after filtering. Other
    // types are dropped.
    for (const auto& [key, value] : extraParameters) {
        if (value.isString())
            query.set(key, value);
        else if (value.isNumber())
            numbers.set(key, value);
    }
    // URL values are set after the extras, so extra utm_source=a with URL utm_source=b gives b.
    if (url.query())
        for (const auto& [key, value] : VZADictionaryWithHttpArgumentsString(*url.query()))
            query.set(key, value);
    if (query.empty()) {
        monitor->logWithLevel(3, 23000, "Deep Link Web URL query is empty");
        return;
    }
    if (!isValidCampaignURLParamDictionary(query)) {
        monitor->logWithLevel(3, 23001, "Deep Link does not contain valid required params. URL params",
                              fnd::Value(query));
        return;
    }
    fnd::Dictionary parameters;
    for (const auto& [key, name] : kVZACampaignTrackerKeys)
        if (VZACampaignTrackerNonEmptyString(query, key)) parameters.set(name, query[key]);
    // The removal comes after validation, so a query whose only required key was "zclid" still
    // emits an event, possibly with no parameters.
    if (!shouldAllowClickID()) parameters.remove("zclid");
    // Numeric extras skip the key table; this is how "_cc" reaches the event.
    for (const auto& [key, value] : numbers) parameters.set(key, value);
    if (clickTimestampInMs) parameters.set("click_timestamp", fnd::Value(*clickTimestampInMs));

    double timestamp = eventTimestampInSeconds;
    // For example, an event at 1000 s with a first open at 1,500,000 ms gives 1500 s.
    if (auto persisted = host->persistedConfig())
        timestamp = std::max(timestamp, double(persisted->firstOpenTimestampMilliseconds()) / 1000.0);

    if (VZACampaignTrackerNonEmptyString(parameters, "zbraid"))
        host->setUserPropertyInDatabaseOnWorkerQueue("_zbraid", parameters["zbraid"], "auto", timestamp);

    const fnd::Value* cc = parameters.find("_cc");
    // A numeric "_cc" equal to 1 selects "_cmpx"; anything else selects "_cmp".
    const bool stale = cc && cc->isNumber() && cc->doubleValue() == 1;
    host->handleInternalEventOnWorkerQueue("auto", stale ? "_cmpx" : "_cmp", parameters, timestamp);
}
