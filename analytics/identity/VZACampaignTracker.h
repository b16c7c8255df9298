#pragma once
// VZACampaignTracker — attributes app opens to advertising campaigns: a URL that opened the
// app (an open-URL call, a web-browsing user activity, the launch options, a deferred deep
// link) is read for its campaign query parameters ("utm_*", click identifiers); one that
// carries a required one becomes the internal event "_cmp" ("_cmpx" for a stale stored
// link, "_cc" = 1), and a "zbraid" also becomes the user property "_zbraid".
//
// What a caller may rely on:
// - handleNonFirstOpenEventURL() may be called from any thread but the worker queue (it is
//   refused there, 23163, by the queue's label); the parsing, the event and the user
//   property run on the worker queue.
// - Of a repeated query key the first value wins; "+" reads as a space; a query value wins
//   over an extra parameter of the same key. Only the listed keys count, non-empty.
// - "zclid" is dropped on OS 14 and later unless there is an advertising ID or tracking is
//   authorized; "zbraid" is never dropped.
// - No campaign is dated before the recorded first open.
// - The event goes once through the controller's internal-event pipeline, which hands it
//   to the event listeners.

#include <memory>
#include <optional>
#include <string>

#include "analytics/identity/VZACampaignHost.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "platform/ui/UserActivity.h"

class VZACampaignTracker {
  public:
    explicit VZACampaignTracker(std::weak_ptr<VZACampaignHost> host) : host_(std::move(host)) {}

    // Any thread.
    static std::optional<fnd::URL> deepLinkFromUserActivity(const ui::UserActivity* activity);
    // The launch handler: stores the link of the launch options (a web-browsing activity's
    // page, else the launch URL) with the current time in the standard defaults.
    static void handleStoredURLAfterAppLaunch(const fnd::Dictionary& launchOptions);

    // The facade's open-URL entry.
    void handleNonFirstOpenEventURL(const fnd::URL& url, double eventTimestampInSeconds);
    void handleOpenURL(const fnd::URL& url, std::optional<int64_t> clickTimestampInMs,
                       double eventTimestampInSeconds);
    void handleDeepLink(const fnd::URL& url, std::optional<int64_t> clickTimestampInMs,
                        double eventTimestampInSeconds);
    // The campaign parser; worker queue.
    void handleOpenURLOnWorkerQueue(const fnd::URL& url, std::optional<int64_t> clickTimestampInMs,
                                    double eventTimestampInSeconds, const fnd::Dictionary& extraParameters);

    static bool isValidCampaignURLParamDictionary(const fnd::Dictionary& parameters);
    bool shouldAllowClickID();

  private:
    std::weak_ptr<VZACampaignHost> host_;
};
