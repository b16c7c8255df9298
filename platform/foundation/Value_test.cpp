/*
 * Checks the behaviour fnd::Value promises. Numbers keep their kind yet compare and hash by value
 * across kinds, and strings convert by parsing from their start. Dictionaries keep insertion
 * order, copy on write, and hold object references that readers of values never see. Smaller
 * checks cover fnd::Error chaining and Result, the log capture with its "%@" placeholder, and
 * LK_ASSERT aborting with its sentence. Each TEST stands alone, and the log check needs its
 * capture to exist before the logf call it observes.
 */
#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/foundation/Assert.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"

using fnd::Value;

TEST(Value, KeepsTheKindOfANumber) {
    EXPECT_EQ(Value(true).kind(), Value::Kind::Bool);
    EXPECT_EQ(Value(int64_t(-3)).kind(), Value::Kind::Int);
    EXPECT_EQ(Value(3u).kind(), Value::Kind::UInt);
    // 1 << 63 lies above INT64_MAX, so it comes back intact only because the unsigned constructor
    // stores it as UInt instead of narrowing it to int64_t.
    EXPECT_EQ(Value(uint64_t(1) << 63).unsignedValue(), uint64_t(1) << 63);
    EXPECT_EQ(Value(2.5).kind(), Value::Kind::Double);
}

// Each case gives the expected bool, integer and double of one value. "-7.9" gives -7 because
// integers truncate toward zero. "YES" and "t" are true by their first letter but hold no number,
// so they give 0. The cases expect "0001" true and "000" false, so leading zeros are passed over
// before the non-zero-digit test. A number beyond the int64 range clamps to INT64_MAX while the
// double keeps 1e20.
TEST(Value, ConversionsFollowThePlatformRules) {
    struct Case {
        Value v;
        bool b;
        int64_t i;
        double d;
    } cases[] = {
        {Value("  42abc"), true, 42, 42},   {Value("-7.9"), true, -7, -7.9},
        {Value("YES"), true, 0, 0},         {Value("no"), false, 0, 0},
        {Value("0001"), true, 1, 1},        {Value("000"), false, 0, 0},
        {Value("t"), true, 0, 0},           {Value(""), false, 0, 0},
        {Value(3.99), true, 3, 3.99},       {Value(-3.99), true, -3, -3.99},
        {Value(false), false, 0, 0},        {Value(), false, 0, 0},
        {Value("99999999999999999999"), true, INT64_MAX, 1e20},
    };
    for (const auto& c : cases) {
        // The case table has no names, so the value's description labels any failure.
        SCOPED_TRACE(c.v.description());
        EXPECT_EQ(c.v.boolValue(), c.b);
        EXPECT_EQ(c.v.integerValue(), c.i);
        EXPECT_DOUBLE_EQ(c.v.doubleValue(), c.d);
    }
}

// Equal values must hash alike, or the unordered_set below would miss Value(1.0) after Value(1)
// was inserted. -1 and UINT64_MAX share a bit pattern yet must stay unequal.
TEST(Value, NumbersCompareAndHashByValueAcrossKinds) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1u));
    EXPECT_EQ(Value(1).hash(), Value(1.0).hash());
    EXPECT_NE(Value(-1), Value(uint64_t(UINT64_MAX)));
    EXPECT_NE(Value("1"), Value(1));
    std::unordered_set<Value> set{Value(1), Value("a"), Value(2.5)};
    EXPECT_TRUE(set.count(Value(1.0)));
    EXPECT_FALSE(set.count(Value("b")));
}

TEST(Value, DictionaryKeepsOrderAndCopiesOnWrite) {
    Value d = Value::dictionary({{"b", 1}, {"a", "x"}});
    d.mutableDictionary().set("c", Value::array({1, 2}));
    d.mutableDictionary().set("b", 5);  // keeps its place
    EXPECT_EQ(d.dictionary().keys(), (std::vector<std::string>{"b", "a", "c"}));
    // The copy shares d's dictionary until mutableDictionary() on the copy detaches it, so
    // removing "a" leaves d at three entries.
    Value copy = d;
    copy.mutableDictionary().remove("a");
    EXPECT_EQ(d.count(), 3u);
    EXPECT_EQ(copy.count(), 2u);
    EXPECT_EQ(copy["c"][1], Value(2));
    // A missing key and an out-of-range index both give null rather than failing, so lookups can
    // be chained.
    EXPECT_TRUE(d["missing"].isNull());
    EXPECT_TRUE(d["c"][9].isNull());
    // Equality ignores order, like the platform's dictionaries.
    EXPECT_EQ(Value::dictionary({{"x", 1}, {"y", 2}}), Value::dictionary({{"y", 2}, {"x", 1}}));
}

TEST(Value, DictionaryHoldsObjectReferencesBesideItsValues) {
    using fnd::Dictionary;
    using fnd::Object;
    auto port = std::make_shared<Object>();
    std::weak_ptr<Object> weak = port;
    Dictionary info{{"name", "Synth Out"}};
    info.setObject("port", port);
    // After this reset the dictionary is the object's only owner; the weak pointer shows when the
    // last dictionary holding it lets go.
    port.reset();
    // Held by the dictionary (and its copies), the object outlives its other owners.
    Dictionary copy = info;
    info = Dictionary{};
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(copy.object("port"), weak.lock());
    EXPECT_EQ(copy.objectAs<Object>("port"), weak.lock());
    EXPECT_EQ(copy.object("name"), nullptr);
    // Readers of values never see it: not a key, not a value, not in JSON.
    EXPECT_EQ(copy.keys(), (std::vector<std::string>{"name"}));
    EXPECT_TRUE(copy["port"].isNull());
    EXPECT_EQ(fnd::json::serialize(Value(copy)).value(), R"({"name":"Synth Out"})");
    // Equal only when they hold the same objects under the same keys.
    Dictionary other{{"name", "Synth Out"}};
    // Object references compare by identity: a missing reference, or another object under the same
    // key, makes the dictionaries unequal even though their values match.
    EXPECT_FALSE(other == copy);
    other.setObject("port", std::make_shared<Object>());
    EXPECT_FALSE(other == copy);
    other.setObject("port", weak.lock());
    EXPECT_TRUE(other == copy);
    // Setting null drops only copy's reference, and `other` keeps the object alive until clear()
    // releases it.
    copy.setObject("port", nullptr);
    EXPECT_EQ(copy.object("port"), nullptr);
    EXPECT_FALSE(weak.expired());  // still in `other`
    other.clear();
    EXPECT_TRUE(weak.expired());
}

TEST(Error, DescribesItselfAndChains) {
    auto inner = std::make_shared<fnd::Error>(fnd::Error::posix(ENOENT, "open /x"));
    fnd::Error e("com.larkspan.test", 7, "Outer failed", inner);
    EXPECT_EQ(e.localizedDescription(), "Outer failed");
    EXPECT_NE(e.description().find("UnderlyingError"), std::string::npos);
    EXPECT_NE(fnd::Error("d", 3).localizedDescription().find("d error 3"), std::string::npos);
    // A Result built from an Error is not ok, so valueOr answers the fallback.
    fnd::Result<int> r = fnd::Error("d", 1);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.valueOr(9), 9);
}

TEST(Log, CaptureSeesFormattedLinesWithObjectPlaceholders) {
    fnd::LogCapture capture;
    // "%@" is ours, not printf's: passed as a variable so the compiler's format check,
    // which does not know it, stays quiet about a correct call.
    const char* format = ">>> Missing string localization for key: %@";
    fnd::logf(fnd::LogLevel::Notice, format, "KEY");
    EXPECT_TRUE(capture.contains(">>> Missing string localization for key: KEY"));
}

TEST(AssertDeathTest, AbortsWithTheSentence) {
    EXPECT_DEATH(LK_ASSERT(1 + 1 == 3, "arithmetic is broken"), "arithmetic is broken");
}
