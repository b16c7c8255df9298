/*
 * Tests for VZAEvent, its tagged VZAValue, VZAUserAttribute and VZARawEventData. They check which
 * inputs the factories accept or refuse, and which parameters they add, drop or overwrite. A
 * VZAMonitorCapture in each test collects the monitor codes logged while it exists, so tests
 * assert exact code lists; where only later calls matter, the capture is cleared or created after
 * the setup. The proto tests encode an event with protoEvent, serialize it to bytes, decode it and
 * rebuild it with fromEventProto, expecting equal parameters.
 */
#include "analytics/model/VZAEvent.h"

#include <gtest/gtest.h>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEventParam.h"
#include "analytics/model/VZANameTables.h"
#include "analytics/model/VZARawEventData.h"
#include "analytics/model/VZAUserAttribute.h"

namespace {

VZAParameters VZAEventTestItems() {
    fnd::Array items{fnd::Value(fnd::Dictionary{{"item_name", "shoe"}, {"price", 9.5}, {"quantity", 2}}),
                     fnd::Value(fnd::Dictionary{{"item_id", "sku-2"}})};
    return VZAParameters{{"items", fnd::Value(items)}, {"value", 21.0}, {"currency", "EUR"}};
}

TEST(VZAEventTest, ValuesAreTaggedAndCompareByTypeAndContent) {
    VZAMonitorCapture capture;
    // A bool is stored as an int64, so true reads back as 1.
    EXPECT_TRUE(VZAValue::valueFromObject(fnd::Value(true))->isInt64());
    EXPECT_EQ(VZAValue::valueFromObject(fnd::Value(true))->int64Value(), 1);
    EXPECT_TRUE(VZAValue::valueFromObject(fnd::Value(1.5))->isDouble());
    // Arrays are refused unless the second argument is true, as on the next line.
    EXPECT_FALSE(VZAValue::valueFromObject(fnd::Value(fnd::Array{})));
    EXPECT_TRUE(VZAValue::valueFromObject(fnd::Value(fnd::Array{}), true)->isArray());
    EXPECT_FALSE(VZAValue::valueFromObject(fnd::Value()));
    // The refused array logs 35001 and the refused null logs 35000, in call order.
    EXPECT_EQ(capture.codes(), (std::vector<int64_t>{35001, 35000}));

    VZAValue one(int64_t{1}), oneDouble(1.0), oneString("1"), seven(int64_t{7});
    // Equality compares the type before the content, so int64 1, double 1.0 and string "1" are all
    // different.
    EXPECT_FALSE(one == oneDouble);
    EXPECT_FALSE(one == oneString);
    EXPECT_TRUE(seven == VZAValue(int64_t{7}));
    EXPECT_EQ(seven.hash(), VZAValue(int64_t{7}).hash());
    // The hash is the type tag times 31, xored with the payload's fnd hash. An int64 has tag 1, so
    // 7 hashes as 31 ^ hash(7).
    EXPECT_EQ(seven.hash(), (size_t{1} * 31) ^ fnd::Value(int64_t{7}).hash());
    // An accessor of the wrong type answers zero; it does not convert.
    EXPECT_EQ(one.doubleValue(), 0.0);
    EXPECT_EQ(oneDouble.int64Value(), 0);
}

TEST(VZAEventTest, InitialisationOrderAndOrigin) {
    VZAMonitorCapture capture;
    EXPECT_TRUE(VZAEvent::make("app+ztm", true, "tap", 10, 0, {}));
    // An origin of 32 characters before "+ztm" is still accepted.
    EXPECT_TRUE(VZAEvent::make(std::string(32, 'o') + "+ztm", true, "tap", 10, 0, {}));
    EXPECT_FALSE(VZAEvent::make("", true, "tap", 10, 0, {}));
    // The name "first_open" is refused here with origin "app", while "_f" on the next line is
    // accepted.
    EXPECT_FALSE(VZAEvent::make("app", true, "first_open", 10, 0, {}));
    EXPECT_TRUE(VZAEvent::make("app", false, "_f", 10, 0, {}));
    EXPECT_FALSE(VZAEvent::make("app", false, "bad name", 10, 0, {}));
    // Clearing leaves only the codes of the next make in the capture.
    capture.clear();
    // The previous timestamp (20) is later than the timestamp (10). The event is still built but
    // logs 16002, and the caller's "_o" is replaced by the origin.
    auto late = VZAEvent::make("app", false, "tap", 10, 20, {{"_o", VZAValue("spoofed")}});
    ASSERT_TRUE(late);
    EXPECT_EQ(capture.codes(), std::vector<int64_t>{16002});
    EXPECT_EQ(late->parameters().value("_o")->stringValue(), "app");
}

TEST(VZAEventTest, ConversionValueWithoutCurrency) {
    VZAMonitorCapture capture;
    // "_c" together with "value" but no "currency": both keys are removed and "_err" 19 with "_ev"
    // "currency" are added, logging 13004 and 18014.
    auto event =
        VZAEvent::make("app", false, "tap", 10, 0, {{"_c", VZAValue(int64_t{1})}, {"value", VZAValue(9.99)}});
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->parameters().contains("value"));
    EXPECT_FALSE(event->parameters().contains("_c"));
    EXPECT_EQ(event->parameters().value("_err")->int64Value(), 19);
    EXPECT_EQ(event->parameters().value("_ev")->stringValue(), "currency");
    EXPECT_TRUE(capture.containsCode(13004));
    EXPECT_TRUE(capture.containsCode(18014));

    auto plain = VZAEvent::make("app", false, "tap", 10, 0, {{"_c", VZAValue(int64_t{1})}});
    // Clearing the conversion flag while "_c" is present records "_err" 10. Setting it again
    // removes "_err".
    plain->setConversion(false);
    EXPECT_EQ(plain->parameters().value("_err")->int64Value(), 10);
    plain->setConversion(true);
    EXPECT_TRUE(plain->isConversion());
    EXPECT_FALSE(plain->parameters().contains("_err"));
}

TEST(VZAEventTest, FlagsDefaultsAndScreenParameters) {
    VZAMonitorCapture capture;
    auto event = VZAEvent::make("app", false, "tap", 10, 0, {{"mine", VZAValue("own")}});
    event->setRealtime(true);
    EXPECT_TRUE(event->isRealtime());
    event->setRealtime(false);
    EXPECT_FALSE(event->isRealtime());
    // Defaults fill only the keys that are absent, so "mine" keeps "own" while "extra" is added.
    event->applyParameters({{"mine", fnd::Value("default")}, {"extra", fnd::Value(3)}});
    EXPECT_EQ(event->parameters().value("mine")->stringValue(), "own");
    EXPECT_EQ(event->parameters().value("extra")->int64Value(), 3);

    // A string "_si" is refused.
    EXPECT_FALSE(event->addScreenParameters({{"_si", fnd::Value("12")}}));
    // An empty "_sc" is refused even with an int "_si", and logs 16003.
    EXPECT_FALSE(event->addScreenParameters({{"_sc", fnd::Value("")}, {"_si", fnd::Value(12)}}));
    EXPECT_TRUE(capture.containsCode(16003));
    // Refused screen parameters leave nothing behind.
    EXPECT_FALSE(VZAHasScreenParameters(event->parameters()));
    EXPECT_TRUE(event->addScreenParameters({{"_si", fnd::Value(12)}, {"_sn", fnd::Value("home")}}));
    EXPECT_EQ(event->parameters().value("_si")->int64Value(), 12);
    EXPECT_EQ(event->parameters().value("_sn")->stringValue(), "home");
    // Once screen parameters are present, a second set is refused.
    EXPECT_FALSE(event->addScreenParameters({{"_si", fnd::Value(13)}}));
}

TEST(VZAEventTest, ProtoEventWritesMillisecondsAndItemsAndReadsBack) {
    auto event = VZAEvent::make("app", true, "purchase", 1.0009, 0, VZAEventTestItems());
    ASSERT_TRUE(event);
    auto proto = event->protoEvent();
    // A timestamp of 1.0009 s becomes 1000 ms, because the fraction below a millisecond is cut. A
    // previous timestamp of 0 leaves its field unset.
    EXPECT_EQ(NanoGetInt64(proto.get(), VZAPBSlot::Event::kTimestampMillis), 1000);
    EXPECT_FALSE(NanoHasField(proto.get(), VZAPBSlot::Event::kPreviousTimestampMillis));
    auto params = NanoGetMessageArray<VZAPBEventParam>(proto.get(), VZAPBSlot::Event::kParams);
    ASSERT_EQ(params.size(), 4u);  // items, value, currency, _o
    EXPECT_EQ(*NanoGetString(params[0].get(), VZAPBSlot::EventParam::kName), "items");
    auto elements = NanoGetMessageArray<VZAPBEventParam>(params[0].get(), VZAPBSlot::EventParam::kParamValue);
    ASSERT_EQ(elements.size(), 2u);
    // Array elements are unnamed params. The first item's three dictionary entries are nested
    // inside it as params.
    EXPECT_FALSE(NanoGetString(elements[0].get(), VZAPBSlot::EventParam::kName));
    EXPECT_EQ(
        NanoGetMessageArray<VZAPBEventParam>(elements[0].get(), VZAPBSlot::EventParam::kParamValue).size(),
        3u);

    // Through the wire bytes and back: the same event, items kept.
    auto bytes = proto->protoBuffer();
    ASSERT_TRUE(bytes);
    auto decoded = VZAPBEvent::withBuffer(&*bytes);
    ASSERT_TRUE(decoded);
    // The capture starts after encoding, so only decoding could log, and nothing does.
    VZAMonitorCapture capture;
    auto back = VZAEvent::fromEventProto(*decoded);
    ASSERT_TRUE(back);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(back->origin(), "app");
    EXPECT_EQ(back->name(), "purchase");
    // Reads back as 1.0: the 0.0009 s was lost in the millisecond field.
    EXPECT_DOUBLE_EQ(back->timestamp(), 1.0);
    EXPECT_EQ(back->parameters(), event->parameters());

    auto later = VZAEvent::make("app", false, "tap", 20, 10.5, {});
    auto laterProto = later->protoEvent();
    // 10.5 s becomes 10500 ms.
    EXPECT_EQ(NanoGetInt64(laterProto.get(), VZAPBSlot::Event::kPreviousTimestampMillis), 10500);
}

TEST(VZAEventTest, EmptyArrayParameterReadsBackAsEmptyArray) {
    // An empty array must survive the round trip as an array, not be dropped.
    auto event = VZAEvent::make("app", false, "purchase", 5, 0, {{"items", VZAValue(fnd::Array{})}});
    auto back = VZAEvent::fromEventProto(*event->protoEvent());
    ASSERT_TRUE(back);
    const VZAValue* items = back->parameters().value("items");
    ASSERT_TRUE(items && items->isArray());
    EXPECT_TRUE(items->arrayValue().empty());
}

TEST(VZAEventTest, StoredEventsWithoutAStringOriginAreRefused) {
    // A hand-built proto: one param has no name, and "_o" holds an int instead of a string.
    // Decoding refuses it, logging 15000 then 15001.
    VZAPBEvent proto;
    NanoSetString(&proto, VZAPBSlot::Event::kName, fnd::Value("tap"));
    auto origin = std::make_shared<VZAPBEventParam>();
    NanoSetString(origin.get(), VZAPBSlot::EventParam::kName, fnd::Value("_o"));
    NanoSetInt64(origin.get(), VZAPBSlot::EventParam::kIntValue, 4);
    auto unnamed = std::make_shared<VZAPBEventParam>();
    NanoSetInt64(unnamed.get(), VZAPBSlot::EventParam::kIntValue, 1);
    NanoSetArray(&proto, VZAPBSlot::Event::kParams, NanoObjectArray{unnamed, origin});
    VZAMonitorCapture capture;
    EXPECT_FALSE(VZAEvent::fromEventProto(proto));
    EXPECT_EQ(capture.codes(), (std::vector<int64_t>{15000, 15001}));
}

TEST(VZAEventTest, UserAttributesAndRawEvents) {
    // "_id" takes a string of 256 characters but not 257.
    EXPECT_TRUE(VZAUserAttribute::make("app", "_id", VZAValue(std::string(256, 'u')), 1.5));
    EXPECT_FALSE(VZAUserAttribute::make("app", "_id", VZAValue(std::string(257, 'u')), 1.5));
    // "color" refuses a 37-character string.
    EXPECT_FALSE(VZAUserAttribute::make("app", "color", VZAValue(std::string(37, 'u')), 1.5));
    // 1.0019 s becomes 1001 ms in the proto's set timestamp.
    auto attribute = VZAUserAttribute::make("app", "color", VZAValue(2.5), 1.0019);
    ASSERT_TRUE(attribute);
    EXPECT_TRUE(attribute->isPublic());
    auto proto = attribute->protoUserAttribute();
    EXPECT_EQ(NanoGetDouble(proto.get(), VZAPBSlot::UserAttribute::kDoubleValue), 2.5);
    EXPECT_EQ(NanoGetInt64(proto.get(), VZAPBSlot::UserAttribute::kSetTimestampMillis), 1001);

    // The event is copied into a shared pointer to const, the form VZARawEventData::make takes.
    auto event = std::make_shared<const VZAEvent>(*VZAEvent::make("app", false, "tap", 1, 0, {}));
    EXPECT_TRUE(VZARawEventData::make(event, 0, 9));
    VZAMonitorCapture capture;
    // A negative value logs 28001 and a null event logs 28000, in call order.
    EXPECT_FALSE(VZARawEventData::make(event, -1, 9));
    EXPECT_FALSE(VZARawEventData::make(nullptr, 1, 9));
    EXPECT_EQ(capture.codes(), (std::vector<int64_t>{28001, 28000}));
}

}  // namespace
