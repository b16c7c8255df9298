#pragma once
// VZAMeasurementAttribution — the controller's deep-link, campaign, configuration-fetch and
// search-ad services: it owns the configuration fetcher, the deferred deep link, the
// campaign tracker and the search-ad reporter, and is the host each of them asks for the
// controller's queue, identity, database, network and upload cycle.
//
// What a caller may rely on:
// - The controller calls it on its worker queue; campaign events and user properties go
//   through the controller's own pipeline (listeners included).
// - It holds the controller weakly; once the controller is gone it does nothing.
// - The search-ad reporter is made on the first start and lives as long as this object.

#include <memory>
#include <mutex>

#include "analytics/config/VZARemoteConfigFetcher.h"
#include "analytics/engine/VZAAttributionServices.h"
#include "analytics/identity/VZACampaignHost.h"

class VZACampaignTracker;
class VZADeferredDeepLink;
class VZAMeasurement;
class VZAMeasurementUploadPipeline;
class VZASearchAdReporter;

class VZAMeasurementAttribution : public VZAAttributionServices,
                                  public VZARemoteConfigFetcherHost,
                                  public VZACampaignHost,
                                  public std::enable_shared_from_this<VZAMeasurementAttribution> {
  public:
    // `pipeline`: the upload cycle a finished fetch continues (may be null).
    static std::shared_ptr<VZAMeasurementAttribution> create(
        std::shared_ptr<VZAMeasurementUploadPipeline> pipeline);
    ~VZAMeasurementAttribution() override;

    void attach(std::weak_ptr<VZAMeasurement> measurement) { measurement_ = std::move(measurement); }

    // --- VZAAttributionServices
    bool shouldAllowRequestDeferredDeepLink() override;
    void requestDeferredDeepLink() override;
    void dropExpiredDeferredDeepLink() override;
    void handleOpenURLOnWorkerQueue(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                                    double eventTimestampInSeconds,
                                    const VZAParameters& extraParameters) override;
    void fetchRemoteConfig() override;
    void startSearchAdReporter() override;
    void setSearchAdReporterEnabled(bool enabled) override;

    // --- both hosts
    dispatch::Queue workerQueue() override;
    std::shared_ptr<VDUNetwork> network() override;
    std::shared_ptr<VZARemoteConfig> remoteConfig() override;
    std::shared_ptr<VZAMeasurementSettings> settings() override;
    std::shared_ptr<VZAPersistedConfig> persistedConfig() override;
    void setNetworkRequestPending(bool pending) override;
    bool shouldUseBackgroundSession() override;
    void updateSchedule() override;

    // --- VZARemoteConfigFetcherHost
    VZADatabase* database() override;
    std::optional<std::string> appInstanceID() override;
    std::optional<std::string> appIDFromZAV() override;
    bool updateAudiences(const std::vector<std::unique_ptr<VZAPBAudience>>& audiences) override;
    void setSuspendedUploadTimestamp(double uptime) override;
    void uploadDataOrRegisterAlarm() override;

    // --- VZACampaignHost
    void scheduleOnWorkerQueue(const std::string& blockID, std::function<void()> block) override;
    bool iOS14OrAbove() override;
    std::optional<std::string> resettableDeviceID() override;
    VZAAppleConsentStatus appleConsentStatus() override;
    bool hasLimitedAdTracking() override;
    bool limitedAdTracking() override;
    std::string bundleID() override;
    void setUserPropertyInDatabaseOnWorkerQueue(const std::string& name, const fnd::Value& value,
                                                const std::string& origin, double timestampSeconds) override;
    void handleInternalEventOnWorkerQueue(const std::string& origin, const std::string& name,
                                          const fnd::Dictionary& parameters,
                                          double timestampSeconds) override;

    // The facade's open-URL entry and the campaign parser (tests and the facade).
    VZACampaignTracker& campaignTracker() { return *tracker_; }
    std::shared_ptr<VZASearchAdReporter> searchAdReporter();

  private:
    explicit VZAMeasurementAttribution(std::shared_ptr<VZAMeasurementUploadPipeline> pipeline);

    std::weak_ptr<VZAMeasurement> measurement_;
    std::shared_ptr<VZAMeasurementUploadPipeline> pipeline_;
    std::shared_ptr<VZARemoteConfigFetcher> fetcher_;
    std::shared_ptr<VZADeferredDeepLink> deferredDeepLink_;
    std::unique_ptr<VZACampaignTracker> tracker_;
    std::mutex searchAdMutex_;
    std::shared_ptr<VZASearchAdReporter> searchAdReporter_;
};
