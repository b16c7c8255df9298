/*
 * Tests the property-list reader and writer. A sample tree holding every value kind at its edges
 * must round-trip through both formats with number kinds and dictionary order intact, and dates
 * must keep their stated precision. Unwritable values must name their path. Truncated, garbage,
 * hand-built binary and hostile XML inputs must fail with the read-corrupt code.
 */
#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

namespace {

using fnd::Value;
using fnd::plist::Format;

Value sampleTree() {
    // Keys are inserted out of alphabetical order, so a reader or writer that sorts keys fails the
    // order check.
    fnd::Dictionary nested{{"zeta", Value(1)}, {"alpha", Value(2)}, {"mid", Value(3)}};
    // Covers both int64 limits, UINT64_MAX and INT64_MAX + 1 (the first value that reads back as
    // unsigned), an integral real that must stay a real, the smallest subnormal double, empty
    // containers and a date before the reference date.
    return Value(fnd::Dictionary{
        {"bool-true", Value(true)},
        {"bool-false", Value(false)},
        {"int", Value(int64_t(-42))},
        {"int-min", Value(std::numeric_limits<int64_t>::min())},
        {"int-max", Value(std::numeric_limits<int64_t>::max())},
        {"uint-big", Value(uint64_t(18446744073709551615ULL))},
        {"uint-just-over", Value(uint64_t(9223372036854775808ULL))},
        {"real", Value(3.25)},
        {"real-integral", Value(2.0)},
        {"real-tiny", Value(5e-324)},
        {"string", Value("caf\u00e9 \U0001F3B5 <&>")},
        {"empty-string", Value("")},
        {"data", Value(fnd::Data{0, 1, 2, 0xff})},
        {"empty-data", Value(fnd::Data{})},
        {"date", Value(fnd::Date::fromReference(700000000))},
        {"date-before-2001", Value(fnd::Date::fromReference(-31536000))},
        {"array", Value::array({Value(1), Value("two"), Value::array({Value(3.5)})})},
        {"empty-array", Value(fnd::Array{})},
        {"empty-dict", Value(fnd::Dictionary{})},
        {"ordered", Value(nested)},
    });
}

// Equality that also insists on the kind of every number and on dictionary order.
void expectSameTree(const Value& a, const Value& b, const std::string& path = "root") {
    // Kinds are compared before values, so a real 2.0 read back as integer 2, or a signed value
    // read back as unsigned, fails here.
    ASSERT_EQ(a.kind(), b.kind()) << path;
    if (a.isArray()) {
        ASSERT_EQ(a.count(), b.count()) << path;
        for (size_t i = 0; i < a.count(); ++i)
            expectSameTree(a[i], b[i], path + "[" + std::to_string(i) + "]");
    } else if (a.isDictionary()) {
        // Keys are compared as ordered vectors, so the same keys in another order fail.
        ASSERT_EQ(a.dictionary().keys(), b.dictionary().keys()) << path;
        for (const auto& [k, v] : a.dictionary()) expectSameTree(v, b[k], path + "." + k);
    } else {
        EXPECT_EQ(a, b) << path;
    }
}

TEST(PropertyList, RoundTripsEveryKindInBothFormats) {
    for (Format format : {Format::Xml, Format::Binary}) {
        auto bytes = fnd::plist::serialize(sampleTree(), format);
        ASSERT_TRUE(bytes) << bytes.error().description();
        // Seeded with the other format, so the check below proves that parse wrote the detected
        // format.
        Format detected = format == Format::Xml ? Format::Binary : Format::Xml;
        auto back = fnd::plist::parse(*bytes, &detected);
        ASSERT_TRUE(back) << back.error().description();
        EXPECT_EQ(detected, format);
        expectSameTree(*back, sampleTree());
        if (format == Format::Xml) {
            std::string text(bytes->begin(), bytes->end());
            // UINT64_MAX must appear as a plain decimal integer in the XML text.
            EXPECT_NE(text.find("<integer>18446744073709551615</integer>"), std::string::npos);
        } else {
            EXPECT_EQ(std::memcmp(bytes->data(), "bplist00", 8), 0);
        }
    }
}

TEST(PropertyList, BinaryDatesKeepMicrosecondsAndSign) {
    // Fractions of both signs and values far from the reference date on both sides; each must come
    // back within 1e-6 s, one microsecond.
    const double seconds[] = {0.5, -0.5, -99.999995, 700000000.123456, -978307200.25};
    fnd::Array dates;
    for (double s : seconds) dates.emplace_back(fnd::Date::fromReference(s));
    // The same date twice: a shared binary object still reads once per reference.
    dates.push_back(dates[1]);
    auto bytes = fnd::plist::serialize(Value(dates), Format::Binary);
    ASSERT_TRUE(bytes);
    auto back = fnd::plist::parse(*bytes);
    ASSERT_TRUE(back);
    // The repeated date still counts as its own element: six in, six out.
    ASSERT_EQ(back->count(), dates.size());
    for (size_t i = 0; i < dates.size(); ++i)
        EXPECT_NEAR(back->at(i).date().sinceReference, dates[i].date().sinceReference, 1e-6) << i;
}

TEST(PropertyList, XmlDatesKeepWholeSeconds) {
    auto bytes = fnd::plist::serialize(Value(fnd::Date::fromReference(700000000.75)), Format::Xml);
    ASSERT_TRUE(bytes);
    std::string text(bytes->begin(), bytes->end());
    EXPECT_NE(text.find("<date>2023-03-08T20:26:40Z</date>"), std::string::npos) << text;
    // Reading back gives exactly 700000000, so the 0.75 s is dropped rather than rounded up to the
    // next second.
    EXPECT_EQ(fnd::plist::parse(*bytes)->date().sinceReference, 700000000);
}

TEST(PropertyList, ReadsHandWrittenXml) {
    // A byte-order mark, XML declaration, DOCTYPE, comment and self-closing <array/> must all be
    // skipped or accepted.
    const std::string xml =
        "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n"
        "  <!-- a comment -->\n"
        "  <key>CFBundleName</key><string>Larkspan</string>\n"
        "  <key>Count</key><integer>-3</integer>\n"
        "  <key>Items</key><array/>\n"
        "  <key>When</key><date>1990-06-15T12:30:45Z</date>\n"
        "</dict></plist>\n";
    auto v = fnd::plist::parse(fnd::Data(xml.begin(), xml.end()));
    ASSERT_TRUE(v) << v.error().description();
    EXPECT_EQ((*v)["CFBundleName"].string(), "Larkspan");
    EXPECT_EQ((*v)["Count"].kind(), Value::Kind::Int);
    EXPECT_EQ((*v)["Count"].integerValue(), -3);
    EXPECT_TRUE((*v)["Items"].isArray());
    EXPECT_EQ((*v)["When"].date().unixSeconds(), 645453045);
    EXPECT_EQ(v->dictionary().keys(), (std::vector<std::string>{"CFBundleName", "Count", "Items", "When"}));
}

TEST(PropertyList, NullAndUnwritableValuesNameTheirPath) {
    struct Case {
        Value value;
        const char* path;
    };
    // Each case pairs a value with the text its error must contain: the fault and the dotted path,
    // array positions counted from zero.
    const Case cases[] = {
        {Value(), "null at root"},
        {Value(fnd::Dictionary{
             {"songs", Value::array({Value(1), Value(fnd::Dictionary{{"title", Value()}})})}}),
         "null at root.songs[1].title"},
        {Value::array({Value(std::string("a\0b", 3))}), "NUL at root[0]"},
        {Value::array({Value("\xff")}), "not UTF-8 at root[0]"},
        {Value(fnd::Dictionary{{"when", Value(fnd::Date::fromReference(1e12))}}),
         "out of range at root.when"},
    };
    for (const auto& c : cases) {
        for (Format format : {Format::Xml, Format::Binary}) {
            auto r = fnd::plist::serialize(c.value, format);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().domain(), fnd::kCocoaErrorDomain);
            EXPECT_EQ(r.error().code(), fnd::plist::kWriteInvalidError);
            EXPECT_NE(r.error().localizedDescription().find(c.path), std::string::npos)
                << r.error().localizedDescription();
        }
    }
}

void expectReadError(const fnd::Data& bytes, const char* what) {
    auto r = fnd::plist::parse(bytes);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().domain(), fnd::kCocoaErrorDomain) << what;
    EXPECT_EQ(r.error().code(), fnd::plist::kReadCorruptError) << what;
}

TEST(PropertyList, TruncatedInputIsAnErrorAtEveryLength) {
    for (Format format : {Format::Xml, Format::Binary}) {
        fnd::Data bytes = *fnd::plist::serialize(sampleTree(), format);
        // XML stays readable once only its closing tag is cut; everything shorter must fail.
        size_t mustFailBelow = format == Format::Binary ? bytes.size() : bytes.size() - 20;
        for (size_t n = 0; n < mustFailBelow; ++n) {
            auto r = fnd::plist::parse(fnd::Data(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)));
            if (r) {
                // Stops at the first prefix that parses, so one regression reports once.
                ADD_FAILURE() << "prefix of " << n << " bytes parsed";
                break;
            }
            EXPECT_EQ(r.error().code(), fnd::plist::kReadCorruptError);
        }
    }
}

// Builds a binary list from raw object bytes and an offset table; offsets count from the file
// start, so the first object sits at 8, after the header.
fnd::Data bplist(std::vector<uint8_t> objects, std::vector<uint8_t> offsets, uint8_t count, uint8_t top = 0) {
    fnd::Data d = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    d.insert(d.end(), objects.begin(), objects.end());
    // The offset table follows the objects and its position is a single byte, so built files must
    // stay under 256 bytes before the trailer.
    uint8_t table = static_cast<uint8_t>(d.size());
    d.insert(d.end(), offsets.begin(), offsets.end());
    // A 32-byte trailer; count, top and table each fill only the last byte of their eight-byte
    // fields, enough for files this small.
    uint8_t trailer[32] = {};
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // reference size
    trailer[15] = count;
    trailer[23] = top;
    trailer[31] = table;
    d.insert(d.end(), trailer, trailer + 32);
    return d;
}

TEST(PropertyList, GarbageAndHostileBinaryInputAreErrors) {
    expectReadError({}, "empty");
    expectReadError({'h', 'e', 'l', 'l', 'o'}, "text");
    expectReadError({'b', 'p', 'l', 'i', 's', 't', '1', '5', 0, 0}, "other version");
    std::string notPlist = "<?xml version=\"1.0\"?><html><body>hi</body></html>";
    expectReadError(fnd::Data(notPlist.begin(), notPlist.end()), "html");

    // A well-formed one-element array, then broken variants of it.
    EXPECT_TRUE(fnd::plist::parse(bplist({0xa1, 0x01, 0x10, 0x05}, {8, 10}, 2)));
    expectReadError(bplist({0xa1, 0x00}, {8}, 1), "array containing itself");
    expectReadError(bplist({0xa1, 0x07, 0x10, 0x05}, {8, 10}, 2), "reference out of range");
    // The file is 46 bytes (8 header, 4 objects, 2 offsets, 32 trailer), so offset 200 points past
    // its end.
    expectReadError(bplist({0xa1, 0x01, 0x10, 0x05}, {8, 200}, 2), "offset out of range");
    expectReadError(bplist({0xaf, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {8}, 1),
                    "huge count");
    expectReadError(bplist({0xd1, 0x01, 0x01, 0x10, 0x05}, {8, 11}, 2), "integer key");
    expectReadError(bplist({0x61, 0xd8, 0x00}, {8}, 1), "lone surrogate");
    expectReadError(bplist({0xd1, 0x01, 0x02, 0x62, 0x00, 0x41, 0x00, 0x00, 0x10, 0x05}, {8, 11, 16}, 3),
                    "UTF-16 key holding NUL");
    expectReadError(bplist({0x52, 0xc3, 0x28}, {8}, 1), "ASCII string with bad UTF-8");
    expectReadError(bplist({0x00}, {8}, 1), "null object");
    // top is 3 while the count is 1, so it lies outside the offset table.
    expectReadError(bplist({0x10, 0x05}, {8}, 1, 3), "top out of range");

    // Objects that each reference the next one twice would expand to 2^40 nodes.
    std::vector<uint8_t> objects, offsets;
    // Object i references object i + 1 twice; each offset is recorded before its object is
    // appended, so it points at the object's first byte.
    for (int i = 0; i < 40; ++i) {
        offsets.push_back(static_cast<uint8_t>(8 + objects.size()));
        objects.insert(objects.end(), {0xa2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
    }
    // The last object ends the chain, making 41; objects end at byte 130, so the table position
    // and every offset fit the builder's single bytes.
    offsets.push_back(static_cast<uint8_t>(8 + objects.size()));
    objects.insert(objects.end(), {0x10, 0x01});
    // References only point forward, so there is no cycle; only a limit on expansion can reject
    // this.
    expectReadError(bplist(objects, offsets, 41), "exponential expansion");
}

TEST(PropertyList, HostileXmlInputIsAnError) {
    // 100000 nested arrays, far past kMaxDepth of 512, must fail.
    std::string deep = "<plist version=\"1.0\">";
    for (int i = 0; i < 100000; ++i) deep += "<array>";
    for (int i = 0; i < 100000; ++i) deep += "</array>";
    deep += "</plist>";
    expectReadError(fnd::Data(deep.begin(), deep.end()), "deep nesting");

    std::string badUtf8 = "<plist version=\"1.0\"><dict><key>k</key><string>\xff\xfe</string></dict></plist>";
    auto r = fnd::plist::parse(fnd::Data(badUtf8.begin(), badUtf8.end()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), fnd::plist::kReadCorruptError);
    EXPECT_NE(r.error().localizedDescription().find("root.k"), std::string::npos);

    std::string badKey = "<plist version=\"1.0\"><dict><key>\xc0\xaf</key><true/></dict></plist>";
    expectReadError(fnd::Data(badKey.begin(), badKey.end()), "key not UTF-8");
    // <string> is closed by </dict>, so tag pairing is checked, not just tag names.
    std::string unclosed = "<plist version=\"1.0\"><dict><key>k</key><string>v</dict></plist>";
    expectReadError(fnd::Data(unclosed.begin(), unclosed.end()), "mismatched tags");
}

TEST(PropertyList, ArchiveReferencesReadAsCFUIDDictionaries) {
    // What a keyed archive's reference looks like to a plain reader.
    fnd::Data d = bplist({0xa1, 0x01, 0x80, 0x07}, {8, 10}, 2);
    auto v = fnd::plist::parse(d);
    ASSERT_TRUE(v) << v.error().description();
    // The UID comes back as an unsigned number under the CF$UID key.
    EXPECT_EQ(v->at(0)["CF$UID"].unsignedValue(), 7u);
}

TEST(PropertyList, LargeDictionariesKeepOrder) {
    fnd::Dictionary big;
    // Keys go from key20000 down to key1, an order neither ascending string nor ascending numeric
    // sorting produces.
    for (int i = 20000; i > 0; --i) big.set("key" + std::to_string(i), Value(i));
    for (Format format : {Format::Xml, Format::Binary}) {
        auto bytes = fnd::plist::serialize(Value(big), format);
        ASSERT_TRUE(bytes);
        auto back = fnd::plist::parse(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->dictionary().keys(), big.keys());
    }
}

}  // namespace
