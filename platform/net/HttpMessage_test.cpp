/*
 * Tests two pieces of the HTTP message code: the header-field list, which keeps the order fields
 * were first added in while matching names without regard to case, and the parser of a single
 * response head line. The parser is driven by a table of raw lines, each paired with the kind it
 * should yield and the status, version, name and value parts that go with that kind.
 */
#include "platform/net/HttpMessage.h"

#include <gtest/gtest.h>

namespace {

TEST(HeaderFields, OrderedAndCaseInsensitive) {
    net::HeaderFields f{{"Content-Type", "text/plain"}, {"X-One", "1"}};
    // set on a name already present, even in other case, replaces the value in place: the field
    // keeps its first spelling "Content-Type" and its first position, as the check on fields()[0]
    // shows.
    f.set("content-type", "application/json");
    f.set("X-Two", "2");
    // add on an existing name joins the new value onto that field instead of making a second one,
    // so size() stays 3 and value() reads "1, again".
    f.add("x-one", "again");
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f.fields()[0], (net::HeaderFields::Field{"Content-Type", "application/json"}));
    EXPECT_EQ(f.value("X-ONE"), "1, again");
    EXPECT_EQ(f.fields()[2].first, "X-Two");
    EXPECT_TRUE(f.remove("x-two"));
    EXPECT_FALSE(f.contains("X-Two"));
}

TEST(ResponseHeadLine, Table) {
    using K = net::ResponseHeadLine::Kind;
    struct Case {
        const char* line;
        K kind;
        int status;
        const char* version;
        const char* name;
        const char* value;
    };
    // Status lines need a non-empty version and a three-digit code of at least 100, so "20",
    // "2000" and "099" are refused. Field lines need a name without spaces; the value is trimmed,
    // and only the first colon splits name from value. A bare CRLF ends the head.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", K::Status, 200, "1.1", "", ""},
        {"HTTP/2 302 \r\n", K::Status, 302, "2", "", ""},
        {"HTTP/1.1 204", K::Status, 204, "1.1", "", ""},
        {"HTTP/1.1 20 OK\r\n", K::Invalid, 0, "", "", ""},
        {"HTTP/1.1 2000\r\n", K::Invalid, 0, "", "", ""},
        {"HTTP/1.1 099 x\r\n", K::Invalid, 0, "", "", ""},
        {"HTTP/ 200 OK\r\n", K::Invalid, 0, "", "", ""},
        {"Content-Encoding:  gzip \r\n", K::Field, 0, "", "Content-Encoding", "gzip"},
        {"Location: /a?b=c:d\r\n", K::Field, 0, "", "Location", "/a?b=c:d"},
        {"Empty:\r\n", K::Field, 0, "", "Empty", ""},
        {": no name\r\n", K::Invalid, 0, "", "", ""},
        {"Bad Name: x\r\n", K::Invalid, 0, "", "", ""},
        {"no colon\r\n", K::Invalid, 0, "", "", ""},
        {"\r\n", K::End, 0, "", "", ""},
    };
    for (const auto& c : cases) {
        // Labels any failed expectation with the line being parsed, so a failing row of the table
        // can be found.
        SCOPED_TRACE(c.line);
        auto l = net::parseResponseHeadLine(c.line);
        EXPECT_EQ(l.kind, c.kind);
        EXPECT_EQ(l.statusCode, c.status);
        EXPECT_EQ(l.httpVersion, c.version);
        EXPECT_EQ(l.name, c.name);
        EXPECT_EQ(l.value, c.value);
    }
}

}  // namespace
