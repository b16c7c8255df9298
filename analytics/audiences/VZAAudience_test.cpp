/*
 * Checks audience evaluation against a scratch database. The fixture stores event filters on the
 * event "level" whose parameter "lv" must equal a number, and property filters on "tier" that
 * match a string. It drives evaluation through logLevel and setTier and reads the stored result
 * back decoded. The cases cover plain, session-scoped, dynamic and sequence filters, the word and
 * bit layout, filters that cannot be evaluated, bundle result marking, uneven word arrays, nano
 * user properties and the bundle builder hooks.
 */
#include "analytics/audiences/VZAAudience.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "analytics/audiences/VZAAudienceResultData.h"
#include "analytics/audiences/VZAAudienceTestSupport.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZABundleBuilder.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/engine/VZAPipelineSettings.h"
#include "analytics/messages/VZAPBResultData.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/store/VZADatabase.h"
#include "analytics/store/VZAScratchDatabaseTest.h"
#include "platform/foundation/FileManager.h"

namespace {

using namespace vza_audience_test;
namespace EFS = VZAPBSlot::EventFilter;
namespace PFS = VZAPBSlot::PropertyFilter;
namespace LFS = VZAPBSlot::AudienceLeafFilterResult;

struct VZAAudienceFlags {
    bool sessionScoped = false, dynamic = false, sequence = false;
};

class VZAAudienceTest : public VZAScratchDatabaseTest {
  protected:
    void SetUp() override {
        VZAScratchDatabaseTest::SetUp();
        // SetUp stops when the base class failed fatally, so no audience is made on a database
        // that may not exist.
        if (HasFatalFailure()) return;
        audience_ = VZAAudience::create(db_.get());
    }
    void TearDown() override {
        // The audience is released before the base class tears the database down, since it was
        // created on that database.
        audience_.reset();
        VZAScratchDatabaseTest::TearDown();
    }
    // An event filter on "level" whose parameter "lv" must equal `level`.
    void addEventFilter(int audienceID, int filterID, const std::string& level, VZAAudienceFlags flags = {}) {
        auto number = numberFilter(3, level);
        auto parameter = filter(&number, nullptr, std::string("lv"));
        auto message = eventFilter(filterID, "level", {parameter});
        // The flags go both into the message and into the stored VZAEventFilter row, so the two
        // agree.
        if (flags.sessionScoped) NanoSetBool(&message, EFS::kSessionScoped, true);
        if (flags.dynamic) NanoSetBool(&message, EFS::kDynamic, true);
        if (flags.sequence) NanoSetBool(&message, EFS::kSequence, true);
        // ASSERT_TRUE in a helper only returns from the helper; the calling test goes on, though
        // gtest still records the failure.
        ASSERT_TRUE(db_->audiences().updateEventFilters(
            {VZAEventFilter(audienceID, filterID, "level", *message.protoBuffer(), flags.sessionScoped,
                            flags.dynamic, flags.sequence)},
            nullptr));
    }
    // A property filter on "tier" matching the exact string `value`.
    void addPropertyFilter(int audienceID, int filterID, const std::string& value, bool dynamic) {
        auto string = stringFilter(5, value, true);
        auto condition = filter(nullptr, &string);
        auto message = propertyFilter(filterID, "tier", &condition);
        if (dynamic) NanoSetBool(&message, PFS::kDynamic, true);
        ASSERT_TRUE(db_->audiences().updatePropertyFilters(
            {VZAPropertyFilter(audienceID, filterID, "tier", *message.protoBuffer(), false, dynamic, false)},
            nullptr));
    }
    bool logLevel(int64_t level, double time, VZAAudienceTimestampsCache* cache = nullptr) {
        VZAParameters parameters;
        parameters.set("lv", VZAValue(level));
        auto aggregates = VZAEventAggregates::make("level", 1, 1, 1, time);
        // The same time value is given to the event's aggregates and to the evaluation, and the
        // cache is passed through unchanged.
        return audience_->evaluateFiltersForEventName("level", parameters, &*aggregates, time, cache);
    }
    bool setTier(const std::string& value, double time) {
        auto property = VZAUserAttribute::make("app", "tier", VZAValue(value), time);
        return audience_->evaluateFiltersForUserProperty(*property, nullptr, time);
    }
    std::optional<VZAAudienceResultData> stored(int audienceID) {
        auto result = db_->audiences().filterResultForAudienceID(audienceID, nullptr);
        if (!result) return std::nullopt;
        // Gives nullopt both when no result row exists and when its current data does not decode.
        return VZAAudienceResultData::decode(&*result->currentResults());
    }
    bool isTrue(int audienceID, int filterID) {
        auto result = db_->audiences().filterResultForAudienceID(audienceID, nullptr);
        // A missing row is passed on as a null result.
        return VZAAudience::isFilterResultTrueForFilterID(result ? &*result : nullptr, filterID);
    }

    std::shared_ptr<VZAAudience> audience_;
};

// Level 4 evaluates filter 0 as false, so its status bit is set while its result stays false.
// Level 5 makes it true, and level 6 leaves it true because a plain filter keeps a true result. No
// dynamic times are stored for it.
TEST_F(VZAAudienceTest, PlainEventFilterStaysTrueWithoutEvaluation) {
    addEventFilter(1, 0, "5");
    ASSERT_TRUE(logLevel(4, 1000));
    EXPECT_FALSE(isTrue(1, 0));
    ASSERT_TRUE(stored(1));
    EXPECT_EQ(stored(1)->status, std::vector<uint64_t>{1});
    ASSERT_TRUE(logLevel(5, 1001));
    EXPECT_TRUE(isTrue(1, 0));
    ASSERT_TRUE(logLevel(6, 1002));
    EXPECT_TRUE(isTrue(1, 0));
    EXPECT_TRUE(stored(1)->dynamicTimestamps.empty());
}

// Times 1000.7 and 1010.2 both match filter 0; the later one is kept and stored truncated to 1010.
// Clearing session-scoped results unsets filter 0 and its time but leaves plain filter 1 true.
TEST_F(VZAAudienceTest, SessionScopedFilterRefreshesItsTimeAndIsClearedAtSessionStart) {
    addEventFilter(2, 0, "5", {.sessionScoped = true});
    addEventFilter(2, 1, "9");
    VZAAudienceTimestampsCache cache;
    ASSERT_TRUE(logLevel(5, 1000.7, &cache));
    ASSERT_TRUE(logLevel(5, 1010.2, &cache));
    ASSERT_TRUE(logLevel(9, 1011, &cache));
    auto data = stored(2);
    ASSERT_TRUE(data);
    EXPECT_TRUE(isTrue(2, 0));
    EXPECT_TRUE(isTrue(2, 1));
    EXPECT_EQ(data->dynamicTimestamps, (std::vector<std::pair<int32_t, int64_t>>{{0, 1010}}));

    ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
    EXPECT_FALSE(isTrue(2, 0));
    EXPECT_TRUE(isTrue(2, 1));
    EXPECT_TRUE(stored(2)->dynamicTimestamps.empty());
    // The cleared data's predecessor is kept as the previous data.
    EXPECT_TRUE(db_->audiences().filterResultForAudienceID(2, nullptr)->previousResults());
}

// With its only filter cleared, the audience has no status bits left, so its row is deleted and
// bundling returns an empty list.
TEST_F(VZAAudienceTest, SessionClearLeavingNoStatusDeletesTheResult) {
    addEventFilter(3, 0, "5", {.sessionScoped = true});
    ASSERT_TRUE(logLevel(5, 1000));
    ASSERT_TRUE(stored(3));
    ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
    EXPECT_FALSE(db_->audiences().filterResultForAudienceID(3, nullptr));
    auto results = audience_->resultsForBundling();
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
}

// Audience 4's dynamic filter turns false when tier becomes "tin", and status {1} shows it was
// evaluated. Audience 5's plain filter stays true.
TEST_F(VZAAudienceTest, DynamicPropertyFilterFollowsTheValueOthersKeepTrue) {
    addPropertyFilter(4, 0, "gold", true);
    addPropertyFilter(5, 0, "gold", false);
    ASSERT_TRUE(setTier("gold", 1000));
    EXPECT_TRUE(isTrue(4, 0));
    EXPECT_TRUE(isTrue(5, 0));
    ASSERT_TRUE(setTier("tin", 1001));
    EXPECT_FALSE(isTrue(4, 0));
    EXPECT_TRUE(isTrue(5, 0));
    EXPECT_EQ(stored(4)->status, std::vector<uint64_t>{1});  // evaluated, false
}

// Filter 70 lands in word 70 / 64 = 1 at bit 70 % 64 = 6. Both arrays grow from one word to two,
// while filter 0 keeps bit 0 of word 0.
TEST_F(VZAAudienceTest, FilterSeventyIsBitSixOfWordOne) {
    addEventFilter(6, 0, "1");
    ASSERT_TRUE(logLevel(1, 1000));
    EXPECT_EQ(stored(6)->status.size(), 1u);
    addEventFilter(6, 70, "5");
    ASSERT_TRUE(logLevel(5, 1001));
    auto data = stored(6);
    ASSERT_EQ(data->status.size(), 2u);
    EXPECT_EQ(data->status[1], uint64_t(1) << 6);
    EXPECT_EQ(data->results[1], uint64_t(1) << 6);
    EXPECT_EQ(data->results[0], 1u);
}

// Filter 0 names a parameter the event lacks, and filter 1 is stored with two bytes of data.
// Evaluation still returns true, saves no result row, and the monitor records code 6035.
TEST_F(VZAAudienceTest, UnevaluableFiltersSaveNothing) {
    // A parameter filter on a parameter the event does not carry cannot be evaluated.
    auto number = numberFilter(3, "5");
    auto parameter = filter(&number, nullptr, std::string("missing"));
    auto message = eventFilter(0, "level", {parameter});
    ASSERT_TRUE(db_->audiences().updateEventFilters(
        {VZAEventFilter(7, 0, "level", *message.protoBuffer(), false, false, false)}, nullptr));
    ASSERT_TRUE(db_->audiences().updateEventFilters(
        {VZAEventFilter(7, 1, "level", fnd::Data{0xff, 0xff}, false, false, false)}, nullptr));
    VZAMonitorCapture capture;
    EXPECT_TRUE(logLevel(5, 1000));
    EXPECT_FALSE(stored(7));
    EXPECT_TRUE(capture.containsCode(6035));
}

// 1000.1 and 1000.9 share the whole second 1000, so one time is stored; 1003 falls in a new second
// and is appended.
TEST_F(VZAAudienceTest, OneSequenceTimePerSecond) {
    addEventFilter(8, 0, "5", {.sequence = true});
    VZAAudienceTimestampsCache cache;
    ASSERT_TRUE(logLevel(5, 1000.1, &cache));
    ASSERT_TRUE(logLevel(5, 1000.9, &cache));
    ASSERT_EQ(stored(8)->sequenceTimestamps.size(), 1u);
    EXPECT_EQ(stored(8)->sequenceTimestamps[0].second, std::vector<int64_t>{1000});
    ASSERT_TRUE(logLevel(5, 1003, &cache));
    EXPECT_EQ(stored(8)->sequenceTimestamps[0].second, (std::vector<int64_t>{1000, 1003}));
}

// The first bundle marks audience 9 as new with no previous data. The second marks it as not new
// and still sends no previous data, because nothing changed. After filter 1 matches, the third
// bundle sends the earlier results {1}, which hold only filter 0, as previous data.
TEST_F(VZAAudienceTest, BundleResultsMarkNewAudiencesAndOmitUnchangedPreviousData) {
    {
        auto empty = audience_->resultsForBundling();
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
    }
    addEventFilter(9, 0, "5");
    ASSERT_TRUE(logLevel(5, 1000));
    auto first = audience_->resultsForBundling();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(NanoGetInt32(&(*first)[0], LFS::kAudienceId), 9);
    EXPECT_TRUE(NanoGetBool(&(*first)[0], LFS::kNewAudience));
    EXPECT_FALSE(NanoHasField(&(*first)[0], LFS::kPreviousData));

    auto second = audience_->resultsForBundling();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_TRUE(NanoHasField(&(*second)[0], LFS::kNewAudience));
    EXPECT_FALSE(NanoGetBool(&(*second)[0], LFS::kNewAudience));
    EXPECT_FALSE(NanoHasField(&(*second)[0], LFS::kPreviousData));
    EXPECT_TRUE(NanoHasField(&(*second)[0], LFS::kCurrentData));

    // A change sends the data of the last bundle as previous data.
    addEventFilter(9, 1, "6");
    ASSERT_TRUE(logLevel(6, 1001));
    auto third = audience_->resultsForBundling();
    ASSERT_TRUE(third);
    auto previous = NanoGetMessage<VZAPBResultData>(&(*third)[0], LFS::kPreviousData);
    ASSERT_TRUE(previous);
    EXPECT_EQ(VZAAudienceResultData::fromMessage(*previous)->results, std::vector<uint64_t>{1});
}

// Status has two words and results only one. Filter 70 has its status bit but no result word, so
// it reads false rather than reading past the end, and filter 0 reads true. Matching filter 70
// then fills bit 6 of the padded second result word.
TEST_F(VZAAudienceTest, WordArraysOfDifferentLengthsArePaddedNotOverread) {
    VZAAudienceResultData uneven;
    uneven.status = {1, uint64_t(1) << 6};
    uneven.results = {1};
    // encode() writes the arrays as given.
    ASSERT_TRUE(
        db_->audiences().updateFilterResults({VZAFilterResult(10, uneven.encode(), std::nullopt)}, nullptr));
    EXPECT_FALSE(isTrue(10, 70));
    EXPECT_TRUE(isTrue(10, 0));
    addEventFilter(10, 70, "5");
    ASSERT_TRUE(logLevel(5, 1000));
    auto data = stored(10);
    EXPECT_EQ(data->results, (std::vector<uint64_t>{1, uint64_t(1) << 6}));
    auto results = audience_->resultsForBundling();
    ASSERT_TRUE(results);
    EXPECT_EQ(results->size(), 1u);
}

// Without a value the property is refused and code 6039 is logged. Its set time of 1,000,500 ms
// becomes 1000.5 seconds.
TEST_F(VZAAudienceTest, NanoUserPropertyNeedsAValue) {
    addPropertyFilter(11, 0, "gold", false);
    VZAPBUserAttribute property;
    NanoSetString(&property, VZAPBSlot::UserAttribute::kName, fnd::Value("tier"));
    NanoSetInt64(&property, VZAPBSlot::UserAttribute::kSetTimestampMillis, 1'000'500);
    VZAMonitorCapture capture;
    EXPECT_FALSE(audience_->evaluateFiltersForNanoUserProperty(property, nullptr, std::nullopt));
    EXPECT_TRUE(capture.containsCode(6039));
    NanoSetString(&property, VZAPBSlot::UserAttribute::kStringValue, fnd::Value("gold"));
    auto attribute = VZAUserAttributeFromNano(property);
    ASSERT_TRUE(attribute);
    EXPECT_DOUBLE_EQ(attribute->lastSetTimestamp(), 1000.5);
    EXPECT_TRUE(audience_->evaluateFiltersForNanoUserProperty(property, nullptr, std::nullopt));
    EXPECT_TRUE(isTrue(11, 0));
}

// The hooks are installed before the builder takes them. The raw event, dated 60 seconds back, is
// stored under the metadata's fingerprint. Bundling evaluates it, makes filter 0 true, and stores
// the sent data as previous data equal to the current data.
TEST_F(VZAAudienceTest, BundleBuilderHooksEvaluateAndCarryResults) {
    addEventFilter(12, 0, "5");
    VZABundleHooks hooks;
    audience_->installBundleHooks(hooks);
    VZABundleBuilder builder(*db_, nullptr, VZAPipelineSettings(VZARemoteConfig::defaultInstance()), hooks);
    VZAPBMeasurementBundle metadata;
    NanoSetString(&metadata, VZAPBSlot::MeasurementBundle::kAppId, fnd::Value(std::string("1:1:ios:test")));
    const int64_t fingerprint = VZA64LSBMD5(*metadata.protoBuffer());
    ASSERT_TRUE(db_->insertIfNotExistsRawEventMetadata(metadata, nullptr));
    VZAParameters parameters;
    parameters.set("lv", VZAValue(int64_t(5)));
    auto event = VZAEvent::make("app", true, "level", VZADatabase::now() - 60, 0, parameters);
    ASSERT_TRUE(db_->insertRawEvent(*event, fingerprint, false, nullptr));
    ASSERT_TRUE(builder.bundleRawEvents());
    EXPECT_TRUE(isTrue(12, 0));
    // Bundling stored the data it sent as the previous data.
    auto result = db_->audiences().filterResultForAudienceID(12, nullptr);
    ASSERT_TRUE(result && result->previousResults());
    EXPECT_EQ(*result->previousResults(), *result->currentResults());
}

}  // namespace
