#pragma once
// VZARemoteConfigFetcher — downloads the app's measurement configuration with one GET,
// conditional on the last download's "Last-Modified" text, and applies a new one (audience
// definitions, then the stored configuration with its typed limits) in one database
// transaction. The outcome shares the upload's failure and back-off times.
//
// The measurement controller owns it and answers the questions it asks through
// VZARemoteConfigFetcherHost (held weakly; nothing happens once the host is gone).
//
// What a caller may rely on:
// - fetchRemoteConfig() and the completion run on the host's worker queue; the request
//   carries "If-Modified-Since" only when a non-empty text is stored.
// - 200, 204, 304 and 404 clear the failure and back-off times and record the fetch time
//   (a failure to record it suspends uploads from the current uptime, read from the
//   clock); any other status or a transport failure sets the failure time, and 429 or 503
//   also the back-off time, and leaves the configuration in force.
// - The reply's "Last-Modified" text is kept only when there is nothing to apply (304,
//   404, an empty body) or the body was applied; a body that does not decode, belongs to
//   another app, carries audiences the evaluator refuses or cannot be stored rolls the
//   transaction back and clears the stored text, so the next fetch is unconditional and
//   gets the whole configuration again.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/messages/VZAPBAudience.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/net/HttpMessage.h"

class VDUNetwork;
class VZADatabase;
class VZAPBMeasurementConfig;
class VZAPersistedConfig;
class VZARemoteConfig;

class VZARemoteConfigFetcherHost {
  public:
    virtual ~VZARemoteConfigFetcherHost() = default;
    virtual dispatch::Queue workerQueue() = 0;
    virtual std::shared_ptr<VDUNetwork> network() = 0;
    virtual VZADatabase* database() = 0;
    virtual std::shared_ptr<VZARemoteConfig> remoteConfig() = 0;
    virtual std::shared_ptr<VZAPersistedConfig> persistedConfig() = 0;
    // The identity's app instance ID and the Vodade app ID the configuration must carry.
    virtual std::optional<std::string> appInstanceID() = 0;
    virtual std::optional<std::string> appIDFromZAV() = 0;
    // Inside the transaction: false rolls it back.
    virtual bool updateAudiences(const std::vector<std::unique_ptr<VZAPBAudience>>& audiences) = 0;
    virtual void setNetworkRequestPending(bool pending) = 0;
    // Device uptime in seconds at which uploads were suspended; 0 ends a suspension.
    virtual void setSuspendedUploadTimestamp(double uptime) = 0;
    virtual bool shouldUseBackgroundSession() = 0;
    // The upload cycle's two entries, called after the answer was handled.
    virtual void uploadDataOrRegisterAlarm() = 0;
    virtual void updateSchedule() = 0;
};

class VZARemoteConfigFetcher : public std::enable_shared_from_this<VZARemoteConfigFetcher> {
  public:
    static constexpr const char* kPlatform = "ios";

    explicit VZARemoteConfigFetcher(std::weak_ptr<VZARemoteConfigFetcherHost> host)
        : host_(std::move(host)) {}

    // Worker queue.
    void fetchRemoteConfig();
    void networkRemoteConfigFetchCompletionHandler(const std::optional<net::Response>& response,
                                                   const std::optional<fnd::Data>& data,
                                                   const std::optional<fnd::Error>& error);

  private:
    // The transaction's block: check, audiences, store and apply.
    // `decoded` is the body decoded (its audiences are taken out before it is stored).
    bool applyConfiguration(VZARemoteConfigFetcherHost& host, VZAPBMeasurementConfig& decoded,
                            const fnd::Data& body);

    std::weak_ptr<VZARemoteConfigFetcherHost> host_;
};
