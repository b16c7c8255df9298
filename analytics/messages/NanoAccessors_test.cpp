/*
 * Exercises the accessors against generated message types and checks both results and exact log
 * lines. NanoLogCapture collects what each call logs, and table-driven cases run each call under
 * SCOPED_TRACE in a fresh capture so one call's lines never leak into the next. Round trips encode
 * with protoBuffer and decode with withBuffer to show that values survive serialization. A message
 * subclass whose messageInfo returns null stands in for an object without a record.
 */
#include "analytics/messages/NanoAccessors.h"

#include <gtest/gtest.h>

#include <functional>

#include "analytics/messages/NanoLog.h"
#include "analytics/messages/NanoTestMessages.h"
#include "analytics/messages/VZAPBAudienceLeafFilterResult.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/messages/VZAPBEventParam.h"
#include "analytics/messages/VZAPBFilter.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "analytics/messages/VZAPBNumberFilter.h"
#include "analytics/messages/VZAPBProgram.h"
#include "analytics/messages/VZAPBResultData.h"
#include "analytics/messages/VZAPBRuntimeEntity.h"
#include "analytics/messages/VZAPBStringFilter.h"
#include "analytics/messages/VZAPBUserAttribute.h"

namespace {

namespace NanoAccessorsTestBundle = VZAPBSlot::MeasurementBundle;

// A message object whose record was never made.
class NanoAccessorsTestNoRecord : public NANOMessageBase {
  public:
    // The HasField case expects this object's message name to read "Event".
    NanoAccessorsTestNoRecord() : NANOMessageBase(kNanoTypeEvent) {}
    // Both overloads return null, so every accessor takes its not-initialised path.
    NanoMessageInfo* messageInfo() override { return nullptr; }
    const NanoMessageInfo* messageInfo() const override { return nullptr; }
};

TEST(NanoAccessorsKinds, AnAccessorOfTheWrongKindLogsAndAnswersItsUnsetResult) {
    // Two fields are set first so the final check can show that refused calls left stored values
    // alone.
    VZAPBMeasurementBundle bundle;
    NanoSetInt64(&bundle, NanoAccessorsTestBundle::kStartTimestampMillis, 42);
    NanoSetString(&bundle, NanoAccessorsTestBundle::kAppId, "app");
    struct Case {
        const char* line;
        std::function<bool()> unset;  // calls the accessor, true when it answered its unset result
    };
    const Case cases[] = {
        {"<Nano/Failure> Field type isn't a scalar BOOL. Message: MeasurementBundle, field ID: 4",
         [&] { return !NanoGetBool(&bundle, 4); }},
        {"<Nano/Failure> Field type isn't a scalar INT32. Message: MeasurementBundle, field ID: 4",
         [&] { return NanoGetInt32(&bundle, 4) == 0; }},
        {"<Nano/Failure> Field type isn't a scalar INT32. Message: MeasurementBundle, field ID: 37",
         [&] { return NanoGetInt32(&bundle, 37) == 0; }},
        {"<Nano/Failure> Field type isn't a scalar INT64. Message: MeasurementBundle, field ID: 14",
         [&] { return NanoGetInt64(&bundle, 14) == 0; }},
        {"<Nano/Failure> Field type isn't a scalar DOUBLE. Message: MeasurementBundle, field ID: 4",
         [&] { return NanoGetDouble(&bundle, 4) == 0.0; }},
        {"<Nano/Failure> Field type isn't a scalar STRING. Message: MeasurementBundle, field ID: 4",
         [&] { return !NanoGetString(&bundle, 4); }},
        {"<Nano/Failure> Field type isn't a scalar MESSAGE. Message: MeasurementBundle, field ID: 1",
         [&] { return !NanoGetMessage<VZAPBEvent>(&bundle, 1); }},
        {"<Nano/Failure> Field type isn't REPEATED. Message: MeasurementBundle, field ID: 14",
         [&] { return !NanoGetArray(&bundle, 14); }},
        {"<Nano/Failure> Field type isn't a scalar INT64. Message: MeasurementBundle, field ID: 14",
         [&] {
             // Setting an int64 on slot 14, which holds the string set above, is refused. Only
             // that one line is logged and the string still reads "app".
             NanoSetInt64(&bundle, 14, 7);
             return NanoGetString(&bundle, 14) == "app";
         }},
        {"<Nano/Failure> Field index is out of range. Message: MeasurementBundle, field ID: 43",
         [&] { return NanoGetInt64(&bundle, 43) == 0; }},
    };
    // Each case must log exactly its one line and print nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        NanoLogCapture capture;
        EXPECT_TRUE(c.unset());
        ASSERT_EQ(1u, capture.logged().size());
        EXPECT_EQ(c.line, capture.logged()[0]);
        EXPECT_TRUE(capture.printed().empty());
    }
    // The refused calls did not disturb the field set before them.
    EXPECT_EQ(42, NanoGetInt64(&bundle, NanoAccessorsTestBundle::kStartTimestampMillis));
}

// Every entry point must log its own not-initialised line and change nothing.
TEST(NanoAccessorsKinds, AnObjectWithoutARecordLogsAndChangesNothing) {
    NanoAccessorsTestNoRecord none;
    struct Case {
        const char* line;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message "
         "name Event",
         [&] { EXPECT_FALSE(NanoHasField(&none, 1)); }},
        {"ProtocolBuffer message hasn't been initialized. ClearField can't be performed",
         [&] { NanoClearField(&none, 1); }},
        {"ProtocolBuffer message hasn't been initialized. SetString can't be performed",
         [&] { NanoSetString(&none, 1, "x"); }},
        {"ProtocolBuffer message hasn't been initialized. GetInt64 can't be performed",
         [&] { EXPECT_EQ(0, NanoGetInt64(&none, 2)); }},
        {"ProtocolBuffer message hasn't been initialized. SetArray can't be performed",
         [&] { NanoSetArray(&none, 0, nullptr); }},
        {"ProtocolBuffer message hasn't been initialized. GetBool can't be performed",
         [&] { EXPECT_FALSE(NanoGetBool(nullptr, 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        NanoLogCapture capture;
        c.call();
        EXPECT_EQ(std::vector<std::string>{c.line}, capture.logged());
    }
}

// Walks one string field through absent, empty, cleared, bytes-less and cleared again.
TEST(NanoAccessorsFields, HasFieldAndTheStatesOfAStringField) {
    VZAPBEvent event;
    // Repeated fields are present even with no elements.
    EXPECT_TRUE(NanoHasField(&event, VZAPBSlot::Event::kParams));  // repeated, no elements
    EXPECT_FALSE(NanoHasField(&event, VZAPBSlot::Event::kName));
    EXPECT_FALSE(NanoGetString(&event, VZAPBSlot::Event::kName));

    // An empty string still counts as set and encodes as a present field.
    NanoSetString(&event, VZAPBSlot::Event::kName, "");
    EXPECT_TRUE(NanoHasField(&event, VZAPBSlot::Event::kName));
    EXPECT_EQ("", NanoGetString(&event, VZAPBSlot::Event::kName));
    EXPECT_EQ(nanotest::bytesOf({0x12, 0x00}), event.protoBuffer());

    // A null value clears the field.
    NanoSetString(&event, VZAPBSlot::Event::kName, fnd::Value());
    EXPECT_FALSE(NanoHasField(&event, VZAPBSlot::Event::kName));

    // A value that is no string leaves the field present without bytes: it reads as
    // nothing and the message does not encode until the field is set or cleared.
    NanoSetString(&event, VZAPBSlot::Event::kName, fnd::Value(7));
    EXPECT_TRUE(NanoHasField(&event, VZAPBSlot::Event::kName));
    EXPECT_FALSE(NanoGetString(&event, VZAPBSlot::Event::kName));
    EXPECT_FALSE(event.protoBuffer().has_value());
    // Clearing restores encodability; with nothing set the buffer is empty.
    NanoClearField(&event, VZAPBSlot::Event::kName);
    EXPECT_EQ(fnd::Data{}, event.protoBuffer());

    // Clearing a scalar makes it absent again.
    NanoSetInt64(&event, VZAPBSlot::Event::kTimestampMillis, 5);
    NanoClearField(&event, VZAPBSlot::Event::kTimestampMillis);
    EXPECT_FALSE(NanoHasField(&event, VZAPBSlot::Event::kTimestampMillis));
}

TEST(NanoAccessorsFields, InvalidUtf8ReadsAsNothingYetEncodesUnchanged) {
    // A name field whose bytes are not valid UTF-8.
    fnd::Data bytes = nanotest::bytesOf({0x12, 0x02, 0xC3, 0x28});
    auto event = VZAPBEvent::withBuffer(&bytes);
    ASSERT_TRUE(event);
    EXPECT_TRUE(NanoHasField(event.get(), VZAPBSlot::Event::kName));
    EXPECT_FALSE(NanoGetString(event.get(), VZAPBSlot::Event::kName));
    // The undecodable bytes are re-encoded exactly as read.
    EXPECT_EQ(bytes, event->protoBuffer());
}

// Values pass through an encode and decode before being read back.
TEST(NanoAccessorsFields, ScalarsKeepTheirBits) {
    VZAPBMeasurementBundle bundle;
    NanoSetInt32(&bundle, NanoAccessorsTestBundle::kTimezoneOffsetMinutes, -60);
    NanoSetInt32(&bundle, NanoAccessorsTestBundle::kTrackingAuthorizationStatus, 3);
    NanoSetBool(&bundle, NanoAccessorsTestBundle::kLimitedAdTracking, true);
    NanoSetInt64(&bundle, NanoAccessorsTestBundle::kChecksum, INT64_MIN);
    auto back = VZAPBMeasurementBundle::withBuffer(std::span<const uint8_t>(*bundle.protoBuffer()));
    ASSERT_TRUE(back);
    // -60 returns through the 32-bit storage and its signed reinterpretation.
    EXPECT_EQ(-60, NanoGetInt32(back.get(), NanoAccessorsTestBundle::kTimezoneOffsetMinutes));
    EXPECT_EQ(3,
              NanoGetInt32(back.get(),
                           NanoAccessorsTestBundle::kTrackingAuthorizationStatus));  // an enum reads as int32
    EXPECT_TRUE(NanoGetBool(back.get(), NanoAccessorsTestBundle::kLimitedAdTracking));
    EXPECT_EQ(INT64_MIN, NanoGetInt64(back.get(), NanoAccessorsTestBundle::kChecksum));
}

// For each field type, two good elements are stored first. A write whose third element is bad must
// then leave the field empty instead of keeping the old pair or a partial list.
TEST(NanoAccessorsArrays, ABadThirdElementLeavesTheFieldEmpty) {
    struct Case {
        const char* what;
        NANOMessageBase* message;
        int slot;
        NanoObject bad;
        const char* line;
    };
    VZAPBMeasurementBundle bundle;
    VZAPBStringFilter filter;
    VZAPBEvent event;
    const Case cases[] = {
        {"uint32", &bundle, NanoAccessorsTestBundle::kExperimentIds, fnd::Value("3"),
         "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: string"},
        {"string", &filter, VZAPBSlot::StringFilter::kExpressionList, fnd::Value(3),
         "<ERROR> Invalid object type. String fields expect NSString. Type: integer"},
        {"message", &event, VZAPBSlot::Event::kParams, fnd::Value("p"),
         "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: string"},
        {"message of another type", &event, VZAPBSlot::Event::kParams, std::make_shared<VZAPBUserAttribute>(),
         "<ERROR> Invalid message type. Field expects EventParam. Type: VZAPBUserAttribute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Chooses a good element of the field's kind: an EventParam for params, 1 for experiment
        // IDs, "a" otherwise.
        bool message = c.slot == VZAPBSlot::Event::kParams && c.message == &event;
        NanoObject good =
            message ? NanoObject(std::make_shared<VZAPBEventParam>())
                    : (c.slot == NanoAccessorsTestBundle::kExperimentIds ? NanoObject(fnd::Value(1))
                                                                         : NanoObject(fnd::Value("a")));
        NanoSetArray(c.message, c.slot, NanoObjectArray{good, good});
        // wrapperClass is passed for every case but is used only by the message branch.
        EXPECT_EQ(2u, NanoGetArray(c.message, c.slot, &VZAPBEventParam::wrapperClass)->size());
        NanoLogCapture capture;
        NanoSetArray(c.message, c.slot, NanoObjectArray{good, good, c.bad, good});
        EXPECT_EQ(std::vector<std::string>{c.line}, capture.logged());
        EXPECT_TRUE(NanoGetArray(c.message, c.slot, &VZAPBEventParam::wrapperClass)->empty());
        // The emptied field is still present because it is repeated.
        EXPECT_TRUE(NanoHasField(c.message, c.slot));
    }
}

TEST(NanoAccessorsArrays, ValuesComeBackWithTheirKinds) {
    VZAPBStringFilter filter;
    // Strings go out and come back in order after a round trip.
    NanoSetInt32(&filter, VZAPBSlot::StringFilter::kMatchType, 6);
    NanoSetArray(&filter, VZAPBSlot::StringFilter::kExpressionList,
                 NanoObjectArray{fnd::Value("one"), fnd::Value("two"), fnd::Value("three")});
    auto back = VZAPBStringFilter::withBuffer(std::span<const uint8_t>(*filter.protoBuffer()));
    auto list = NanoGetArray(back.get(), VZAPBSlot::StringFilter::kExpressionList);
    ASSERT_EQ(3u, list->size());
    EXPECT_EQ("one", std::get<fnd::Value>((*list)[0]).string());
    EXPECT_EQ("three", std::get<fnd::Value>((*list)[2]).string());

    // ResultData: 64-bit words of filter bits, the high bit included.
    VZAPBResultData data;
    // ~0 exercises the top bit of a 64-bit word.
    NanoSetArray(&data, VZAPBSlot::ResultData::kStatus,
                 NanoObjectArray{fnd::Value(uint64_t{0b101}), fnd::Value(~uint64_t{0})});
    NanoSetArray(&data, VZAPBSlot::ResultData::kResults,
                 NanoObjectArray{fnd::Value(uint64_t{0b100}), fnd::Value(uint64_t{1})});
    auto decoded = VZAPBResultData::withBuffer(std::span<const uint8_t>(*data.protoBuffer()));
    auto status = NanoGetArray(decoded.get(), VZAPBSlot::ResultData::kStatus);
    auto results = NanoGetArray(decoded.get(), VZAPBSlot::ResultData::kResults);
    // Id n is bit n % 64 of word n / 64 and is true only when set in both status and results. For
    // id 2: word 0, bit 4, and 0b101 & 4 and 0b100 & 4 are both set, so true. For id 64: word 1,
    // bit 1, and all-ones & 1 and 1 & 1, so true. Id 65 fails on results, and id 128 has no word
    // 2.
    auto filterIsTrue = [&](int id) {
        size_t word = size_t(id / 64);
        if (word >= status->size() || word >= results->size()) return false;
        uint64_t bit = uint64_t{1} << (id % 64);
        return (std::get<fnd::Value>((*status)[word]).unsignedValue() & bit) &&
               (std::get<fnd::Value>((*results)[word]).unsignedValue() & bit);
    };
    // The unsigned kind and all bits of ~0 survive the round trip.
    EXPECT_EQ(fnd::Value::Kind::UInt, std::get<fnd::Value>((*status)[1]).kind());
    EXPECT_EQ(~uint64_t{0}, std::get<fnd::Value>((*status)[1]).unsignedValue());
    EXPECT_FALSE(filterIsTrue(0));
    EXPECT_FALSE(filterIsTrue(1));
    EXPECT_TRUE(filterIsTrue(2));
    EXPECT_TRUE(filterIsTrue(64));
    EXPECT_FALSE(filterIsTrue(65));
    EXPECT_FALSE(filterIsTrue(128));
}

// Without a wrapperClass the array comes back empty but present, with one log per element.
TEST(NanoAccessorsArrays, MessagesWithoutAWrapperClassAreSkippedOncePerElement) {
    VZAPBEvent event;
    NanoSetArray(&event, VZAPBSlot::Event::kParams,
                 NanoObjectArray{std::make_shared<VZAPBEventParam>(), std::make_shared<VZAPBEventParam>()});
    NanoLogCapture capture;
    auto params = NanoGetArray(&event, VZAPBSlot::Event::kParams);
    ASSERT_TRUE(params);
    EXPECT_TRUE(params->empty());
    EXPECT_EQ(2u, capture.count("<ERROR> Provided class doesn't implement initWithMessageInfo: method."));
}

// Shows that messages handed in and handed out are copies, and that changes reach the parent only
// through NanoSetMessage.
TEST(NanoAccessorsMessages, HandedOutMessagesAreCopiesUntilWrittenBack) {
    VZAPBFilter filter;
    EXPECT_FALSE(NanoGetBool(&filter, VZAPBSlot::Filter::kComplement));
    VZAPBNumberFilter number;
    NanoSetInt32(&number, VZAPBSlot::NumberFilter::kComparisonType, 4);
    NanoSetString(&number, VZAPBSlot::NumberFilter::kMinComparisonValue, "1");
    NanoSetMessage(&filter, VZAPBSlot::Filter::kNumberFilter, &number);
    NanoSetString(&number, VZAPBSlot::NumberFilter::kMaxComparisonValue, "10");  // the original only

    auto copy = NanoGetMessage<VZAPBNumberFilter>(&filter, VZAPBSlot::Filter::kNumberFilter);
    ASSERT_TRUE(copy);
    // The later change to number was not in the copy stored in filter.
    EXPECT_FALSE(NanoHasField(copy.get(), VZAPBSlot::NumberFilter::kMaxComparisonValue));
    NanoSetString(copy.get(), VZAPBSlot::NumberFilter::kMaxComparisonValue, "10");
    // Editing the handed-out copy has not changed filter.
    EXPECT_FALSE(NanoHasField(NanoGetMessage<VZAPBNumberFilter>(&filter, 1).get(), 4));
    NanoSetMessage(&filter, VZAPBSlot::Filter::kNumberFilter, copy.get());
    // Writing the copy back makes the change visible.
    EXPECT_EQ("10", NanoGetString(NanoGetMessage<VZAPBNumberFilter>(&filter, 1).get(), 4));

    // A message of another type is refused and the field stays as it was.
    VZAPBStringFilter strings;
    NanoLogCapture capture;
    NanoSetMessage(&filter, VZAPBSlot::Filter::kNumberFilter, &strings);
    EXPECT_TRUE(capture.contains(
        "<ERROR> Invalid message type. Field expects NumberFilter. Type: VZAPBStringFilter"));
    EXPECT_EQ("10", NanoGetString(NanoGetMessage<VZAPBNumberFilter>(&filter, 1).get(), 4));
    // A null message clears the submessage.
    NanoSetMessage(&filter, VZAPBSlot::Filter::kNumberFilter, nullptr);
    EXPECT_FALSE(NanoHasField(&filter, VZAPBSlot::Filter::kNumberFilter));
}

TEST(NanoAccessorsMessages, NestedRuntimeEntitiesRoundTripInAConfiguration) {
    // Three levels of RuntimeEntity under a Program of a MeasurementConfig.
    auto leaf = std::make_shared<VZAPBRuntimeEntity>();
    NanoSetDouble(leaf.get(), VZAPBSlot::RuntimeEntity::kUnnamed6, 0.5);
    auto middle = std::make_shared<VZAPBRuntimeEntity>();
    NanoSetArray(middle.get(), VZAPBSlot::RuntimeEntity::kValue, NanoObjectArray{leaf});
    auto top = std::make_shared<VZAPBRuntimeEntity>();
    NanoSetArray(top.get(), VZAPBSlot::RuntimeEntity::kValue, NanoObjectArray{middle, leaf});
    auto program = std::make_shared<VZAPBProgram>();
    NanoSetArray(program.get(), VZAPBSlot::Program::kInstructions, NanoObjectArray{top});
    VZAPBMeasurementConfig config;
    NanoSetInt64(&config, VZAPBSlot::MeasurementConfig::kVersion, 9);
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kDynamicEventEditing, NanoObjectArray{program});

    // Re-encoding the decoded config yields identical bytes before the nesting is walked.
    fnd::Data bytes = *config.protoBuffer();
    auto decoded = VZAPBMeasurementConfig::withBuffer(&bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(bytes, decoded->protoBuffer());
    auto programs =
        NanoGetMessageArray<VZAPBProgram>(decoded.get(), VZAPBSlot::MeasurementConfig::kDynamicEventEditing);
    ASSERT_EQ(1u, programs.size());
    auto entities =
        NanoGetMessageArray<VZAPBRuntimeEntity>(programs[0].get(), VZAPBSlot::Program::kInstructions);
    ASSERT_EQ(1u, entities.size());
    auto values =
        NanoGetMessageArray<VZAPBRuntimeEntity>(entities[0].get(), VZAPBSlot::RuntimeEntity::kValue);
    // The top entity holds middle and leaf; values[0] is middle, whose single child is leaf.
    ASSERT_EQ(2u, values.size());
    auto deepest = NanoGetMessageArray<VZAPBRuntimeEntity>(values[0].get(), VZAPBSlot::RuntimeEntity::kValue);
    ASSERT_EQ(1u, deepest.size());
    EXPECT_EQ(0.5, NanoGetDouble(deepest[0].get(), VZAPBSlot::RuntimeEntity::kUnnamed6));
}

TEST(NanoAccessorsMessages, EmbeddedSubmessagesAreAbsentUntilSet) {
    VZAPBAudienceLeafFilterResult result;
    NanoSetInt32(&result, VZAPBSlot::AudienceLeafFilterResult::kAudienceId, 4);
    VZAPBResultData data;
    NanoSetArray(&data, VZAPBSlot::ResultData::kStatus, NanoObjectArray{fnd::Value(uint64_t{1})});
    NanoSetMessage(&result, VZAPBSlot::AudienceLeafFilterResult::kCurrentData, &data);
    auto back = VZAPBAudienceLeafFilterResult::withBuffer(std::span<const uint8_t>(*result.protoBuffer()));
    ASSERT_TRUE(back);
    // Only the submessage that was set is present after decoding.
    EXPECT_TRUE(NanoHasField(back.get(), VZAPBSlot::AudienceLeafFilterResult::kCurrentData));
    EXPECT_FALSE(NanoHasField(back.get(), VZAPBSlot::AudienceLeafFilterResult::kPreviousData));
    auto current =
        NanoGetMessage<VZAPBResultData>(back.get(), VZAPBSlot::AudienceLeafFilterResult::kCurrentData);
    // The nested repeated field survives inside the decoded submessage.
    EXPECT_EQ(1u, NanoGetArray(current.get(), VZAPBSlot::ResultData::kStatus)->size());
}

}  // namespace
