/*
 * Tests the two flag conversions together. Each case runs under its own VZAMonitorCapture, so the
 * records it sees are only the ones logged by that call.
 */
#include "analytics/messages/VZAFlagValue.h"

#include <gtest/gtest.h>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/messages/NanoAccessors.h"

namespace {

namespace VZAFlagValueTestSlot = VZAPBSlot::Flag;

TEST(VZAFlagValue, DefaultValuesBecomeTheRightField) {
    struct Case {
        const char* what;
        fnd::Value value;
        int slot;  // the one value field set
        fnd::Value read;
    };
    const Case cases[] = {
        {"bool is an integer", fnd::Value(true), VZAFlagValueTestSlot::kIntValue, fnd::Value(int64_t{1})},
        {"integer", fnd::Value(-3), VZAFlagValueTestSlot::kIntValue, fnd::Value(int64_t{-3})},
        {"unsigned", fnd::Value(uint64_t{9}), VZAFlagValueTestSlot::kIntValue, fnd::Value(int64_t{9})},
        {"double", fnd::Value(1.5), VZAFlagValueTestSlot::kDoubleValue, fnd::Value(1.5)},
        {"string", fnd::Value("on"), VZAFlagValueTestSlot::kStringValue, fnd::Value("on")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VZAMonitorCapture capture;
        auto flag = VZAFlagWithDefaultValue("f", c.value);
        ASSERT_TRUE(flag);
        EXPECT_TRUE(capture.records().empty());
        // The name is always written to the name slot, so every case expects the "f" it passed in.
        EXPECT_EQ("f", NanoGetString(flag.get(), VZAFlagValueTestSlot::kName));
        // Exactly one of the four value fields may be present, and it must be the one named by
        // c.slot.
        for (int slot : {VZAFlagValueTestSlot::kIntValue, VZAFlagValueTestSlot::kStringValue,
                         VZAFlagValueTestSlot::kDoubleValue, VZAFlagValueTestSlot::kBoolValue})
            EXPECT_EQ(slot == c.slot, NanoHasField(flag.get(), slot)) << slot;
        fnd::Value read = VZAFlagValue(flag.get());
        // The kind is checked separately, so "bool is an integer" confirms the round trip gives an
        // Int64 of 1 and not a Bool.
        EXPECT_EQ(c.read.kind(), read.kind());
        EXPECT_EQ(c.read, read);
    }
}

TEST(VZAFlagValue, InvalidNamesAndValuesAreLoggedOnTheExperimentsChannel) {
    struct Case {
        fnd::Value name, value;
        int64_t code;
        const char* message;
        const char* context;  // nullptr: none
    };
    // The context is the kindName of the rejected value. A null value fails the number-or-string
    // check, so it logs 850002 with context "null", while a null name logs with no context.
    const Case cases[] = {
        {fnd::Value(), fnd::Value(1), 850000, "Flag name must not be nil", nullptr},
        {fnd::Value(5), fnd::Value(1), 850001, "Flag name must be a string", "integer"},
        {fnd::Value("f"), fnd::Value(fnd::Array{}), 850002, "Flag value is invalid", "array"},
        {fnd::Value("f"), fnd::Value(), 850002, "Flag value is invalid", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        VZAMonitorCapture capture;
        EXPECT_EQ(nullptr, VZAFlagWithDefaultValue(c.name, c.value));
        auto records = capture.records();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(1, records[0].level);
        EXPECT_EQ(c.code, records[0].code);
        EXPECT_EQ(c.message, records[0].message);
        if (c.context) {
            ASSERT_EQ(1u, records[0].contexts.size());
            EXPECT_EQ(c.context, records[0].contexts[0].description());
        } else {
            EXPECT_TRUE(records[0].contexts.empty());
        }
    }
}

// The fields are set in the reverse of the read order, so each new one takes over: bool alone
// gives a Bool, adding string_value gives "s", then double_value gives 2.5, then int_value gives
// 7.
TEST(VZAFlagValue, ValueFieldsAreReadInOrder) {
    EXPECT_TRUE(VZAFlagValue(nullptr).isNull());
    VZAPBFlag flag;
    // A default-constructed flag has no value field present, so it reads as null just like a null
    // pointer.
    EXPECT_TRUE(VZAFlagValue(&flag).isNull());
    NanoSetBool(&flag, VZAFlagValueTestSlot::kBoolValue, true);
    EXPECT_EQ(fnd::Value::Kind::Bool, VZAFlagValue(&flag).kind());
    NanoSetString(&flag, VZAFlagValueTestSlot::kStringValue, "s");
    EXPECT_EQ(fnd::Value("s"), VZAFlagValue(&flag));
    NanoSetDouble(&flag, VZAFlagValueTestSlot::kDoubleValue, 2.5);
    EXPECT_EQ(fnd::Value(2.5), VZAFlagValue(&flag));
    NanoSetInt64(&flag, VZAFlagValueTestSlot::kIntValue, 7);
    EXPECT_EQ(fnd::Value(int64_t{7}), VZAFlagValue(&flag));
}

}  // namespace
