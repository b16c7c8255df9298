#pragma once
// VZAAttributionServices — the deep-link, campaign, configuration-fetch and search-ad
// services the measurement controller calls at start-up and on app activity. Called on
// the analytics worker queue; the controller holds one for its life.

#include <cstdint>
#include <optional>
#include <string>

#include "analytics/model/VZAValue.h"

class VZAAttributionServices {
  public:
    virtual ~VZAAttributionServices() = default;
    // Deferred deep links: whether one may be requested now, and the request.
    virtual bool shouldAllowRequestDeferredDeepLink() = 0;
    virtual void requestDeferredDeepLink() = 0;
    // Drops the stored deferred deep link when it is older than the attribution cache
    // lifetime (collection switched off).
    virtual void dropExpiredDeferredDeepLink() = 0;
    // A campaign URL: logs its campaign event with the click and event times given.
    virtual void handleOpenURLOnWorkerQueue(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                                            double eventTimestampInSeconds,
                                            const VZAParameters& extraParameters) = 0;
    virtual void fetchRemoteConfig() = 0;
    // The search-ad reporter: created and started once the components exist, switched
    // with collection.
    virtual void startSearchAdReporter() = 0;
    virtual void setSearchAdReporterEnabled(bool enabled) = 0;
};
