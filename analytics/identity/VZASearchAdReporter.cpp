/*
 * Implements the search-ad reporter. create() refuses to build one when the queue or persisted
 * config is missing, when the stored lookup count has reached kMaxLookups, or when an answer is
 * already stored. start() arms the alarm through scheduleSearchAdReport; when the alarm fires,
 * maybeLogIAdCampaignEvent stamps the lookup time, counts and issues one client lookup, and
 * schedules again. Client answers arrive on any thread: a conclusive one goes through
 * logCampaignEventWithSearchAdCampaign, and every follow-up that touches the alarm is posted back
 * to the worker queue. The persisted config holds all state that outlives a launch: the retry
 * count, the last lookup time and the stored answer.
 */
#include "analytics/identity/VZASearchAdReporter.h"

#include <cmath>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "platform/dispatch/Clock.h"

std::shared_ptr<VZASearchAdReporter> VZASearchAdReporter::create(
    std::optional<dispatch::Queue> workerQueue, std::shared_ptr<VZAPersistedConfig> persistedConfig,
    LogEvent logEvent) {
    const auto& monitor = VZAMonitor::shared();
    if (!workerQueue) {
        monitor->logWithLevel(2, 32000, "Cannot init Search Ad reporter. Queue must be provided");
        return nullptr;
    }
    if (!persistedConfig) {
        monitor->logWithLevel(2, 32001, "Cannot init Search Ad reporter. Persisted config must be provided");
        return nullptr;
    }
    // Silent refusal: the counter persists across launches, so once ten lookups have been counted
    // no reporter is made at all.
    if (persistedConfig->searchAdRetryCount() >= kMaxLookups) return nullptr;
    // A non-null stored value, YES or NO, means a conclusive answer was recorded on an earlier
    // run.
    if (!persistedConfig->searchAdCampaignValue().isNull()) {
        monitor->logWithLevel(
            7, 32002,
            "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.");
        return nullptr;
    }
    // The private Tag keeps construction inside create(). The object must be owned by a shared_ptr
    // because later callbacks rely on weak_from_this().
    return std::make_shared<VZASearchAdReporter>(Tag{}, *workerQueue, std::move(persistedConfig),
                                                 std::move(logEvent));
}

VZASearchAdReporter::VZASearchAdReporter(Tag, dispatch::Queue workerQueue,
                                         std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                         LogEvent logEvent)
    : workerQueue_(std::move(workerQueue)),
      persistedConfig_(std::move(persistedConfig)),
      logEvent_(std::move(logEvent)),
      client_(store::SearchAdClient::shared()),
      alarm_(std::make_unique<VZAAlarm>(workerQueue_, kAlarmName)) {}

VZASearchAdReporter::~VZASearchAdReporter() {
    // Cancels any pending alarm before the alarm object is destroyed along with the reporter.
    cancelScheduling();
}

void VZASearchAdReporter::onWorkerQueue(std::function<void(VZASearchAdReporter&)> work) {
    // A weak capture means work still queued after the reporter is released is skipped instead of
    // touching a freed object.
    std::weak_ptr<VZASearchAdReporter> weakSelf = weak_from_this();
    workerQueue_.async([weakSelf, work = std::move(work)] {
        if (auto self = weakSelf.lock()) work(*self);
    });
}

void VZASearchAdReporter::start() {
    if (!client_) {
        VZAMonitor::shared()->logWithLevel(
            7, 32003, "iAd framework is not linked. Search Ad Attribution Reporter is disabled.");
        return;
    }
    scheduleSearchAdReport();
}

void VZASearchAdReporter::scheduleSearchAdReport() {
    const auto& monitor = VZAMonitor::shared();
    // A null alarm means cancelScheduling already ran, so this reporter can never be armed again.
    if (!alarm_) {
        monitor->logWithLevel(5, 32013, "Search Ad Campaign attribution alarm is already canceled");
        return;
    }
    // Disabling cancels the alarm but keeps the object, so re-enabling and calling this again can
    // arm it.
    if (!enabled_) {
        alarm_->cancel();
        return;
    }
    if (!persistedConfig_->searchAdCampaignValue().isNull()) {
        monitor->logWithLevel(
            7, 32004, "Search Ad report not scheduled. Search Ad campaign attribution was already reported.");
        cancelScheduling();
        return;
    }
    // Keeps a second timer from being armed while one is pending.
    if (alarm_->scheduledTimestamp()) {
        monitor->logWithLevel(5, 32005, "Search Ad Campaign attribution alarm is already scheduled");
        return;
    }
    if (persistedConfig_->searchAdRetryCount() < kMaxLookups) {
        monitor->logWithLevel(7, 32006, "Scheduling Search Ad Report timer");
        const double now = dispatch::Clock::date().unixSeconds();
        // The delay is one day minus the time since the last lookup. For example, a lookup 36000 s
        // ago gives 50400 s, and a lookup more than a day ago gives zero or less, which the
        // first-launch test expects to run at once. fabs makes a clock set back count as elapsed
        // distance too.
        const double delay = 86400 - std::fabs(now - persistedConfig_->lastSearchAdLookUpTimestamp());
        std::weak_ptr<VZASearchAdReporter> weakSelf = weak_from_this();
        alarm_->runAfterDelay(delay, [weakSelf] {
            if (auto self = weakSelf.lock()) self->maybeLogIAdCampaignEvent();
        });
        return;
    }
    // The count has reached kMaxLookups, so the alarm is dropped for good.
    monitor->logWithLevel(
        5, 32007, "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule again.");
    cancelScheduling();
}

void VZASearchAdReporter::cancelScheduling() {
    if (!alarm_) return;
    alarm_->cancel();
    // Resetting the alarm turns later scheduleSearchAdReport calls into the 32013 no-op.
    alarm_.reset();
}

void VZASearchAdReporter::maybeLogIAdCampaignEvent() {
    if (!client_) return;
    // The timestamp is stored before the lookup, so the scheduling that follows computes a full
    // day from now.
    persistedConfig_->setLastSearchAdLookUpTimestamp(dispatch::Clock::date().unixSeconds());
    lookUpAdConversionDetails();
    // Re-arms right away. If this lookup was the tenth, the call cancels for good (32007), but the
    // answer when it comes is still recorded. A conclusive answer cancels later from the worker
    // queue.
    scheduleSearchAdReport();
}

void VZASearchAdReporter::lookUpAdConversionDetails() {
    // The count is raised before the request, so a lookup whose answer never arrives still counts
    // toward kMaxLookups.
    persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
    std::weak_ptr<VZASearchAdReporter> weakSelf = weak_from_this();
    using Operation = store::SearchAdClient::Operation;
    // The operations are tried in this order: attribution details, then conversion details, then
    // installation attribution. If none is offered, only the count and timestamp change.
    if (client_->offers(Operation::AttributionDetails)) {
        client_->requestAttributionDetails(
            [weakSelf](std::optional<fnd::Dictionary> details, std::optional<fnd::Error> error) {
                if (auto self = weakSelf.lock()) self->handleAttributionDetails(details, error);
            });
    } else if (client_->offers(Operation::ConversionDetails)) {
        client_->lookupAdConversionDetails([weakSelf](std::optional<fnd::Date>,
                                                      std::optional<fnd::Date> impression) {
            auto self = weakSelf.lock();
            if (!self) return;
            // Only whether an impression date is present counts as attributed; this form carries
            // no campaign or keyword.
            self->logCampaignEventWithSearchAdCampaign(impression.has_value(), std::nullopt, std::nullopt);
            // Handlers may run on any thread, and the alarm is only touched on the worker queue,
            // so the cancel is posted there.
            self->onWorkerQueue([](VZASearchAdReporter& reporter) { reporter.cancelScheduling(); });
        });
    } else if (client_->offers(Operation::InstallationAttribution)) {
        client_->determineAppInstallationAttribution([weakSelf](bool attributed) {
            auto self = weakSelf.lock();
            if (!self) return;
            self->logCampaignEventWithSearchAdCampaign(attributed, std::nullopt, std::nullopt);
            self->onWorkerQueue([](VZASearchAdReporter& reporter) { reporter.cancelScheduling(); });
        });
    }
}

void VZASearchAdReporter::handleAttributionDetails(const std::optional<fnd::Dictionary>& details,
                                                   const std::optional<fnd::Error>& error) {
    const auto& monitor = VZAMonitor::shared();
    auto retry = [](VZASearchAdReporter& reporter) { reporter.scheduleSearchAdReport(); };
    // Errors and empty answers only re-run scheduling on the worker queue, so the next try follows
    // the daily delay and nothing is recorded.
    if (error) {
        monitor->logWithLevel(1, 32010, "Cannot send request for Search Ad campaign attribution. Error",
                              *error);
        onWorkerQueue(retry);
        return;
    }
    if (!details) {
        monitor->logWithLevel(1, 32011,
                              "Cannot get Search Ad campaign attribution. Search Ad details are empty");
        onWorkerQueue(retry);
        return;
    }
    // Only the first entry of the outer dictionary is read; its key is ignored.
    const fnd::Value* first = details->entries().empty() ? nullptr : &details->entries().front().second;
    if (!first || !first->isDictionary() || first->dictionary().empty()) {
        onWorkerQueue(retry);
        return;
    }
    const fnd::Dictionary& fields = first->dictionary();
    const bool attributed = fields["iad-attribution"].boolValue();
    // Strings are taken as-is and numbers as their text; any other type gives nothing, so that
    // parameter is left out of the event.
    auto text = [&](const char* key) -> std::optional<std::string> {
        const fnd::Value& value = fields[key];
        if (value.isString()) return value.string();
        if (value.isNumber()) return value.stringValue();
        return std::nullopt;
    };
    auto campaign = text("iad-campaign-name");
    auto term = text("iad-keyword");
    // Both the id and the name must match the values this code logs as dummy data. Such an answer
    // is treated as inconclusive and retried instead of being stored.
    if (text("iad-campaign-id") == std::optional<std::string>("1234567890") &&
        campaign == std::optional<std::string>("CampaignName")) {
        monitor->logWithLevel(2, 32012, "Search Ad Reporter returns dummy data. Will retry next time.");
        onWorkerQueue(retry);
        return;
    }
    logCampaignEventWithSearchAdCampaign(attributed, campaign, term);
    onWorkerQueue([](VZASearchAdReporter& reporter) { reporter.cancelScheduling(); });
}

void VZASearchAdReporter::logCampaignEventWithSearchAdCampaign(bool attributed,
                                                               const std::optional<std::string>& campaign,
                                                               const std::optional<std::string>& term) {
    const auto& monitor = VZAMonitor::shared();
    {
        // The check and the store happen under one lock, so two answers racing from different
        // threads record and log only once.
        std::lock_guard lock(recordMutex_);
        if (!persistedConfig_->searchAdCampaignValue().isNull()) {
            monitor->logWithLevel(5, 32008, "Search Ad Campaign is already tracked");
            return;
        }
        // NO is stored as well, so later launches see a stored value and create() refuses them.
        persistedConfig_->setSearchAdCampaignValue(fnd::Value(attributed));
    }
    // The event is sent outside the lock and only for an attributed install.
    if (!attributed) return;
    fnd::Dictionary parameters{{"source", fnd::Value("Apple")}, {"medium", fnd::Value("search")}};
    if (campaign && !campaign->empty()) parameters.set("campaign", fnd::Value(*campaign));
    if (term && !term->empty()) parameters.set("term", fnd::Value(*term));
    const int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
    // The click time is first open minus 1 ms. For example, 1700000000000 gives 1699999999999 and
    // 2 gives 1; a first open of 0 or 1 leaves it out and logs 32009.
    if (firstOpen >= 2)
        parameters.set("click_timestamp", fnd::Value(firstOpen - 1));
    else
        monitor->logWithLevel(5, 32009, "Search Ad Campaign does not have click_timestamp.");
    // Without a callback the answer stays recorded and no event is sent.
    if (logEvent_) logEvent_("auto", "_cmp", parameters);
}
