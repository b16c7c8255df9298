#pragma once
// VZASearchAdReporter — finds out once per installation whether the app was installed from
// a search ad (store::SearchAdClient) and, if so, logs the campaign event "_cmp" with
// source "Apple", medium "search", the campaign's name and keyword.
//
// What a caller may rely on:
// - create() gives null without a queue (32000) or persisted settings (32001), after ten
//   lookups (silently) and once the answer is known (32002).
// - A lookup is tried at most once a day (the daily alarm "Search Ad campaign report
//   alarm" on the worker queue) and at most ten times in all; the count is raised before
//   each lookup. A conclusive answer stores YES or NO and ends the schedule; errors,
//   empty answers and the store's test data retry the next day.
// - The client's handlers may run on any thread: the answer is recorded under a lock (two
//   answers never log twice), and every follow-up on the alarm is sent to the worker
//   queue, the only place the alarm is touched.
// - Without a client start() only logs (32003).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/engine/VZAAlarm.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"
#include "platform/store/SearchAdClient.h"

class VZAPersistedConfig;

class VZASearchAdReporter : public std::enable_shared_from_this<VZASearchAdReporter> {
    struct Tag {};

  public:
    static constexpr const char* kAlarmName = "Search Ad campaign report alarm";
    static constexpr int64_t kMaxLookups = 10;
    using LogEvent = std::function<void(const std::string& origin, const std::string& name,
                                        const fnd::Dictionary& parameters)>;

    // `logEvent` takes the campaign event (the controller passes the facade's internal-event
    // entry); without one the answer is recorded and nothing is logged.
    static std::shared_ptr<VZASearchAdReporter> create(std::optional<dispatch::Queue> workerQueue,
                                                       std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                                       LogEvent logEvent = {});
    VZASearchAdReporter(Tag, dispatch::Queue workerQueue, std::shared_ptr<VZAPersistedConfig> persistedConfig,
                        LogEvent logEvent);
    ~VZASearchAdReporter();

    bool isSearchAdReporterEnabled() const { return enabled_.load(); }
    void setSearchAdReporterEnabled(bool enabled) { enabled_ = enabled; }

    // Worker queue.
    void start();
    void scheduleSearchAdReport();
    void maybeLogIAdCampaignEvent();
    void lookUpAdConversionDetails();
    void cancelScheduling();
    // Any thread.
    void logCampaignEventWithSearchAdCampaign(bool attributed, const std::optional<std::string>& campaign,
                                              const std::optional<std::string>& term);

    // The store's client, looked up when the reporter was made.
    const std::shared_ptr<store::SearchAdClient>& adClientInstance() const { return client_; }
    // Worker queue: the alarm (null once cancelled for good).
    const VZAAlarm* alarm() const { return alarm_.get(); }

  private:
    void handleAttributionDetails(const std::optional<fnd::Dictionary>& details,
                                  const std::optional<fnd::Error>& error);
    // Runs `work` on the worker queue while the reporter lives.
    void onWorkerQueue(std::function<void(VZASearchAdReporter&)> work);

    dispatch::Queue workerQueue_;
    std::shared_ptr<VZAPersistedConfig> persistedConfig_;
    LogEvent logEvent_;
    std::shared_ptr<store::SearchAdClient> client_;
    std::unique_ptr<VZAAlarm> alarm_;
    std::atomic<bool> enabled_{false};
    std::mutex recordMutex_;
};
