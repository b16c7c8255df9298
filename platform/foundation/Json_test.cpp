/*
 * Tests JSON parse and serialize. They check how number kinds are chosen, that key order holds
 * through a round trip, the compact, pretty and sorted layouts, the paths named for values that
 * cannot be written, rejected input, the depth boundary, repeated keys, and order in a large
 * object. Each test checks results through Value's kind and accessors rather than by comparing
 * text alone.
 */
#include "platform/foundation/Json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using fnd::Value;

TEST(Json, ParseKeepsNumberKindsAndKeyOrder) {
    auto v = fnd::json::parse(
        R"({"zeta": 1, "alpha": -2, "big": 18446744073709551615, "max": 9223372036854775807,
            "real": 2.0, "exp": 1e3, "t": true, "f": false, "n": null, "s": "caf\u00e9 \ud83c\udfb5",
            "list": [1, 2.5, "x", [], {}]})");
    ASSERT_TRUE(v) << v.error().description();
    EXPECT_EQ(v->dictionary().keys(), (std::vector<std::string>{"zeta", "alpha", "big", "max", "real", "exp",
                                                                "t", "f", "n", "s", "list"}));
    struct Kind {
        const char* key;
        Value::Kind kind;
    };
    for (auto [key, kind] :
         {Kind{"zeta", Value::Kind::Int}, Kind{"alpha", Value::Kind::Int}, Kind{"big", Value::Kind::UInt},
          Kind{"max", Value::Kind::Int}, Kind{"real", Value::Kind::Double}, Kind{"exp", Value::Kind::Double},
          Kind{"t", Value::Kind::Bool}, Kind{"f", Value::Kind::Bool}, Kind{"n", Value::Kind::Null},
          Kind{"s", Value::Kind::String}})
        EXPECT_EQ((*v)[key].kind(), kind) << key;
    EXPECT_EQ((*v)["big"].unsignedValue(), 18446744073709551615ULL);
    // The escaped surrogate pair must come out as one four-byte UTF-8 character, not two
    // three-byte halves.
    EXPECT_EQ((*v)["s"].string(), "caf\u00e9 \U0001F3B5");
    EXPECT_EQ((*v)["list"].count(), 5u);
    EXPECT_EQ((*v)["list"][1].kind(), Value::Kind::Double);
}

TEST(Json, RoundTripKeepsKindsAndOrder) {
    Value tree(
        fnd::Dictionary{{"b", Value(true)},
                        {"i", Value(int64_t(-7))},
                        {"u", Value(uint64_t(18446744073709551615ULL))},
                        {"d", Value(2.0)},
                        {"third", Value(1.0 / 3)},
                        {"a", Value::array({Value(), Value("q\"uote\\\n"), Value(fnd::Dictionary{})})}});
    auto text = fnd::json::serialize(tree);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"b":true,"i":-7,"u":18446744073709551615,"d":2.0,"third":0.3333333333333333,"a":[null,"q\"uote\\\n",{}]})");
    auto back = fnd::json::parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tree);
    EXPECT_EQ(back->dictionary().keys(), tree.dictionary().keys());
    for (const auto& [k, v] : tree.dictionary()) EXPECT_EQ((*back)[k].kind(), v.kind()) << k;
}

TEST(Json, PrettyAndSortedOutput) {
    Value tree(fnd::Dictionary{{"b", Value(1)}, {"a", Value::array({Value(2)})}});
    // Sorting puts "a" before "b" against insertion order. Pretty output indents by two spaces,
    // and one array element gets its own line.
    EXPECT_EQ(*fnd::json::serialize(tree, false, true), R"({"a":[2],"b":1})");
    EXPECT_EQ(*fnd::json::serialize(tree, true, false), "{\n  \"b\": 1,\n  \"a\": [\n    2\n  ]\n}");
    // A bare scalar is valid at the top level.
    EXPECT_EQ(*fnd::json::serialize(Value("top-level string")), "\"top-level string\"");
}

TEST(Json, UnwritableValuesNameTheirPath) {
    struct Case {
        Value value;
        const char* text;
    };
    const Case cases[] = {
        {Value(fnd::Dictionary{{"blob", Value(fnd::Data{1})}}), "data at root.blob"},
        {Value::array({Value(fnd::Date::now())}), "date at root[0]"},
        {Value::array({Value(std::numeric_limits<double>::quiet_NaN())}), "not finite at root[0]"},
        {Value::array({Value(std::numeric_limits<double>::infinity())}), "not finite at root[0]"},
        {Value(fnd::Dictionary{{"k", Value("\xff")}}), "not UTF-8 at root.k"},
    };
    for (const auto& c : cases) {
        auto r = fnd::json::serialize(c.value);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().code(), fnd::json::kWriteError);
        EXPECT_NE(r.error().localizedDescription().find(c.text), std::string::npos)
            << r.error().localizedDescription();
    }
}

TEST(Json, BadInputIsAnError) {
    std::string deep(100000, '[');
    std::string badUtf8 = "\"\xff\"";
    const std::string cases[] = {
        "",        "{",   "[1,]", "{\"a\" 1}", "tru", "01", "1e999", "\"\\ud800\"", badUtf8, "[1] trailing",
        "{'a':1}", "NaN", deep,
    };
    for (const auto& text : cases) {
        auto r = fnd::json::parse(text);
        ASSERT_FALSE(r) << text.substr(0, 20);
        EXPECT_EQ(r.error().domain(), fnd::kCocoaErrorDomain);
        EXPECT_EQ(r.error().code(), fnd::json::kReadError);
    }
    // Exactly at the depth limit still parses.
    std::string limit = std::string(fnd::json::kMaxDepth, '[') + std::string(fnd::json::kMaxDepth, ']');
    EXPECT_TRUE(fnd::json::parse(limit));
}

TEST(Json, RepeatedKeysKeepFirstPositionAndLastValue) {
    // "a" keeps its first position ahead of "b" but takes the later value 3.
    auto v = fnd::json::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dictionary().keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*v)["a"].integerValue(), 3);
}

TEST(Json, LargeObjectsKeepOrder) {
    fnd::Dictionary big;
    // Keys are inserted in descending number order, so the expected order differs from any sorted
    // one. The round trip exercises Writer's direct append and Builder's set() over 20000 keys.
    for (int i = 20000; i > 0; --i) big.set("key" + std::to_string(i), Value(i));
    auto text = fnd::json::serialize(Value(big));
    ASSERT_TRUE(text);
    auto back = fnd::json::parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dictionary().keys(), big.keys());
}

}  // namespace
