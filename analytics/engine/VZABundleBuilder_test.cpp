/*
 * Tests drive VZABundleBuilder against the fixture's database: each test stores raw events under a
 * metadata record, calls builder() to make a builder from a remote configuration, runs
 * bundleRawEvents() on the worker queue and reads the queued bundles back through the Nano
 * accessors. builder() must run before any bundling, since bundleAll() and the direct calls
 * dereference builder_. The database, the persisted configuration and the log capture live in the
 * fixture and outlast each builder. A test that stores more events after bundling sees a queue
 * that still holds its earlier bundles, so later bundles are read by index from the end.
 */
#include "analytics/engine/VZABundleBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "analytics/engine/VZAPipelineTestSupport.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/messages/VZAPBEventParam.h"

namespace {

using namespace vzapipelinetest;
namespace slot = VZAPBSlot::MeasurementBundle;

// Decodes the bundle's repeated events field into messages, so a test can count them and read
// their parameters.
std::vector<std::unique_ptr<VZAPBEvent>> VZABundleBuilderTestEvents(const VZAPBMeasurementBundle& bundle) {
    return NanoGetMessageArray<VZAPBEvent>(&bundle, slot::kEvents);
}

// Returns the integer value of the first parameter with that name, and nullopt when the event has
// none. This lets a test tell a missing flag from one stored as 0, as with "_c" and "validated".
std::optional<int64_t> VZABundleBuilderTestParam(const VZAPBEvent& event, const std::string& name) {
    for (const auto& param : NanoGetMessageArray<VZAPBEventParam>(&event, VZAPBSlot::Event::kParams))
        if (NanoGetString(param.get(), VZAPBSlot::EventParam::kName) == name)
            return NanoGetInt64(param.get(), VZAPBSlot::EventParam::kIntValue);
    return std::nullopt;
}

// The same lookup for the bundle's user attributes, used to read the "_lte" and "_se" sums that
// were sent.
std::optional<int64_t> VZABundleBuilderTestAttribute(const VZAPBMeasurementBundle& bundle,
                                                     const std::string& name) {
    for (const auto& attribute : NanoGetMessageArray<VZAPBUserAttribute>(&bundle, slot::kUserAttributes))
        if (NanoGetString(attribute.get(), VZAPBSlot::UserAttribute::kName) == name)
            return NanoGetInt64(attribute.get(), VZAPBSlot::UserAttribute::kIntValue);
    return std::nullopt;
}

// Truncates toward zero. The expected times are exact because every offset in these tests is a
// whole number of seconds.
int64_t VZABundleBuilderTestMillis(double seconds) {
    return int64_t(seconds * 1000.0);
}

// Every call to builder() replaces builder_, so a test that calls it again gets a new builder and
// a new sampler over the same database.
class VZABundleBuilderTest : public Fixture {
  protected:
    VZABundleBuilder& builder(std::shared_ptr<VZARemoteConfig> config = nullptr, VZABundleHooks hooks = {},
                              VZAEventSampler::RandomSource random = {}) {
        // A null configuration falls back to makeConfig's defaults.
        config_ = config ? config : makeConfig({});
        // The sandbox check defaults to false so the host environment cannot change the bundles; a
        // hook the test supplies is kept.
        if (!hooks.isSandboxReceipt) hooks.isSandboxReceipt = [] { return false; };
        builder_ = std::make_unique<VZABundleBuilder>(*database_, persisted_, VZAPipelineSettings(config_),
                                                      std::move(hooks), std::move(random));
        return *builder_;
    }
    // Bundles until nothing more is consumed; the number of calls that consumed a group.
    int bundleAll() {
        int made = 0;
        while (onWorker([&] { return builder_->bundleRawEvents(); })) ++made;
        return made;
    }

    std::shared_ptr<VZARemoteConfig> config_;
    std::unique_ptr<VZABundleBuilder> builder_;
};

// Two seconds apart, the 1500 events span 2998 s, less than an hour, so the split after the 1000th
// event comes from the default event count and not from a clock hour.
TEST_F(VZABundleBuilderTest, FifteenHundredEventsMakeBundlesOfAThousandAndFiveHundredWithTheirFields) {
    std::vector<VZAEvent> events;
    for (int i = 0; i < 1500; ++i) events.push_back(makeEvent("level_up", kHour + i * 2.0));
    store(makeMetadata(kAppID), events);
    // A last sample two days old makes the monitor's sample due, so the first bundle carries it
    // and the timestamp then moves to now.
    persisted_->setLastMonitorDataSampledTimestamp(VZADatabase::now() - 2 * 86400);
    // Cleared so that the sample holds no records from earlier tests.
    VZAMeasurement::monitor()->clearMonitoringData();
    builder();
    EXPECT_EQ(2, bundleAll());
    // A clean run must log nothing at a monitorable level; any such record fails the test with its
    // code and message.
    for (const auto& record : capture_.records())
        if (VZAMonitor::isMonitorableLevel(record.level))
            ADD_FAILURE() << record.code << " " << record.message;

    auto bundles = queued();
    ASSERT_EQ(2u, bundles.size());
    const auto& first = *bundles[0].first;
    const auto& second = *bundles[1].first;
    EXPECT_EQ(1000u, VZABundleBuilderTestEvents(first).size());
    EXPECT_EQ(500u, VZABundleBuilderTestEvents(second).size());
    // Start and end of each group; the second carries the first's as previous times.
    EXPECT_EQ(VZABundleBuilderTestMillis(kHour), NanoGetInt64(&first, slot::kStartTimestampMillis));
    // The first group ends at the 1000th event, offset 999 × 2 = 1998 s.
    EXPECT_EQ(VZABundleBuilderTestMillis(kHour + 999 * 2.0), NanoGetInt64(&first, slot::kEndTimestampMillis));
    EXPECT_FALSE(NanoHasField(&first, slot::kPreviousBundleEndTimestampMillis));
    EXPECT_FALSE(NanoHasField(&first, slot::kPreviousBundleStartTimestampMillis));
    // The second group starts with the 1001st event, offset 1000 × 2 = 2000 s.
    EXPECT_EQ(VZABundleBuilderTestMillis(kHour + 1000 * 2.0),
              NanoGetInt64(&second, slot::kStartTimestampMillis));
    EXPECT_EQ(VZABundleBuilderTestMillis(kHour + 1499 * 2.0),
              NanoGetInt64(&second, slot::kEndTimestampMillis));
    EXPECT_EQ(NanoGetInt64(&first, slot::kStartTimestampMillis),
              NanoGetInt64(&second, slot::kPreviousBundleStartTimestampMillis));
    EXPECT_EQ(NanoGetInt64(&first, slot::kEndTimestampMillis),
              NanoGetInt64(&second, slot::kPreviousBundleEndTimestampMillis));
    // Consecutive indexes, the app ID kept, the configuration's version.
    EXPECT_EQ(1, NanoGetInt32(&first, slot::kBundleSequenceIndex));
    EXPECT_EQ(2, NanoGetInt32(&second, slot::kBundleSequenceIndex));
    EXPECT_EQ(kAppID, NanoGetString(&first, slot::kAppId));
    EXPECT_EQ(42, NanoGetInt64(&first, slot::kConfigVersion));
    EXPECT_EQ(42, NanoGetInt64(&second, slot::kConfigVersion));
    // The monitor's sample goes with the first bundle only; no audiences, no field 29.
    EXPECT_EQ("0:", NanoGetString(&first, slot::kMonitoringData));
    EXPECT_FALSE(NanoHasField(&second, slot::kMonitoringData));
    EXPECT_EQ(VZADatabase::now(), persisted_->lastMonitorDataSampledTimestamp());
    EXPECT_TRUE(
        NanoGetMessageArray<VZAPBAudienceLeafFilterResult>(&first, slot::kAudienceEvaluationResults).empty());
    // Each event carries its previous fire time from the aggregates row.
    auto firstEvents = VZABundleBuilderTestEvents(first);
    // The first level_up has no earlier fire. The second sees the first's time, so the aggregates
    // row is updated event by event within one bundle.
    EXPECT_EQ(0, NanoGetInt64(firstEvents[0].get(), VZAPBSlot::Event::kPreviousTimestampMillis));
    EXPECT_EQ(VZABundleBuilderTestMillis(kHour),
              NanoGetInt64(firstEvents[1].get(), VZAPBSlot::Event::kPreviousTimestampMillis));
    auto row = database_->eventCounters().eventAggregatesWithName("level_up", nullptr);
    ASSERT_TRUE(row);
    // The lifetime count adds up both bundles: 1000 + 500.
    EXPECT_EQ(1500, row->lifetimeCount());
    // Every raw event and the metadata record were consumed.
    EXPECT_TRUE(*database_->isRawEventsTableEmpty(nullptr));
    // The fingerprint is computed from the same serialised metadata, so these checks target the
    // exact record that the raw events referred to.
    EXPECT_FALSE(*database_->containsRawEvent(VZA64LSBMD5(*makeMetadata(kAppID).protoBuffer()), nullptr));
    EXPECT_FALSE(
        database_->queryRawEventsMetadata(VZA64LSBMD5(*makeMetadata(kAppID).protoBuffer()), nullptr));
    // Stored gzip-compressed.
    auto rows = database_->store()->recordsForQuery("SELECT data FROM queue", {}, nullptr);
    ASSERT_TRUE(rows);
    for (const auto& stored : *rows) {
        const fnd::Data* data = VZASqlBlob(stored.at("data"));
        ASSERT_TRUE(data && data->size() > 2);
        // A gzip stream always opens with these two magic bytes.
        EXPECT_EQ(0x1f, (*data)[0]);
        EXPECT_EQ(0x8b, (*data)[1]);
    }
}

// Each case stores level_up events at the given offsets and lists the expected event count of
// every bundle, in queue order.
TEST_F(VZABundleBuilderTest, GroupsEndAtAClockHourARowGapAndTheSizeLimit) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<double> offsets;  // seconds after kHour
        int deleteIndex;              // a row deleted before bundling (-1: none)
        std::vector<size_t> expected;
    };
    // For the first case, offsets 0, 10 and 3599 share an hour and 3600 and 3700 start the next,
    // giving 3 then 2. For the gap case, deleting index 2 removes row 3, leaving rows 1, 2, 4 and
    // 5, so the gap gives 2 and 2. With a limit of 2, five events give 2, 2 and 1.
    const Case cases[] = {
        {"two hours", {}, {0, 10, 3599, 3600, 3700}, -1, {3, 2}},
        {"a row gap", {}, {0, 1, 2, 3, 4}, 2, {2, 2}},
        {"event count", {{"measurement.upload.max_events_per_bundle", "2"}}, {0, 1, 2, 3, 4}, -1, {2, 2, 1}},
        // Each event serialises to well over 20 bytes: every one of them goes alone,
        // the first of each group included, instead of blocking bundling for good.
        {"an event at the size limit goes alone",
         {{"measurement.upload.max_batch_size", "20"}},
         {0, 1, 2},
         -1,
         {1, 1, 1}},
        {"a size limit of 0", {{"measurement.upload.max_batch_size", "0"}}, {0, 1}, -1, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset empties the tables, and the deletion by rowid = deleteIndex + 1 relies on the
        // first stored event then taking row ID 1.
        ASSERT_TRUE(database_->reset(nullptr));
        std::vector<VZAEvent> events;
        VZAParameters padding;
        // The 30-character string makes every serialised event larger than the 20-byte limit of
        // the size cases.
        padding.set("note", VZAValue(std::string(30, 'x')));
        for (double offset : c.offsets) events.push_back(makeEvent("level_up", kHour + offset, padding));
        store(makeMetadata(kAppID), events);
        if (c.deleteIndex >= 0) {
            ASSERT_TRUE(database_->store()->deleteRecords("raw_events", "rowid = ?",
                                                          {int64_t(c.deleteIndex + 1)}, nullptr));
        }
        builder(makeConfig(c.settings));
        // Nothing is rejected here, so each consuming call queues exactly one bundle.
        EXPECT_EQ(int(c.expected.size()), bundleAll());
        auto bundles = queued();
        ASSERT_EQ(c.expected.size(), bundles.size());
        for (size_t i = 0; i < bundles.size(); ++i)
            EXPECT_EQ(c.expected[i], VZABundleBuilderTestEvents(*bundles[i].first).size()) << i;
        EXPECT_TRUE(*database_->isRawEventsTableEmpty(nullptr));
    }
}

// The day starts with 9999 conversions counted. The first purchase takes the last one the limit
// allows, the second loses its "_c" flag, and the internal "_iap" keeps it.
TEST_F(VZABundleBuilderTest, TheTenThousandAndFirstConversionOfADayLosesItsFlag) {
    const int32_t today = database_->eventCounters().currentDay();
    ASSERT_TRUE(
        database_->eventCounters().updateDailyCounts(VZADailyCounts(today, 9999, 9999, 0, 0, 10), nullptr));
    auto conversion = [&](const std::string& name, double at) {
        VZAEvent event = makeEvent(name, at);
        event.setConversion(true);
        return event;
    };
    store(makeMetadata(kAppID),
          {conversion("purchase", kHour), conversion("purchase", kHour + 1), conversion("_iap", kHour + 2)});
    builder();
    ASSERT_EQ(1, bundleAll());
    auto events = VZABundleBuilderTestEvents(*queued()[0].first);
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(1, VZABundleBuilderTestParam(*events[0], "_c"));
    EXPECT_EQ(std::nullopt, VZABundleBuilderTestParam(*events[1], "_c"));
    EXPECT_EQ(1, VZABundleBuilderTestParam(*events[2], "_c")) << "internal conversions are never limited";
    // The purchase is tagged; the real-time budget was spent, "_iap" is not subject to it.
    EXPECT_EQ(0, VZABundleBuilderTestParam(*events[2], "validated"));
    EXPECT_EQ(std::nullopt, VZABundleBuilderTestParam(*events[0], "_r"));
    EXPECT_EQ(1, VZABundleBuilderTestParam(*events[2], "_r"));
    EXPECT_EQ(1, countOf(23102));
    auto counts = database_->eventCounters().dailyCounts(nullptr);
    // Only the first purchase raised the stored conversion count, and the count of all events is
    // unchanged by bundling.
    EXPECT_EQ(10000, counts->conversionsCount());
    EXPECT_EQ(9999, counts->allEventsCount());
}

// "_lte" starts at 5000 and "_se" at 1000, and level_up has a session count from before. The "_s"
// event must zero every name's session count and restart "_se".
TEST_F(VZABundleBuilderTest, ASessionStartResetsSessionCountsAndRestartsSessionEngagement) {
    const double setAt = kHour - 100;
    auto lte = *VZAUserAttribute::make("auto", "_lte", VZAValue(int64_t(5000)), setAt);
    auto se = *VZAUserAttribute::make("auto", "_se", VZAValue(int64_t(1000)), setAt);
    ASSERT_TRUE(database_->userProperties().updateUserAttribute(lte, nullptr));
    ASSERT_TRUE(database_->userProperties().updateUserAttribute(se, nullptr));
    auto older = *VZAEventAggregates::make("level_up", 9, 3, 5, kHour - 50);
    ASSERT_TRUE(database_->eventCounters().updateEventAggregates(older, nullptr));

    VZAParameters engaged;
    engaged.set("_et", VZAValue(int64_t(300)));
    // "_fr" marks the second engagement as repeated. It still counts towards the session count of
    // "_e" (2), but its 300 ms are not summed: "_lte" is 5000 + 300 = 5300 and "_se" is 0 + 300 =
    // 300.
    VZAParameters repeated = engaged;
    repeated.set("_fr", VZAValue(int64_t(1)));
    // The metadata carries the same attributes, so the bundle's copies and the stored ones can
    // both be checked.
    store(makeMetadata(kAppID, {lte, se}), {makeEvent("_s", kHour), makeEvent("_e", kHour + 1, engaged),
                                            makeEvent("_e", kHour + 2, repeated)});
    builder();
    ASSERT_EQ(1, bundleAll());
    auto queuedBundles = queued();
    ASSERT_FALSE(queuedBundles.empty());
    const auto& bundle = *queuedBundles[0].first;
    EXPECT_EQ(5300, VZABundleBuilderTestAttribute(bundle, "_lte"));
    EXPECT_EQ(300, VZABundleBuilderTestAttribute(bundle, "_se"));
    EXPECT_EQ(5300, database_->userProperties().userAttributeWithName("_lte", nullptr)->value().int64Value());
    EXPECT_EQ(300, database_->userProperties().userAttributeWithName("_se", nullptr)->value().int64Value());
    EXPECT_EQ(0,
              database_->eventCounters().eventAggregatesWithName("level_up", nullptr)->currentSessionCount());
    EXPECT_EQ(2, database_->eventCounters().eventAggregatesWithName("_e", nullptr)->currentSessionCount());

    // Without a session start "_se" grows; sums saturate instead of wrapping.
    auto nearMax = *VZAUserAttribute::make("auto", "_lte", VZAValue(INT64_MAX - 10), setAt);
    ASSERT_TRUE(database_->userProperties().updateUserAttribute(nearMax, nullptr));
    // Stored under the same metadata, so a new group of the same fingerprint is bundled by the
    // existing builder.
    store(makeMetadata(kAppID), {makeEvent("_e", kHour + 10, engaged)});
    ASSERT_EQ(1, bundleAll());
    auto queuedAgain = queued();
    ASSERT_EQ(2u, queuedAgain.size());
    const auto& next = *queuedAgain[1].first;
    EXPECT_EQ(INT64_MAX, VZABundleBuilderTestAttribute(next, "_lte"));
    // With no "_s" in this group, "_se" grows from 300 to 600.
    EXPECT_EQ(600, VZABundleBuilderTestAttribute(next, "_se"));
}

// "spam" is blacklisted and redundant-engagement removal is on. Both spam events are rejected, but
// their times still set the bundle's start (kHour) and end (kHour + 9) around the single level_up.
TEST_F(VZABundleBuilderTest, RejectedEventsStillSetTheBundleTimesAndAllRejectedConsumesNothing) {
    builder(makeConfig({{"measurement.collection.redundant_engagement_removal_enabled", "1"}},
                       {{.name = "spam", .blacklisted = true}}));
    store(makeMetadata(kAppID),
          {makeEvent("spam", kHour), makeEvent("level_up", kHour + 5), makeEvent("spam", kHour + 9)});
    ASSERT_EQ(1, bundleAll());
    auto queuedBundles = queued();
    ASSERT_FALSE(queuedBundles.empty());
    const auto& bundle = *queuedBundles[0].first;
    EXPECT_EQ(1u, VZABundleBuilderTestEvents(bundle).size());
    EXPECT_EQ(VZABundleBuilderTestMillis(kHour), NanoGetInt64(&bundle, slot::kStartTimestampMillis));
    EXPECT_EQ(VZABundleBuilderTestMillis(kHour + 9), NanoGetInt64(&bundle, slot::kEndTimestampMillis));
    // Two records of this code, one for each rejected spam event.
    EXPECT_EQ(2, countOf(23099));

    // A fresh capture isolates the second group. Here the spam event is blacklisted and the
    // repeated "_e" is removed as redundant engagement, so no event is left.
    capture_.clear();
    VZAParameters repeated;
    repeated.set("_et", VZAValue(int64_t(50)));
    repeated.set("_fr", VZAValue(int64_t(1)));
    store(makeMetadata(kAppID), {makeEvent("spam", kHour + 20), makeEvent("_e", kHour + 21, repeated)});
    // Called directly, because bundleAll() would hide the false answer.
    EXPECT_FALSE(onWorker([&] { return builder_->bundleRawEvents(); }))
        << "a group whose events were all rejected is not consumed";
    EXPECT_TRUE(capture_.containsCode(23100));
    EXPECT_EQ(1, countOf(23099)) << "no line for \"_e\"";
    EXPECT_TRUE(*database_->isRawEventsTableEmpty(nullptr)) << "but it is deleted";
    EXPECT_EQ(1u, queued().size());
}

// An "ad_impression" event is sent under the name "_ai". The table expects a blacklist entry for
// either name to reject it, and expects no rejection once internal events are blacklisted, even
// with its public name listed.
TEST_F(VZABundleBuilderTest, AnAliasedAdImpressionFollowsTheBlacklistsOfItsNameAndAlias) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<EventEntry> entries;
        bool rejected;
    };
    const Case cases[] = {
        {"nothing blacklisted", {}, {}, false},
        {"its name blacklisted", {}, {{.name = "ad_impression", .blacklisted = true}}, true},
        {"its alias blacklisted", {}, {{.name = "_ai", .blacklisted = true}}, true},
        {"internal events blacklisted, public ones not",
         {{"measurement.upload.blacklist_internal", "1"}},
         {},
         false},
        {"internal events blacklisted, and its name",
         {{"measurement.upload.blacklist_internal", "1"}},
         {{.name = "ad_impression", .blacklisted = true}},
         false},
    };
    // The time moves 10 s per case. The database is not reset, so each case's bundle is found by
    // comparing with the queue size before it.
    double at = kHour;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        builder(makeConfig(c.settings, c.entries));
        capture_.clear();
        const size_t before = queued().size();
        store(makeMetadata(kAppID), {makeEvent("ad_impression", at), makeEvent("level_up", at + 1)});
        at += 10;
        bundleAll();
        EXPECT_EQ(c.rejected ? 1 : 0, countOf(23099));
        auto bundles = queued();
        // level_up is never rejected, so each case adds exactly one bundle, whatever happens to
        // the ad impression.
        ASSERT_EQ(before + 1, bundles.size());
        const auto events = VZABundleBuilderTestEvents(*bundles.back().first);
        std::vector<std::string> names;
        for (const auto& event : events)
            names.push_back(NanoGetString(event.get(), VZAPBSlot::Event::kName).value_or(""));
        const bool sent = std::find(names.begin(), names.end(), "_ai") != names.end();
        EXPECT_EQ(!c.rejected, sent);
    }
}

// The seeded generator gives a repeatable sequence of rolls below the bound, and each roll is
// recorded. A level_up passes only when its roll is 0, except for the day's first, which passes
// whatever it rolled.
TEST_F(VZABundleBuilderTest, SamplingAtRateTenKeepsTheDaysFirstAndWhatTheSeededRollLetsThrough) {
    std::mt19937_64 generator(20261212);
    std::vector<uint64_t> rolls;
    auto random = [&](uint64_t bound) {
        const uint64_t roll = std::uniform_int_distribution<uint64_t>(0, bound - 1)(generator);
        rolls.push_back(roll);
        return roll;
    };
    builder(
        makeConfig({{"measurement.event_sampling_enabled", "1"}}, {{.name = "level_up", .samplingRate = 10}}),
        {}, random);
    std::vector<VZAEvent> events;
    for (int i = 0; i < 40; ++i) events.push_back(makeEvent("level_up", kHour + i));
    // "_e" has no sampling entry, so it must pass unchanged as the bundle's last event.
    events.push_back(makeEvent("_e", kHour + 40));
    store(makeMetadata(kAppID), events);
    ASSERT_EQ(1, bundleAll());
    // There are 40 rolls: every level_up rolls, the day's first included, and "_e" does not.
    ASSERT_EQ(40u, rolls.size());

    auto kept = VZABundleBuilderTestEvents(*queued()[0].first);
    size_t expectedKept = 1;  // the first of the day, whatever its roll
    for (size_t i = 1; i < rolls.size(); ++i) expectedKept += rolls[i] == 0;
    ASSERT_EQ(expectedKept + 1, kept.size());
    // Guards the seed: if only the day's first passed, the loop below would check nothing.
    ASSERT_GT(expectedKept, 1u) << "the seed lets some through";
    EXPECT_EQ(1, VZABundleBuilderTestParam(*kept[0], "_efs"));
    EXPECT_EQ(10, VZABundleBuilderTestParam(*kept[0], "_sr"));
    for (size_t i = 1; i + 1 < kept.size(); ++i) {
        EXPECT_EQ(10, VZABundleBuilderTestParam(*kept[i], "_sr"));
        EXPECT_EQ(std::nullopt, VZABundleBuilderTestParam(*kept[i], "_efs"));
    }
    EXPECT_EQ(std::nullopt, VZABundleBuilderTestParam(*kept.back(), "_sr"))
        << "unsampled names pass unchanged";
    // The aggregates row records the last sampling rate and the sampling day, and the day uses
    // offset 0 when none is configured.
    auto row = database_->eventCounters().eventAggregatesWithName("level_up", nullptr);
    EXPECT_EQ(10, row->lastSamplingRate());
    EXPECT_TRUE(row->lastExemptFromSampling());
    EXPECT_EQ(VZAEventSampler::dayNumber(int64_t(kHour) * 1000, 0), row->lastBundledDay());
}

TEST_F(VZABundleBuilderTest, TheSamplingDayFollowsTheAccountTimeZone) {
    // 04:59:30 and 05:00:30 UTC on one UTC day: with -300 minutes they fall on two days.
    const double midnight = 1'699'920'000.0;
    struct Case {
        const char* offset;
        bool secondKept;
    };
    for (const Case& c : {Case{"0", false}, Case{"-300", true}}) {
        SCOPED_TRACE(c.offset);
        ASSERT_TRUE(database_->reset(nullptr));
        builder(makeConfig({{"measurement.event_sampling_enabled", "1"},
                            {"measurement.account.time_zone_offset_minutes", c.offset}},
                           {{.name = "level_up", .samplingRate = 10}}),
                {}, [](uint64_t) { return uint64_t(1); });
        store(makeMetadata(kAppID), {makeEvent("level_up", midnight + 5 * 3600 - 30)});
        store(makeMetadata(kAppID), {makeEvent("level_up", midnight + 5 * 3600 + 30)});
        // At offset 0 both events fall on one day. The second group is emptied by sampling and
        // deleted, yet still counts as consumed, so it adds no bundle.
        ASSERT_EQ(2, bundleAll()) << "a group whose events were all sampled out is consumed too";
        auto bundles = queued();
        ASSERT_EQ(c.secondKept ? 2u : 1u, bundles.size());
        if (c.secondKept)
            EXPECT_EQ(1,
                      VZABundleBuilderTestParam(*VZABundleBuilderTestEvents(*bundles[1].first)[0], "_efs"));
        else
            EXPECT_TRUE(capture_.containsCode(23159));
    }
}

// The first attempt fails because the audience results cannot be read. The whole transaction rolls
// back: the raw events stay and the bundle index stays at 0. The retry succeeds with index 1.
TEST_F(VZABundleBuilderTest, AudienceResultsExperimentsAndAFailedStepRollBack) {
    std::vector<std::string> calls;
    VZABundleHooks hooks;
    hooks.experimentIDs = [] { return std::vector<int64_t>{17, 4}; };
    // Records every event name the evaluator sees. The rollback cannot undo these calls, so
    // level_up appears once for each attempt.
    hooks.evaluateEvent = [&](const VZAEvent& event, const VZAEventAggregates&) {
        calls.push_back(event.name());
        return true;
    };
    bool resultsReadable = false;
    hooks.resultsForBundling = [&]() -> std::optional<std::vector<VZAPBAudienceLeafFilterResult>> {
        if (!resultsReadable) return std::nullopt;
        VZAPBAudienceLeafFilterResult result;
        NanoSetInt32(&result, VZAPBSlot::AudienceLeafFilterResult::kAudienceId, 7);
        return std::vector<VZAPBAudienceLeafFilterResult>{result};
    };
    builder(nullptr, hooks);
    // An empty app ID in the metadata record.
    store(makeMetadata(""), {makeEvent("level_up", kHour)});
    EXPECT_FALSE(onWorker([&] { return builder_->bundleRawEvents(); }));
    EXPECT_TRUE(capture_.containsCode(23113));
    EXPECT_FALSE(*database_->isRawEventsTableEmpty(nullptr)) << "rolled back";
    EXPECT_EQ(0, database_->queryAppMetadata(nullptr)->lastBundleIndex());

    resultsReadable = true;
    EXPECT_TRUE(onWorker([&] { return builder_->bundleRawEvents(); }));
    auto queuedBundles = queued();
    ASSERT_FALSE(queuedBundles.empty());
    const auto& bundle = *queuedBundles[0].first;
    auto results =
        NanoGetMessageArray<VZAPBAudienceLeafFilterResult>(&bundle, slot::kAudienceEvaluationResults);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(7, NanoGetInt32(results[0].get(), VZAPBSlot::AudienceLeafFilterResult::kAudienceId));
    auto experiments = NanoGetArray(&bundle, slot::kExperimentIds);
    ASSERT_TRUE(experiments);
    // Both experiment IDs from the hook are sent.
    EXPECT_EQ(2u, experiments->size());
    EXPECT_EQ(1, NanoGetInt32(&bundle, slot::kBundleSequenceIndex));
    EXPECT_EQ((std::vector<std::string>{"level_up", "level_up"}), calls);
    // An empty app ID in the record takes the main bundle's identifier.
    EXPECT_FALSE(NanoGetString(&bundle, slot::kAppId).value_or("").empty());
}

}  // namespace
