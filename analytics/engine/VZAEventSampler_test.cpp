/*
 * Tests VZAEventSampler through the pipeline test fixture. The sampler's random source always
 * returns 3, so every roll for a rate above 1 loses. One test runs a table of single-event cases
 * and then a same-day follow-up that relies on the row state those cases left; it checks the kept
 * events, the "_efs" mark, log 23154 and the stored row. The other test checks dayNumber's offset
 * handling and saturation.
 */
#include "analytics/engine/VZAEventSampler.h"

#include <gtest/gtest.h>

#include "analytics/engine/VZAPipelineTestSupport.h"

namespace {

using namespace vzapipelinetest;

// Sets the previous timestamp in milliseconds from seconds; sampleEvents falls back to this field
// when a row has no day recorded.
std::unique_ptr<VZAPBEvent> VZAEventSamplerTestEvent(const std::string& name, double at, double previous) {
    auto event = makeEvent(name, at);
    auto proto = event.protoEvent();
    NanoSetInt64(proto.get(), VZAPBSlot::Event::kPreviousTimestampMillis, int64_t(previous * 1000));
    return proto;
}

class VZAEventSamplerTest : public Fixture {};

TEST_F(VZAEventSamplerTest, RatesOfOneDisableSamplingAndFailedRollsFallBackToThePreviousTimestampsDay) {
    auto config = makeConfig({{"measurement.event_sampling_enabled", "1"}},
                             {{.name = "rare", .samplingRate = 1}, {.name = "level_up", .samplingRate = 5}});
    // The source returns 3 for any bound, so every roll for "level_up" (rate 5) loses and only the
    // first-of-day rule can keep its events.
    VZAEventSampler sampler(*database_, VZAPipelineSettings(config), [](uint64_t) { return uint64_t(3); });
    struct Case {
        const char* what;
        std::string name;
        double previous;  // seconds before kHour
        bool kept;
        bool exempt;
    };
    // The cases share one database and run in order: the second leaves a "level_up" row recording
    // kHour's day, which the follow-up below depends on.
    const Case cases[] = {
        {"rate 1: not sampled", "rare", 10, true, false},
        {"no row, previous on an earlier day: first of the day", "level_up", 86400, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so 23154 is attributed to the case that logged it.
        capture_.clear();
        std::vector<std::unique_ptr<VZAPBEvent>> events;
        events.push_back(VZAEventSamplerTestEvent(c.name, kHour, kHour - c.previous));
        fnd::Error error;
        auto kept = onWorker([&] { return sampler.sampleEvents(std::move(events), &error); });
        ASSERT_TRUE(kept);
        ASSERT_EQ(c.kept ? 1u : 0u, kept->size());
        bool exempt = false;
        // Reads the first kept event, which assumes the case kept one; both cases here do.
        for (const auto& p :
             NanoGetMessageArray<VZAPBEventParam>((*kept)[0].get(), VZAPBSlot::Event::kParams))
            exempt |= NanoGetString(p.get(), VZAPBSlot::EventParam::kName) == "_efs";
        EXPECT_EQ(c.exempt, exempt);
        EXPECT_EQ(c.name == "rare", capture_.containsCode(23154));
    }
    // The row now records today: a second failed roll the same day drops the event and
    // remembers its complex-event ID.
    auto again = makeEvent("level_up", kHour + 5).protoEvent();
    // Adds "_eid" = 991 so the dropped event's complex-event ID can be checked on the stored row.
    auto params = *NanoGetArray(again.get(), VZAPBSlot::Event::kParams, &VZAPBEventParam::wrapperClass);
    auto complexID = std::make_shared<VZAPBEventParam>();
    NanoSetString(complexID.get(), VZAPBSlot::EventParam::kName, fnd::Value("_eid"));
    NanoSetInt64(complexID.get(), VZAPBSlot::EventParam::kIntValue, 991);
    params.push_back(std::shared_ptr<NANOMessageBase>(complexID));
    NanoSetArray(again.get(), VZAPBSlot::Event::kParams, params);
    std::vector<std::unique_ptr<VZAPBEvent>> events;
    events.push_back(std::move(again));
    // A null error pointer is accepted; sampleEvents writes the error only when given one.
    auto kept = onWorker([&] { return sampler.sampleEvents(std::move(events), nullptr); });
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());
    auto row = database_->eventCounters().eventAggregatesWithName("level_up", nullptr);
    ASSERT_TRUE(row);
    // 991 comes from the dropped event; the rate 5 was recorded for both level_up events.
    EXPECT_EQ(991, row->lastSampledComplexEventID());
    EXPECT_EQ(5, row->lastSamplingRate());
}

TEST(VZAEventSamplerDayTest, DayNumbersFollowTheOffsetAndSaturate) {
    // 1,699,920,000 s is exactly 19,675 days, so offset 0 lands on the start of that day.
    EXPECT_EQ(19675, VZAEventSampler::dayNumber(1'699'920'000'000, 0));
    // At -300 minutes, the local day starts 5 h later, so one second before that is still day
    // 19,674.
    EXPECT_EQ(19674, VZAEventSampler::dayNumber(1'699'920'000'000 + 5 * 3600'000 - 1000, -300));
    EXPECT_EQ(19675, VZAEventSampler::dayNumber(1'699'920'000'000 + 5 * 3600'000, -300));
    // INT64_MAX ms is about 1.07e11 days, past INT32_MAX, so the result saturates.
    EXPECT_EQ(INT32_MAX, VZAEventSampler::dayNumber(INT64_MAX, 900));
}

}  // namespace
