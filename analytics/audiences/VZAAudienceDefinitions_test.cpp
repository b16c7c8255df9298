/*
 * Exercises VZAAudienceDefinitions against a scratch database. Each test passes lists of audience
 * messages, built with the test-support helpers, to updateAudiences and then reads back what the
 * audience store holds, while VZAMonitorCapture records the monitor codes logged in between.
 * VZAValidateAudience is also checked on its own, case by case, for the error code and message of
 * the first rule an audience breaks. Settings reach the definitions through a closure over
 * config_, so useSettings changes limits for later calls without rebuilding the object. The last
 * test sends the same update through VZARemoteConfigFetcher's completion handler on a serial
 * worker queue, driven by a virtual clock.
 */
#include "analytics/audiences/VZAAudienceDefinitions.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "analytics/audiences/VZAAudienceTestSupport.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/config/VZARemoteConfigFetcher.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/store/VZADatabase.h"
#include "analytics/store/VZAScratchDatabaseTest.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"

namespace {

using namespace vza_audience_test;
using AudienceList = std::vector<std::unique_ptr<VZAPBAudience>>;

// Each test gets a fresh scratch database; definitions_ reads config_ through the lambda at every
// call, so until useSettings runs it is handed a null config.
class VZAAudienceDefinitionsTest : public VZAScratchDatabaseTest {
  protected:
    void SetUp() override {
        VZAScratchDatabaseTest::SetUp();
        // If the base fixture failed fatally, db_ cannot be used, so no definitions object is
        // built on it.
        if (HasFatalFailure()) return;
        definitions_ = std::make_unique<VZAAudienceDefinitions>(*db_, [this] { return config_; });
    }
    void TearDown() override {
        // definitions_ holds a reference to *db_, so it must be destroyed before the base fixture
        // tears the database down.
        definitions_.reset();
        VZAScratchDatabaseTest::TearDown();
    }
    // Builds a measurement config for app "1:app" holding exactly the given name/value settings
    // and replaces config_ with it, so settings from an earlier call are dropped. The ASSERT ends
    // only this helper, not the calling test.
    void useSettings(std::vector<std::pair<std::string, std::string>> settings) {
        VZAPBMeasurementConfig message;
        NanoSetString(&message, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value("1:app"));
        NanoObjectArray array;
        for (const auto& [name, value] : settings) {
            auto setting = std::make_shared<VZAPBSetting>();
            NanoSetString(setting.get(), VZAPBSlot::Setting::kName, fnd::Value(name));
            NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value(value));
            array.push_back(setting);
        }
        NanoSetArray(&message, VZAPBSlot::MeasurementConfig::kSettings, array);
        config_ = VZARemoteConfig::create("1:app", &message);
        ASSERT_TRUE(config_);
    }
    // Stores one filter result for each ID in [first, first + count), all with the same two-byte
    // payload; for example storeResults(100, 200) covers IDs 100 to 299.
    void storeResults(int first, int count) {
        std::vector<VZAFilterResult> results;
        for (int id = first; id < first + count; ++id)
            results.emplace_back(id, fnd::Data{0x0a, 0x00}, std::nullopt);
        ASSERT_TRUE(db_->audiences().updateFilterResults(results, nullptr));
    }
    // Tests compare this against ascending lists such as {2, 3}.
    std::vector<int32_t> storedAudienceIDs() { return *db_->audiences().allAudienceIDs(nullptr); }
    size_t storedResultCount() { return db_->audiences().allFilterResults(nullptr)->size(); }
    // One audience with a single event filter, ID 0, on the given event name; the name is what
    // tells apart two audiences that share an ID.
    static std::unique_ptr<VZAPBAudience> simple(int audienceID, const char* event = "level_up") {
        return audience(audienceID, {eventFilter(0, event)});
    }

    std::shared_ptr<VZARemoteConfig> config_;
    std::unique_ptr<VZAAudienceDefinitions> definitions_;
};

// A code of 0 means the audience must pass; otherwise the case gives the expected error code and
// the exact message.
struct AudienceDefsValidationCase {
    std::unique_ptr<VZAPBAudience> audience;
    int64_t code;
    const char* description;
};

TEST_F(VZAAudienceDefinitionsTest, ValidationChecksInOrder) {
    auto gt1 = numberFilter(2, "1");
    auto floatCount = numberFilter(2, "1");
    NanoSetBool(&floatCount, VZAPBSlot::NumberFilter::kMatchAsFloat, true);
    auto badNumber = numberFilter(2, "x");
    auto startsA = stringFilter(2, "a");
    auto badString = stringFilter(1, "(");
    auto byNumber = filter(&gt1, nullptr);
    auto byString = filter(nullptr, &startsA);
    auto both = filter(&gt1, &startsA);
    auto neither = filter(nullptr, nullptr);
    auto byBadNumber = filter(&badNumber, nullptr);
    auto byBadString = filter(nullptr, &badString);
    // Twenty-six parameter filters, one more than the 25 accepted by the last good case.
    std::vector<VZAPBFilter> tooManyParameters(26, filter(&gt1, nullptr, "p"));
    std::vector<VZAPBEventFilter> elevenFilters, tenFilters;
    // The eleventh filter reuses ID 0, yet the expected message is the count one, so the filter
    // count is checked before duplicate IDs.
    for (int i = 0; i < 11; ++i) elevenFilters.push_back(eventFilter(i % 10, "e"));
    for (int i = 0; i < 10; ++i) tenFilters.push_back(eventFilter(i, "e"));

    // Codes group the rules: 9 for audience-level checks, 10 for event filters, 11 for property
    // filters. The "Duplicate property filter ID" case shows that event and property filter IDs
    // share one ID space. A property filter whose number filter is invalid is expected under the
    // "exactly one" message.
    AudienceDefsValidationCase cases[] = {
        {audience({}, {eventFilter(0, "e")}), 9, "Missing audience ID"},
        {audience(-1, {eventFilter(0, "e")}), 9, "Audience ID is negative"},
        {audience(7, {eventFilter(0, "e")}), 9, "Duplicate audience ID"},
        {audience(1, {}), 9, "Audience filter count out of range"},
        {audience(1, elevenFilters), 9, "Audience filter count out of range"},
        {audience(1, {eventFilter(0, "")}), 10, "Event filter missing event name"},
        {audience(1, {eventFilter({}, "e")}), 10, "Missing event filter ID"},
        {audience(1, {eventFilter(10, "e")}), 10, "Event filter ID is out of range"},
        {audience(1, {eventFilter(-1, "e")}), 10, "Event filter ID is out of range"},
        {audience(1, {eventFilter(2, "e"), eventFilter(2, "f")}), 10, "Duplicate event filter ID"},
        {audience(1, {eventFilter(0, "e", {}, &floatCount)}), 10,
         "Event filter has float event count filter"},
        {audience(1, {eventFilter(0, "e", {}, &badNumber)}), 10,
         "Event filter has invalid event count filter"},
        {audience(1, {eventFilter(0, "e", tooManyParameters)}), 10,
         "Event filter parameters filters count out of range"},
        {audience(1, {eventFilter(0, "e", {filter(&gt1, nullptr)})}), 10,
         "Event filter missing parameter name"},
        {audience(1, {eventFilter(0, "e", {filter(&gt1, &startsA, "p")})}), 10,
         "Event filter must have exactly one of number or string filter"},
        {audience(1, {eventFilter(0, "e", {filter(nullptr, nullptr, "p")})}), 10,
         "Event filter must have exactly one of number or string filter"},
        {audience(1, {eventFilter(0, "e", {filter(&badNumber, nullptr, "p")})}), 10,
         "Event filter has invalid number filter"},
        {audience(1, {eventFilter(0, "e", {filter(nullptr, &badString, "p")})}), 10,
         "Event filter has invalid string filter"},
        {audience(1, {}, {propertyFilter(0, "", &byNumber)}), 11, "Property filter missing property name"},
        {audience(1, {}, {propertyFilter({}, "p", &byNumber)}), 11, "Missing property filter ID"},
        {audience(1, {}, {propertyFilter(10, "p", &byNumber)}), 11, "Property filter ID is out of range"},
        {audience(1, {eventFilter(3, "e")}, {propertyFilter(3, "p", &byNumber)}), 11,
         "Duplicate property filter ID"},
        {audience(1, {}, {propertyFilter(0, "p", nullptr)}), 11, "Property filter has no filter"},
        {audience(1, {}, {propertyFilter(0, "p", &both)}), 11,
         "Property filter must have exactly one of number or string filter"},
        {audience(1, {}, {propertyFilter(0, "p", &neither)}), 11,
         "Property filter must have exactly one of number or string filter"},
        {audience(1, {}, {propertyFilter(0, "p", &byBadNumber)}), 11,
         "Property filter must have exactly one of number or string filter"},
        {audience(1, {}, {propertyFilter(0, "p", &byBadString)}), 11,
         "Property filter has invalid string filter"},
        // Good ones: ten filters, both kinds, parameters at the limit.
        {audience(1, tenFilters), 0, ""},
        {audience(1, {eventFilter(0, "e", std::vector<VZAPBFilter>(25, filter(&gt1, nullptr, "p")), &gt1)},
                  {propertyFilter(1, "p", &byString)}),
         0, ""},
    };
    auto config = VZARemoteConfig::defaultInstance();
    for (auto& c : cases) {
        fnd::Error error;
        // {7} is the set of audience IDs already taken, which is what makes audience 7 the
        // duplicate case; every case is checked against the default config.
        bool valid = VZAValidateAudience(c.audience.get(), {7}, *config, &error);
        EXPECT_EQ(valid, c.code == 0) << c.description;
        if (c.code) {
            EXPECT_EQ(error.code(), c.code) << c.description;
            EXPECT_EQ(error.localizedDescription(), c.description);
        }
    }
}

// With no settings applied, a list of 51 audiences is refused as a whole while 50 is accepted.
TEST_F(VZAAudienceDefinitionsTest, TooManyAudiencesChangeNothing) {
    AudienceList one;
    one.push_back(simple(99));
    ASSERT_TRUE(definitions_->updateAudiences(one));
    AudienceList many;
    for (int i = 0; i < 51; ++i) many.push_back(simple(i));
    VZAMonitorCapture capture;
    // updateAudiences still reports success, although it logged 6008 and left the stored audience
    // 99 in place.
    EXPECT_TRUE(definitions_->updateAudiences(many));
    EXPECT_TRUE(capture.containsCode(6008));
    EXPECT_EQ(storedAudienceIDs(), (std::vector<int32_t>{99}));
    many.pop_back();
    EXPECT_TRUE(definitions_->updateAudiences(many));
    EXPECT_EQ(storedAudienceIDs().size(), 50u);
}

TEST_F(VZAAudienceDefinitionsTest, InvalidAudiencesAreLeftOutAndTheRestReplaceTheOldOnes) {
    AudienceList first;
    first.push_back(simple(1));
    ASSERT_TRUE(definitions_->updateAudiences(first));
    AudienceList next;
    next.push_back(simple(2));
    // Same ID 2 again, told apart by its event name "other".
    next.push_back(simple(2, "other"));
    next.push_back(audience(-5, {eventFilter(0, "e")}));
    next.push_back(simple(3));
    VZAMonitorCapture capture;
    EXPECT_TRUE(definitions_->updateAudiences(next));
    // Two 6009 logs, one for the second audience 2 and one for ID -5; audience 3, listed after
    // them, is still stored.
    EXPECT_EQ(capture.codes(), (std::vector<int64_t>{6009, 6009}));
    auto records = capture.records();
    // The second context of the first log carries the validation error itself.
    ASSERT_EQ(records[0].contexts.size(), 2u);
    ASSERT_TRUE(records[0].contexts[1].error());
    EXPECT_EQ(records[0].contexts[1].error()->localizedDescription(), "Duplicate audience ID");
    EXPECT_EQ(storedAudienceIDs(), (std::vector<int32_t>{2, 3}));
    // The first of the two audiences 2 was kept.
    EXPECT_EQ(db_->audiences().eventFiltersForEventName("other", nullptr)->size(), 0u);
    // An empty list removes every definition.
    EXPECT_TRUE(definitions_->updateAudiences({}));
    EXPECT_TRUE(storedAudienceIDs().empty());
}

TEST_F(VZAAudienceDefinitionsTest, PublicNamesAreStoredAsShortNames) {
    auto gt1 = numberFilter(2, "1");
    auto startsA = stringFilter(2, "a");
    auto byString = filter(nullptr, &startsA);
    AudienceList audiences;
    audiences.push_back(
        audience(4,
                 {eventFilter(0, "first_open", {filter(&gt1, nullptr, "engagement_time_msec")}),
                  eventFilter(1, "level_up", {filter(&gt1, nullptr, "score")})},
                 {propertyFilter(2, "first_open_time", &byString)}));
    ASSERT_TRUE(definitions_->updateAudiences(audiences));
    // The event filter is stored under the short name "_f", and the stored filter message is
    // rewritten with that name as well.
    auto opens = *db_->audiences().eventFiltersForEventName("_f", nullptr);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].audienceID(), 4);
    auto stored = VZAPBEventFilter::withBuffer(&opens[0].data());
    ASSERT_TRUE(stored);
    EXPECT_EQ(NanoGetString(stored.get(), VZAPBSlot::EventFilter::kEventName), "_f");
    auto parameters = NanoGetMessageArray<VZAPBFilter>(stored.get(), VZAPBSlot::EventFilter::kFilters);
    ASSERT_EQ(parameters.size(), 1u);
    EXPECT_EQ(NanoGetString(parameters[0].get(), VZAPBSlot::Filter::kParamName), "_et");
    EXPECT_TRUE(db_->audiences().eventFiltersForEventName("first_open", nullptr)->empty());
    // Names without a short name stay as sent.
    auto levels = *db_->audiences().eventFiltersForEventName("level_up", nullptr);
    ASSERT_EQ(levels.size(), 1u);
    auto level = VZAPBEventFilter::withBuffer(&levels[0].data());
    EXPECT_EQ(NanoGetString(
                  NanoGetMessageArray<VZAPBFilter>(level.get(), VZAPBSlot::EventFilter::kFilters)[0].get(),
                  VZAPBSlot::Filter::kParamName),
              "score");
    auto properties = *db_->audiences().propertyFiltersForPropertyName("_fot", nullptr);
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_EQ(properties[0].filterID(), 2);
    auto property = VZAPBPropertyFilter::withBuffer(&properties[0].data());
    EXPECT_EQ(NanoGetString(property.get(), VZAPBSlot::PropertyFilter::kPropertyName), "_fot");
}

TEST_F(VZAAudienceDefinitionsTest, TooManyResultsWithNoneStaleStillStoresTheNewDefinitions) {
    AudienceList old;
    for (int id = 0; id < 50; ++id) old.push_back(simple(id));
    ASSERT_TRUE(definitions_->updateAudiences(old));
    // 201 results, each belonging to a stored or a new audience.
    useSettings({{"measurement.audience.max_count", "500"}});
    storeResults(0, 201);
    AudienceList next;
    for (int id = 50; id < 201; ++id) next.push_back(simple(id));
    VZAMonitorCapture capture;
    EXPECT_TRUE(definitions_->updateAudiences(next));
    // 6016 is logged for the excess of 201 results, but not 6018: each result ID 0 to 200 belongs
    // either to an old audience (0 to 49) or to a new one (50 to 200), so all 201 are kept.
    EXPECT_TRUE(capture.containsCode(6016));
    EXPECT_FALSE(capture.containsCode(6018));
    EXPECT_EQ(storedResultCount(), 201u);
    auto ids = storedAudienceIDs();
    EXPECT_EQ(ids.size(), 151u);
    EXPECT_EQ(ids.front(), 50);
}

TEST_F(VZAAudienceDefinitionsTest, TooManyResultsDeletesOnlyStaleOnes) {
    AudienceList old;
    for (int id = 0; id < 100; ++id) old.push_back(simple(id));
    useSettings({{"measurement.audience.max_count", "500"}});
    ASSERT_TRUE(definitions_->updateAudiences(old));
    storeResults(0, 201);  // 198 of them have audiences; 198, 199, 200 have none
    AudienceList next;
    // The new list covers 100 to 197; results 0 to 99 still belong to audiences stored before the
    // update, so only 198, 199 and 200 are stale.
    for (int id = 100; id < 198; ++id) next.push_back(simple(id));
    EXPECT_TRUE(definitions_->updateAudiences(next));
    // 201 results minus the 3 stale ones leaves 198.
    EXPECT_EQ(storedResultCount(), 198u);
    EXPECT_FALSE(db_->audiences().filterResultForAudienceID(199, nullptr));
    // Result 0 survives although its audience is not in the new list, so audiences stored before
    // the update count as owners.
    EXPECT_TRUE(db_->audiences().filterResultForAudienceID(0, nullptr));
    // At or under the limit nothing is deleted, stale or not.
    useSettings({{"measurement.audience.filter_result_max_count", "2000"}});
    storeResults(300, 5);
    // The empty list removes every definition, yet no result is deleted.
    EXPECT_TRUE(definitions_->updateAudiences({}));
    EXPECT_EQ(storedResultCount(), 203u);
}

// The configuration download hands its audiences to the definitions inside its transaction,
// the way the measurement controller wires them.
class VZAAudienceDefinitionsFetchHost : public VZARemoteConfigFetcherHost {
  public:
    // Serial, so work posted by the test and by the fetcher runs one task at a time, in order.
    dispatch::Queue queue = dispatch::Queue::serial("VZAAudienceDefinitionsTest.worker");
    VZADatabase* db = nullptr;
    std::shared_ptr<VZARemoteConfig> config;
    std::unique_ptr<VZAAudienceDefinitions> definitions;
    // Incremented by either scheduling callback on the worker queue and polled from the test
    // thread, hence atomic; a rise marks the end of a delivery.
    std::atomic<int> handled{0};

    dispatch::Queue workerQueue() override { return queue; }
    // No network is needed: the test calls the fetch completion handler directly.
    std::shared_ptr<VDUNetwork> network() override { return nullptr; }
    VZADatabase* database() override { return db; }
    std::shared_ptr<VZARemoteConfig> remoteConfig() override { return config; }
    std::shared_ptr<VZAPersistedConfig> persistedConfig() override { return nullptr; }
    std::optional<std::string> appInstanceID() override { return std::string("0123456789ABCDEF"); }
    std::optional<std::string> appIDFromZAV() override { return std::string("1:app"); }
    // Forwards the downloaded audiences to the same kind of definitions object the fixture tests
    // directly.
    bool updateAudiences(const std::vector<std::unique_ptr<VZAPBAudience>>& audiences) override {
        return definitions->updateAudiences(audiences);
    }
    void setNetworkRequestPending(bool) override {}
    void setSuspendedUploadTimestamp(double) override {}
    bool shouldUseBackgroundSession() override { return false; }
    void uploadDataOrRegisterAlarm() override { ++handled; }
    void updateSchedule() override { ++handled; }
};

TEST_F(VZAAudienceDefinitionsTest, TheConfigurationDownloadStoresItsAudiences) {
    dispatch::VirtualClock clock;
    auto host = std::make_shared<VZAAudienceDefinitionsFetchHost>();
    host->db = db_.get();
    // The config is created on the worker queue, which is the queue the host gives the fetcher.
    host->queue.sync([&] { host->config = VZARemoteConfig::createWithDatabase("1:app", db_.get()); });
    ASSERT_TRUE(host->config);
    // The lambda captures the host weakly because the host owns definitions; a strong capture
    // would make the host keep itself alive.
    host->definitions = std::make_unique<VZAAudienceDefinitions>(*db_, [weak = std::weak_ptr(host)] {
        auto strong = weak.lock();
        return strong ? strong->config : nullptr;
    });
    auto fetcher = std::make_shared<VZARemoteConfigFetcher>(host);
    // Delivers one configuration response with the given version, max_count 500 and the given
    // audiences, then waits until the fetcher has finished with it.
    auto deliver = [&](int64_t version, AudienceList audiences) {
        VZAPBMeasurementConfig message;
        NanoSetString(&message, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value("1:app"));
        NanoSetInt64(&message, VZAPBSlot::MeasurementConfig::kVersion, version);
        auto setting = std::make_shared<VZAPBSetting>();
        NanoSetString(setting.get(), VZAPBSlot::Setting::kName, fnd::Value("measurement.audience.max_count"));
        NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value("500"));
        NanoSetArray(&message, VZAPBSlot::MeasurementConfig::kSettings,
                     NanoObjectArray{std::shared_ptr<NANOMessageBase>(setting)});
        NanoObjectArray array;
        // Each audience is moved into the message array as a NANOMessageBase pointer, which
        // empties the caller's list.
        for (auto& a : audiences)
            array.emplace_back(std::in_place_type<std::shared_ptr<NANOMessageBase>>, std::move(a));
        NanoSetArray(&message, VZAPBSlot::MeasurementConfig::kAudiences, array);
        net::Response response;
        response.statusCode = 200;
        // The serialized message stands in for the body a 200 response would carry.
        auto body = *message.protoBuffer();
        int before = host->handled;
        // The completion runs on the worker queue, as it would after a real request; response and
        // body are copied into the task.
        host->queue.async([fetcher, response, body] {
            fetcher->networkRemoteConfigFetchCompletionHandler(response, body, std::nullopt);
        });
        // The virtual clock runs queued work until a scheduling callback has fired, giving up
        // after 60.
        ASSERT_TRUE(clock.runUntil([&] { return host->handled > before; }, 60));
    };
    AudienceList first;
    first.push_back(simple(5, "first_open"));
    first.push_back(audience(6, {}));  // no filters: left out
    deliver(3, std::move(first));
    EXPECT_EQ(storedAudienceIDs(), (std::vector<int32_t>{5}));
    EXPECT_EQ(db_->audiences().eventFiltersForEventName("_f", nullptr)->size(), 1u);
    int64_t version = 0;
    // The config is read on the worker queue, where the fetcher updates it.
    host->queue.sync([&] { version = host->config->version(); });
    EXPECT_EQ(version, 3);

    // Over the result limit with nothing stale (every result belongs to the stored audience
    // or to one of the new ones): the next configuration is still taken.
    storeResults(5, 1);
    // Together with result 5 this makes 201 results, one more than the fixture tests found
    // acceptable.
    storeResults(100, 200);
    AudienceList next;
    next.push_back(simple(5));
    // The new list owns every stored result (5 and 100 to 299), so none are stale and version 4 is
    // applied.
    for (int id = 100; id < 300; ++id) next.push_back(simple(id));
    deliver(4, std::move(next));
    host->queue.sync([&] { version = host->config->version(); });
    EXPECT_EQ(version, 4);
    EXPECT_EQ(storedAudienceIDs().size(), 201u);
    EXPECT_EQ(storedResultCount(), 201u);
    // Drains any task still queued before host and fetcher go out of scope.
    host->queue.sync([] {});
}

}  // namespace
