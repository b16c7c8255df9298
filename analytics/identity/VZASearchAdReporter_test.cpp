/*
 * Tests the search-ad reporter against a fake store client that offers one operation and answers
 * each request on a thread of its own, optionally holding answers until release(). Each test gets
 * a fresh sandbox folder, user defaults and persisted config, installs the fake as the shared
 * client, and drives time with a virtual clock. start() creates, enables and starts a reporter on
 * a serial worker queue and collects logged events under a mutex. settle() runs the clock, joins
 * the answer threads, then runs the clock again, so follow-ups that the answers posted also
 * complete.
 */
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/identity/VZASearchAdReporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAUserDefaults.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"

namespace {

using Operation = store::SearchAdClient::Operation;

// A client offering one operation; each answer comes from a thread of its own.
class VZASearchAdReporterTestClient : public store::SearchAdClient {
  public:
    // The only operation offers() reports, which picks the reporter's branch.
    Operation operation = Operation::AttributionDetails;
    // Handed back unchanged by requestAttributionDetails, together with error.
    std::optional<fnd::Dictionary> details;
    std::optional<fnd::Error> error;
    // Drives the conversion-details and installation answers.
    bool attributed = true;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    // While set, answers wait until release().
    bool hold = false;
    // Answers kept back while hold is set; release() starts them.
    std::vector<std::function<void()>> held;

    // Joins before destruction, because destroying a joinable std::thread terminates the program.
    ~VZASearchAdReporterTestClient() override { join(); }
    void join() {
        for (auto& t : threads) t.join();
        threads.clear();
    }
    void answer(std::function<void()> work) {
        if (hold)
            held.push_back(std::move(work));
        else
            threads.emplace_back(std::move(work));
    }
    void release() {
        hold = false;
        // Each held answer gets its own thread, as an unheld one would.
        for (auto& work : held) threads.emplace_back(std::move(work));
        held.clear();
    }
    bool offers(Operation o) const override { return o == operation; }
    void requestAttributionDetails(AttributionDetailsHandler handler) override {
        ++calls;
        answer([handler, d = details, e = error] { handler(d, e); });
    }
    void lookupAdConversionDetails(ConversionDetailsHandler handler) override {
        ++calls;
        std::optional<fnd::Date> impression;
        // The impression date is set only when attributed, and the reporter reads its presence as
        // YES.
        if (attributed) impression = fnd::Date::fromUnix(1'699'000'000);
        // Conversion answers ignore hold and always start at once.
        threads.emplace_back(
            [handler, impression] { handler(fnd::Date::fromUnix(1'699'000'100), impression); });
    }
    void determineAppInstallationAttribution(InstallationAttributionHandler handler) override {
        ++calls;
        answer([handler, a = attributed] { handler(a); });
    }
};

fnd::Dictionary VZASearchAdReporterTestDetails(bool attributed, const char* campaign, const char* keyword,
                                               const char* campaignID = "42") {
    fnd::Dictionary fields{{"iad-attribution", fnd::Value(attributed ? "true" : "false")},
                           {"iad-campaign-name", fnd::Value(campaign)},
                           {"iad-keyword", fnd::Value(keyword)},
                           {"iad-campaign-id", fnd::Value(campaignID)}};
    // The value first set as text is overwritten with a boolean, so the reporter reads a boolean
    // attribution.
    fields.set("iad-attribution", fnd::Value(attributed));
    // A single outer key, because the reporter reads only the first entry.
    return fnd::Dictionary{{"Version3.1", fnd::Value(fields)}};
}

class VZASearchAdReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder name includes the process id and test name, so concurrent or leftover runs do
        // not share state.
        root_ = std::filesystem::temp_directory_path() /
                ("vza-search-ad-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
        VZAUserDefaults::resetUserPreferenceForTesting();
        persisted_ = VZAPersistedConfig::create("com.vodade.zav.measurement.search-ad-test");
        client_ = std::make_shared<VZASearchAdReporterTestClient>();
        // Must be installed before start(), because the reporter reads the shared client when it
        // is constructed.
        store::SearchAdClient::setShared(client_);
    }
    void TearDown() override {
        // Released on the worker queue, so the destructor cancels the alarm where the alarm is
        // used.
        if (reporter_) queue_.sync([&] { reporter_.reset(); });
        client_->join();
        clock_.runUntilIdle();
        store::SearchAdClient::setShared(nullptr);
        VZAUserDefaults::resetUserPreferenceForTesting();
        // The shared monitor writes what was logged into this sandbox from its own queue: let it
        // finish before the folder goes.
        VZAMeasurement::monitor()->clearMonitoringData();
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    // A reporter made, enabled and started on the worker queue.
    bool start() {
        queue_.sync([&] {
            reporter_ =
                VZASearchAdReporter::create(queue_, persisted_, [this](auto& origin, auto& name, auto& p) {
                    std::lock_guard lock(mutex_);
                    events_.push_back({origin, name, p});
                });
            if (!reporter_) return;
            reporter_->setSearchAdReporterEnabled(true);
            reporter_->start();
        });
        return reporter_ != nullptr;
    }
    void settle() {
        clock_.runUntilIdle();
        client_->join();
        // The second run lets work posted back by the answer threads finish.
        clock_.runUntilIdle();
    }
    std::optional<double> armedIn() {
        std::optional<double> in;
        queue_.sync([&] {
            if (reporter_ && reporter_->alarm() && reporter_->alarm()->scheduledTimestamp())
                in = reporter_->alarm()->scheduledTimestamp()->secondsSince(dispatch::Clock::date());
        });
        return in;
    }
    bool hasAlarm() {
        bool has = false;
        queue_.sync([&] { has = reporter_ && reporter_->alarm(); });
        return has;
    }

    struct Logged {
        std::string origin, name;
        fnd::Dictionary parameters;
    };
    dispatch::VirtualClock clock_;
    dispatch::Queue queue_ = dispatch::Queue::serial("VZASearchAdReporterTest.worker");
    std::filesystem::path root_;
    std::shared_ptr<VZAPersistedConfig> persisted_;
    std::shared_ptr<VZASearchAdReporterTestClient> client_;
    std::shared_ptr<VZASearchAdReporter> reporter_;
    std::mutex mutex_;
    std::vector<Logged> events_;
};

TEST_F(VZASearchAdReporterTest, FirstLaunchLooksUpAtOnceAndRetriesADayLater) {
    // An error answer is inconclusive, so nothing is stored and the lookup is retried.
    client_->error = fnd::Error("ADClientErrorDomain", 1, "limited");
    ASSERT_TRUE(start());
    settle();
    EXPECT_EQ(client_->calls, 1);
    EXPECT_EQ(persisted_->searchAdRetryCount(), 1);
    // The lookup ran at virtual time now, so the stored time equals it and the next delay is
    // exactly 86400.
    EXPECT_DOUBLE_EQ(persisted_->lastSearchAdLookUpTimestamp(), dispatch::Clock::date().unixSeconds());
    ASSERT_TRUE(armedIn());
    EXPECT_NEAR(*armedIn(), 86400, 1e-6);
    EXPECT_TRUE(persisted_->searchAdCampaignValue().isNull());
    // Advancing one virtual day fires the alarm, giving the second lookup and count.
    clock_.advance(86400);
    settle();
    EXPECT_EQ(client_->calls, 2);
    EXPECT_EQ(persisted_->searchAdRetryCount(), 2);
}

TEST_F(VZASearchAdReporterTest, AttributedAnswersLogOneCampaignEvent) {
    struct Case {
        int64_t firstOpen;
        std::optional<int64_t> click;
    };
    // Cases pair a first-open time with the expected click time: 2 gives 1, while 0 and 1 give no
    // click_timestamp.
    for (const Case c : {Case{1'700'000'000'000, 1'699'999'999'999}, Case{1, std::nullopt},
                         Case{0, std::nullopt}, Case{2, 1}}) {
        SCOPED_TRACE(c.firstOpen);
        // Clears the answer stored by the previous pass; otherwise create() would refuse (32002).
        persisted_->clearValues();
        events_.clear();
        persisted_->setFirstOpenTimestampMilliseconds(c.firstOpen);
        client_->details = VZASearchAdReporterTestDetails(true, "Spring", "metronome");
        ASSERT_TRUE(start());
        settle();
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].origin, "auto");
        EXPECT_EQ(events_[0].name, "_cmp");
        EXPECT_EQ(events_[0].parameters["source"].stringValue(), "Apple");
        EXPECT_EQ(events_[0].parameters["medium"].stringValue(), "search");
        EXPECT_EQ(events_[0].parameters["campaign"].stringValue(), "Spring");
        EXPECT_EQ(events_[0].parameters["term"].stringValue(), "metronome");
        EXPECT_EQ(events_[0].parameters.contains("click_timestamp"), c.click.has_value());
        if (c.click) {
            EXPECT_EQ(events_[0].parameters["click_timestamp"].integerValue(), *c.click);
        }
        EXPECT_TRUE(persisted_->searchAdCampaignValue().boolValue());
        EXPECT_FALSE(hasAlarm());  // conclusive: scheduling ends
        queue_.sync([&] { reporter_.reset(); });
    }
}

TEST_F(VZASearchAdReporterTest, ConclusiveNoIsStoredAndLaterLaunchesMakeNoReporter) {
    // Each of the three client forms must store NO without logging.
    for (Operation operation :
         {Operation::AttributionDetails, Operation::ConversionDetails, Operation::InstallationAttribution}) {
        persisted_->clearValues();
        events_.clear();
        client_->operation = operation;
        client_->attributed = false;
        // The details only matter for the AttributionDetails form.
        client_->details = VZASearchAdReporterTestDetails(false, "", "");
        ASSERT_TRUE(start());
        settle();
        EXPECT_TRUE(events_.empty());
        // A stored NO is a number whose boolValue is false, not null, which is what makes create()
        // refuse next time.
        ASSERT_TRUE(persisted_->searchAdCampaignValue().isNumber());
        EXPECT_FALSE(persisted_->searchAdCampaignValue().boolValue());
        EXPECT_FALSE(hasAlarm());
        queue_.sync([&] { reporter_.reset(); });
        VZAMonitorCapture capture;
        EXPECT_FALSE(start());
        EXPECT_TRUE(capture.containsCode(32002));
    }
    // The other forms report an attributed install without campaign or keyword.
    for (Operation operation : {Operation::ConversionDetails, Operation::InstallationAttribution}) {
        persisted_->clearValues();
        events_.clear();
        client_->operation = operation;
        client_->attributed = true;
        ASSERT_TRUE(start());
        settle();
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_FALSE(events_[0].parameters.contains("campaign"));
        EXPECT_FALSE(events_[0].parameters.contains("term"));
        queue_.sync([&] { reporter_.reset(); });
    }
}

TEST_F(VZASearchAdReporterTest, TestDataAndEmptyAnswersRetryTheNextDay) {
    for (auto details :
         {std::optional(VZASearchAdReporterTestDetails(true, "CampaignName", "k", "1234567890")),
          std::optional(fnd::Dictionary{}), std::optional<fnd::Dictionary>()}) {
        persisted_->clearValues();
        client_->details = details;
        ASSERT_TRUE(start());
        settle();
        EXPECT_TRUE(events_.empty());
        EXPECT_TRUE(persisted_->searchAdCampaignValue().isNull());
        ASSERT_TRUE(armedIn());
        EXPECT_NEAR(*armedIn(), 86400, 1e-6);
        queue_.sync([&] { reporter_.reset(); });
    }
}

TEST_F(VZASearchAdReporterTest, TheTenthLookupIsTheLast) {
    client_->details = VZASearchAdReporterTestDetails(true, "Spring", "k");
    // With nine lookups already counted, this start makes the tenth.
    persisted_->setSearchAdRetryCount(9);
    client_->hold = true;  // the answer comes after the lookup has been counted
    VZAMonitorCapture capture;
    ASSERT_TRUE(start());
    settle();
    // Scheduling right after the tenth count ends the schedule for good.
    EXPECT_TRUE(capture.containsCode(32007));
    EXPECT_FALSE(hasAlarm());
    client_->release();
    settle();
    EXPECT_EQ(persisted_->searchAdRetryCount(), 10);
    EXPECT_EQ(events_.size(), 1u);  // the answer to that lookup still counts
    queue_.sync([&] { reporter_.reset(); });
    // Clears the stored answer, so only the count can refuse the next start; that refusal logs
    // nothing.
    persisted_->setSearchAdCampaignValue(fnd::Value());
    EXPECT_FALSE(start());  // ten lookups made: no reporter, silently
}

TEST_F(VZASearchAdReporterTest, DisablingCancelsWithoutDroppingAndNoClientStaysIdle) {
    client_->error = fnd::Error("ADClientErrorDomain", 1, "limited");
    ASSERT_TRUE(start());
    settle();
    ASSERT_TRUE(armedIn());
    queue_.sync([&] {
        // Disabling cancels the armed alarm but keeps the object, as the next two expectations
        // check.
        reporter_->setSearchAdReporterEnabled(false);
        reporter_->scheduleSearchAdReport();
    });
    EXPECT_FALSE(armedIn());
    EXPECT_TRUE(hasAlarm());
    queue_.sync([&] {
        reporter_->setSearchAdReporterEnabled(true);
        reporter_->scheduleSearchAdReport();
    });
    EXPECT_TRUE(armedIn());
    queue_.sync([&] { reporter_.reset(); });

    // With no shared client, start() only logs 32003 and never looks up, so the count stays 0.
    store::SearchAdClient::setShared(nullptr);
    persisted_->clearValues();
    VZAMonitorCapture capture;
    ASSERT_TRUE(start());
    settle();
    EXPECT_TRUE(capture.containsCode(32003));
    EXPECT_FALSE(armedIn());
    EXPECT_EQ(persisted_->searchAdRetryCount(), 0);
    VZAMonitorCapture second;
    // Missing queue and missing config are refused with their own codes.
    EXPECT_FALSE(VZASearchAdReporter::create(std::nullopt, persisted_));
    EXPECT_FALSE(VZASearchAdReporter::create(queue_, nullptr));
    EXPECT_TRUE(second.containsCode(32000));
    EXPECT_TRUE(second.containsCode(32001));
}

}  // namespace
