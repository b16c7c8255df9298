#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/PercentEncoding.h"

namespace {

using fnd::URL;
using fnd::URLQueryItem;

struct ParseCase {
    const char* text;
    bool valid;
    const char* scheme = "";
    const char* host = "";
    std::optional<int> port = std::nullopt;
    const char* path = "";
    std::optional<std::string> query = std::nullopt;
    std::optional<std::string> fragment = std::nullopt;
};

TEST(URL, ParseTable) {
    const ParseCase cases[] = {
        {"file:///home/me/Music/song.m4a", true, "file", "", {}, "/home/me/Music/song.m4a"},
        {"file:///home/me/My%20Song%E2%82%AC.m4a", true, "file", "", {}, "/home/me/My Song\u20ac.m4a"},
        {"file:/tmp/x", true, "file", "", {}, "/tmp/x"},
        {"http://example.com:8080/a/b/?q=1&r=two#frag", true, "http", "example.com", 8080, "/a/b",
         "q=1&r=two", "frag"},
        {"https://user:pw@127.0.0.1/v1", true, "https", "127.0.0.1", {}, "/v1"},
        {"http://[::1]:9/x", true, "http", "::1", 9, "/x"},
        {"http://host", true, "http", "host", {}, ""},
        {"http://host:/p", true, "http", "host", {}, "/p"},
        {"Larkspan-1.0.soundpaste://?title=X&artist=Y",
         true,
         "Larkspan-1.0.soundpaste",
         "",
         {},
         "",
         "title=X&artist=Y"},
        {"mailto:someone@example.com", true, "mailto", "", {}, "someone@example.com"},
        {"relative/path.txt", true, "", "", {}, "relative/path.txt"},
        {"?only=query", true, "", "", {}, "", "only=query"},
        {"a%2Fb", true, "", "", {}, "a/b"},
        // not URLs
        {"", false},
        {"http://exa mple.com/", false},
        {"http://example.com/a b", false},
        {"http://example.com/%zz", false},
        {"http://example.com/%4", false},
        {"http://example.com:99999/", false},
        {"http://example.com:8o/", false},
        {"http://[::1/", false},
        {"http://ex<ample.com/", false},
        {"1http://x", false},
        {"http://x/#a#b", false},
        {"caf\xc3\xa9:/x", false},
        {"file:///a\"b", false},
    };
    for (const auto& c : cases) {
        auto u = URL::parse(c.text);
        ASSERT_EQ(u.has_value(), c.valid) << c.text;
        if (!u) continue;
        EXPECT_EQ(u->absoluteString(), c.text);
        EXPECT_EQ(u->scheme(), c.scheme) << c.text;
        EXPECT_EQ(u->host(), c.host) << c.text;
        EXPECT_EQ(u->port(), c.port) << c.text;
        EXPECT_EQ(u->path(), c.path) << c.text;
        EXPECT_EQ(u->query(), c.query) << c.text;
        EXPECT_EQ(u->fragment(), c.fragment) << c.text;
    }
}

TEST(URL, UserAndPassword) {
    auto u = *URL::parse("ftp://a%40b:p%3Aw@host/");
    EXPECT_EQ(u.user(), "a@b");
    EXPECT_EQ(u.password(), "p:w");
    EXPECT_EQ(URL::parse("ftp://host/")->user(), std::nullopt);
}

TEST(URL, PasteSchemeQueryItems) {
    auto u =
        *URL::parse("Larkspan-1.0.soundpaste://?title=Caf%C3%A9%20Song&artist=A%26B&flag&empty=&plus=a+b");
    EXPECT_FALSE(u.isFileURL());
    std::vector<URLQueryItem> expected = {{"title", "Caf\u00e9 Song"},
                                          {"artist", "A&B"},
                                          {"flag", std::nullopt},
                                          {"empty", ""},
                                          {"plus", "a+b"}};
    EXPECT_EQ(u.queryItems(), expected);
    EXPECT_EQ(u.queryValue("artist"), "A&B");
    EXPECT_EQ(u.queryValue("missing"), std::nullopt);
    EXPECT_TRUE(URL::parse("Larkspan-1.0.soundpaste://")->queryItems().empty());
    // A bad escape in one item keeps that item's text as it stands.
    EXPECT_EQ(URL::parse("x:?a=%FF")->queryItems(), (std::vector<URLQueryItem>{{"a", "%FF"}}));
}

TEST(URL, BuildsQueriesThatReadBack) {
    std::vector<URLQueryItem> items = {
        {"title", "Rock & Roll = 100%"}, {"artist", "A+B/C?"}, {"bare", std::nullopt}};
    std::string q = URL::queryString(items);
    EXPECT_EQ(q, "title=Rock%20%26%20Roll%20%3D%20100%25&artist=A%2BB/C?&bare");
    auto u = URL::parse("Larkspan-1.0.soundpaste://")->withQueryItems(items);
    EXPECT_EQ(u.absoluteString(), "Larkspan-1.0.soundpaste://?" + q);
    EXPECT_EQ(URL::parse(u.absoluteString())->queryItems(), items);
}

TEST(URL, FileURLsAndPathOperations) {
    URL f = URL::fileURL("/tmp/My Songs/take #1?.m4a", false);
    EXPECT_EQ(f.absoluteString(), "file:///tmp/My%20Songs/take%20%231%3F.m4a");
    EXPECT_TRUE(f.isFileURL());
    EXPECT_EQ(f.path(), "/tmp/My Songs/take #1?.m4a");
    EXPECT_EQ(f.lastPathComponent(), "take #1?.m4a");
    EXPECT_EQ(f.pathExtension(), "m4a");
    EXPECT_EQ(f.pathComponents(), (std::vector<std::string>{"/", "tmp", "My Songs", "take #1?.m4a"}));
    EXPECT_EQ(f.deletingPathExtension().path(), "/tmp/My Songs/take #1?");
    EXPECT_EQ(f.deletingPathExtension().appendingPathExtension("wav").lastPathComponent(), "take #1?.wav");
    EXPECT_EQ(f.deletingLastPathComponent().absoluteString(), "file:///tmp/My%20Songs/");
    EXPECT_EQ(f.deletingLastPathComponent().appendingPathComponent("b.caf", false).path(),
              "/tmp/My Songs/b.caf");

    URL dir = URL::fileURL("/var/cache", true);
    EXPECT_EQ(dir.absoluteString(), "file:///var/cache/");
    EXPECT_TRUE(dir.hasDirectoryPath());
    EXPECT_EQ(dir.path(), "/var/cache");
    EXPECT_EQ(dir.appendingPathComponent("Larkspan Import", true).absoluteString(),
              "file:///var/cache/Larkspan%20Import/");

    URL root = URL::fileURL("/", true);
    EXPECT_EQ(root.path(), "/");
    EXPECT_EQ(root.lastPathComponent(), "/");
    EXPECT_EQ(root.pathExtension(), "");
    EXPECT_EQ(root.deletingLastPathComponent(), root);

    // The one-argument form asks the file system.
    auto tmp = std::filesystem::temp_directory_path();
    EXPECT_TRUE(URL::fileURL(tmp.string()).hasDirectoryPath());
    // Relative paths are taken from the current directory.
    EXPECT_EQ(URL::fileURL("x.txt", false).path(), std::filesystem::current_path().string() + "/x.txt");
}

TEST(URL, PathExtensionEdgeCases) {
    struct Case {
        const char* url;
        const char* extension;
    };
    const Case cases[] = {
        {"file:///a/b.tar.gz", "gz"}, {"file:///a/.hidden", ""}, {"file:///a/b.", ""},
        {"file:///a/b", ""},          {"http://h", ""},          {"file:///a/b.M4A/", "M4A"},
    };
    for (const auto& c : cases) EXPECT_EQ(URL::parse(c.url)->pathExtension(), c.extension) << c.url;
    EXPECT_EQ(URL::parse("http://h")->appendingPathComponent("x", false).absoluteString(), "http://h/x");
    EXPECT_EQ(URL::parse("http://h/a?q=1#f")->appendingPathComponent("b", false).absoluteString(),
              "http://h/a/b?q=1#f");
}

TEST(URL, ResolvesReferences) {
    URL base = *URL::parse("http://a/b/c/d;p?q");
    struct Case {
        const char* ref;
        const char* expected;
    };
    // RFC 3986 section 5.4.
    const Case cases[] = {
        {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},    {"/g", "http://a/g"},
        {"//g", "http://g"},          {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},  {"#s", "http://a/b/c/d;p?q#s"},
        {"", "http://a/b/c/d;p?q"},   {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},     {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"}, {"g;x=1/../y", "http://a/b/c/y"},
        {"https:x", "https:x"},
    };
    for (const auto& c : cases) {
        auto r = URL::parse(c.ref, base);
        ASSERT_TRUE(r) << c.ref;
        EXPECT_EQ(r->absoluteString(), c.expected) << c.ref;
    }
    EXPECT_EQ(URL::parse("file:///a/./b/../c")->standardized().absoluteString(), "file:///a/c");
}

TEST(URL, LenientParsingEncodesTypedText) {
    auto u = URL::parseLenient("Larkspan-1.0.soundpaste://?title=Caf\xc3\xa9 Song&artist=100%");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->absoluteString(), "Larkspan-1.0.soundpaste://?title=Caf%C3%A9%20Song&artist=100%25");
    EXPECT_EQ(u->queryValue("title"), "Caf\u00e9 Song");
    EXPECT_EQ(u->queryValue("artist"), "100%");
    EXPECT_FALSE(URL::parseLenient(""));
}

TEST(PercentEncoding, EncodeAndDecode) {
    using fnd::CharacterSet;
    EXPECT_EQ(fnd::percentEncode("a b/c?d#e%\u00e9", CharacterSet::urlPathAllowed()),
              "a%20b/c%3Fd%23e%25%C3%A9");
    EXPECT_EQ(fnd::percentEncode("k=v&w", CharacterSet::urlQueryAllowed()), "k=v&w");
    EXPECT_EQ(fnd::percentEncode("k=v&w+", CharacterSet::urlQueryItemAllowed()), "k%3Dv%26w%2B");
    // The storage's file names: letters, digits and "-" stay, "/" is encoded.
    const auto names = CharacterSet::alphanumerics().adding("-");
    EXPECT_EQ(fnd::percentEncode("1206", names), "1206");
    EXPECT_EQ(fnd::percentEncode("a/b-c d", names), "a%2Fb-c%20d");
    EXPECT_EQ(fnd::percentEncode("\u00e9t\u00e9", names), "\u00e9t\u00e9");
    EXPECT_EQ(fnd::percentEncode("\xff", names), "%FF");

    EXPECT_EQ(fnd::percentDecode("a%2Fb%20c"), "a/b c");
    EXPECT_EQ(fnd::percentDecode("%C3%A9"), "\u00e9");
    EXPECT_EQ(fnd::percentDecode("%c3%a9"), "\u00e9");
    EXPECT_EQ(fnd::percentDecode("100%"), std::nullopt);
    EXPECT_EQ(fnd::percentDecode("%G0"), std::nullopt);
    EXPECT_EQ(fnd::percentDecode("%FF"), std::nullopt);  // not UTF-8
    EXPECT_EQ(fnd::percentDecodeBytes("%FF"), "\xff");
}

}  // namespace
