/*
 * Tests for Bundle: parsing strings tables, both good input and input that must fail with a line
 * number; the info dictionary; the order in which resources are searched; localized-string
 * fallback; logging a broken table once; and where the main bundle points. Each fixture test gets
 * its own temporary directory. Preferred languages and the main bundle path are process-wide, so
 * SetUp and TearDown reset them and no test's overrides reach the next.
 */
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

using fnd::Bundle;
using fnd::Data;
using fnd::FileManager;

namespace {

// Copies the characters byte for byte, with no re-encoding, so a test's UTF-8 or invalid bytes
// reach the parser unchanged.
Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

// Writes a byte-order mark (FF FE little, FE FF big), then each UTF-16 code unit as two bytes; for
// example u'"' (0x0022) becomes 22 00 when little. A lone surrogate such as u"\xD800" passes
// through as is, which the error test relies on.
Data utf16(std::u16string_view s, bool little) {
    Data out = little ? Data{0xFF, 0xFE} : Data{0xFE, 0xFF};
    for (char16_t c : s) {
        uint8_t hi = static_cast<uint8_t>(c >> 8), lo = static_cast<uint8_t>(c & 0xFF);
        if (little) {
            out.push_back(lo);
            out.push_back(hi);
        } else {
            out.push_back(hi);
            out.push_back(lo);
        }
    }
    return out;
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "fndb-bundle-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root = templ;
        // Clearing the override makes language lookups follow the environment again, as each test
        // expects at its start.
        Bundle::setPreferredLanguages({});
    }
    void TearDown() override {
        Bundle::setPreferredLanguages({});
        Bundle::setMainResourcePath("");
        (void)fm.removeItem(root);
    }
    void write(const std::string& rel, const Data& data) {
        auto path = root + "/" + rel;
        // The parent is cut at the last '/', so "Info.plist" gives root itself and
        // "de.lproj/x.txt" gives root/de.lproj.
        ASSERT_TRUE(fm.createDirectory(path.substr(0, path.rfind('/'))));
        ASSERT_TRUE(fm.writeFile(path, data));
    }
    void writeInfo(fnd::Dictionary info) {
        // Serializing a real XML property list lets the Bundle read Info.plist the same way it
        // reads a shipped one.
        auto xml = fnd::plist::serialize(fnd::Value(std::move(info)), fnd::plist::Format::Xml);
        ASSERT_TRUE(xml.ok());
        write("Info.plist", *xml);
    }
    FileManager& fm = FileManager::defaultManager();
    std::string root;
};

TEST(StringsTable, ParsesTheTextFormat) {
    struct Case {
        const char* name;
        Data input;
        fnd::Dictionary expected;
    } cases[] = {
        {"plain pairs", bytes("\"A\" = \"a\";\n\"B\"=\"b\";"), {{"A", "a"}, {"B", "b"}}},
        {"comments of both kinds",
         bytes("/* header\n comment */\n\"K\" = \"v\"; // trailing\n// line\n\"L\" = /* mid */ \"w\";"),
         {{"K", "v"}, {"L", "w"}}},
        {"escapes", bytes(R"("e" = "tab\tnl\nq\"bs\\ap\'cr\r";)"), {{"e", "tab\tnl\nq\"bs\\ap'cr\r"}}},
        {"unicode escapes", bytes(R"("u" = "\U00e9\u20AC\UD83D\UDE00";)"), {{"u", "\u00e9\u20ac\U0001F600"}}},
        {"octal escape", bytes(R"("o" = "\101\0";)"), {{"o", std::string("A\0", 2)}}},
        {"unquoted words", bytes("key_1 = value.2;\nplain;"), {{"key_1", "value.2"}, {"plain", "plain"}}},
        {"UTF-8 text with a byte-order mark", bytes("\xEF\xBB\xBF\"k\" = \"Gr\xC3\xBC\xC3\x9F" "e\";"),
         {{"k", "Gr\u00fc\u00dfe"}}},
        {"UTF-16 little endian", utf16(u"\"k\" = \"\u00e9t\u00e9 \U0001F3B5\";", true), {{"k", "\u00e9t\u00e9 \U0001F3B5"}}},
        {"UTF-16 big endian", utf16(u"/* c */ \"k\" = \"v\";", false), {{"k", "v"}}},
        {"braces around the table", bytes("{ \"a\" = \"b\"; }"), {{"a", "b"}}},
        {"later duplicates win", bytes("\"a\" = \"1\"; \"a\" = \"2\";"), {{"a", "2"}}},
        {"empty file", bytes(""), {}},
        {"only comments", bytes("/* nothing */ // here"), {}},
    };
    // SCOPED_TRACE names the failing row. keys() is compared as well as the whole dictionary, so a
    // key written twice must leave a single entry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Bundle::parseStringsTable(c.input);
        ASSERT_TRUE(r.ok()) << r.error().description();
        EXPECT_EQ(*r, c.expected);
        EXPECT_EQ(r->keys(), c.expected.keys());
    }
}

TEST(StringsTable, ReportsBadInputWithItsLine) {
    struct Case {
        const char* name;
        Data input;
        const char* fragment;
    } cases[] = {
        {"missing semicolon", bytes("\"a\" = \"b\"\n\"c\" = \"d\";"), "line 2"},
        {"missing semicolon at end", bytes("\"a\" = \"b\""), "expected ';'"},
        {"unterminated string", bytes("\"a\" = \"b;\n\n"), "unterminated string"},
        {"unterminated comment", bytes("\"a\" = \"b\";\n/* open"), "unterminated comment"},
        {"missing value", bytes("\"a\" = ;"), "line 1"},
        {"stray character", bytes("\"a\" = \"b\";\n\n# no"), "line 3"},
        {"bad escape", bytes("\"a\" = \"\\U\";"), "hexadecimal"},
        {"not UTF-8", bytes("\"a\" = \"\xff\xfe\xfd\";"), "UTF-8"},
        {"odd UTF-16", Data{0xFF, 0xFE, 0x22}, "odd"},
        {"unpaired surrogate", utf16(u"\"a\" = \"\xD800\";", true), "surrogate"},
        {"unclosed brace", bytes("{ \"a\" = \"b\";"), "'}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Bundle::parseStringsTable(c.input);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().domain(), fnd::kCocoaErrorDomain);
        EXPECT_EQ(r.error().code(), fnd::plist::kReadCorruptError);
        EXPECT_NE(r.error().localizedDescription().find(c.fragment), std::string::npos)
            << r.error().localizedDescription();
    }
}

TEST_F(BundleTest, InfoDictionaryAndIdentifier) {
    writeInfo({{"CFBundleIdentifier", "com.example.player"}, {"CFBundleShortVersionString", "2.1"}});
    Bundle b(root);
    EXPECT_EQ(b.bundleIdentifier(), "com.example.player");
    EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleShortVersionString"), fnd::Value("2.1"));
    EXPECT_TRUE(b.objectForInfoDictionaryKey("Missing").isNull());
}

// A directory that does not exist and a truncated XML plist must both give an empty dictionary
// rather than a failure.
TEST_F(BundleTest, ABrokenOrMissingInfoPlistGivesAnEmptyDictionary) {
    Bundle missing(root + "/nowhere");
    EXPECT_TRUE(missing.infoDictionary().empty());
    EXPECT_EQ(missing.bundleIdentifier(), "");

    write("Info.plist", bytes("<?xml version=\"1.0\"?><plist><dict><key>a</key>"));
    // The capture starts before the bundle is made, so a message logged while reading Info.plist
    // is seen whether that read happens at construction or on first use.
    fnd::LogCapture capture;
    Bundle broken(root);
    EXPECT_TRUE(broken.infoDictionary().empty());
    EXPECT_TRUE(capture.contains("Info.plist"));
}

TEST_F(BundleTest, ResourcesAreFoundAtTheTopThenInLocalizations) {
    write("demo.m4a", bytes("audio"));
    write("LarkspanHelp/index.html", bytes("<html>"));
    write("de.lproj/only-german.txt", bytes("de"));
    write("en.lproj/only-german.txt", bytes("en"));
    // "de_DE" has a region, so the bare "de" is tried as well, and de.lproj wins over en.lproj for
    // the file present in both.
    Bundle::setPreferredLanguages({"de_DE"});
    Bundle b(root);
    EXPECT_EQ(b.pathForResource("demo", "m4a"), root + "/demo.m4a");
    // With an empty extension, the name alone is the file name.
    EXPECT_EQ(b.pathForResource("demo.m4a"), root + "/demo.m4a");
    EXPECT_EQ(b.pathForResource("index", "html", "LarkspanHelp"), root + "/LarkspanHelp/index.html");
    EXPECT_EQ(b.pathForResource("only-german", "txt"), root + "/de.lproj/only-german.txt");
    auto url = b.urlForResource("demo", "m4a");
    ASSERT_TRUE(url.has_value());
    EXPECT_TRUE(url->isFileURL());
    EXPECT_EQ(url->path(), root + "/demo.m4a");
}

TEST_F(BundleTest, AMissingResourceIsNulloptWithAClearError) {
    Bundle b(root);
    EXPECT_EQ(b.pathForResource("nothing", "png"), std::nullopt);
    auto err = Bundle::lastError();
    EXPECT_EQ(err.domain(), fnd::kCocoaErrorDomain);
    EXPECT_EQ(err.code(), 4);
    EXPECT_NE(err.localizedDescription().find("nothing.png"), std::string::npos);
    EXPECT_EQ(b.urlForResource("nothing", "png", "Images"), std::nullopt);
    auto r = b.resource("nothing", "png", "Images");
    ASSERT_FALSE(r.ok());
    // The reported path joins root, the subdirectory and "name.ext" even though Images does not
    // exist.
    EXPECT_EQ(r.error().userInfo()[fnd::kErrorFilePathKey].stringValue(), root + "/Images/nothing.png");
    EXPECT_FALSE(b.resource("", "").ok());
}

TEST_F(BundleTest, LocalizedStringsFollowTheLanguageOrderAndFallBack) {
    writeInfo({{"CFBundleDevelopmentRegion", "en"}});
    write("en.lproj/Localizable.strings", bytes("\"HELLO\" = \"Hello\";\n\"ONLY_EN\" = \"English only\";"));
    write("de.lproj/Localizable.strings", utf16(u"\"HELLO\" = \"Hallo\";", true));
    write("pt-BR.lproj/Localizable.strings", bytes("\"HELLO\" = \"Ol\xC3\xA1\";"));
    write("en.lproj/Other.strings", bytes("\"HELLO\" = \"Hi from other\";"));

    // Only "de" is preferred: HELLO comes from the UTF-16 German table, while ONLY_EN falls
    // through to the development region "en".
    Bundle::setPreferredLanguages({"de"});
    {
        Bundle b(root);
        EXPECT_EQ(b.localizedString("HELLO"), "Hallo");
        EXPECT_EQ(b.localizedString("ONLY_EN"), "English only");  // development region next
        EXPECT_EQ(b.localizedString("HELLO", "", "Other"), "Hi from other");
        EXPECT_EQ(b.localizedString("MISSING"), "MISSING");
        EXPECT_EQ(b.localizedString("MISSING", "Fallback"), "Fallback");
        EXPECT_EQ(b.localizedString("HELLO", "", "NoSuchTable"), "HELLO");
        EXPECT_FALSE(b.hasLocalizedString("MISSING"));
        // Sorted, and "Base" is absent because the tree has no Base.lproj.
        EXPECT_EQ(b.localizations(), (std::vector<std::string>{"de", "en", "pt-BR"}));
    }
    // An underscore region ("pt_BR") must find the hyphenated pt-BR.lproj directory.
    Bundle::setPreferredLanguages({"pt_BR"});
    EXPECT_EQ(Bundle(root).localizedString("HELLO"), "Ol\u00e1");
    // With the override cleared, LANGUAGE is set empty and LC_ALL is "de_AT.UTF-8", which must
    // resolve to de.lproj.
    Bundle::setPreferredLanguages({});
    ::setenv("LANGUAGE", "", 1);
    ::setenv("LC_ALL", "de_AT.UTF-8", 1);
    EXPECT_EQ(Bundle(root).localizedString("HELLO"), "Hallo");
    ::unsetenv("LC_ALL");
}

// The missing ';' after "a" breaks the whole table, so even the well-formed "B" line gives its
// default, and the table is logged once across both lookups.
TEST_F(BundleTest, ABrokenTableIsLoggedOnceAndAnswersTheKey) {
    write("en.lproj/Localizable.strings", bytes("\"A\" = \"a\"\n\"B\" = \"b\";"));
    Bundle::setPreferredLanguages({"en"});
    Bundle b(root);
    // The capture starts after the bundle exists, since the table is parsed on the first lookup.
    fnd::LogCapture capture;
    EXPECT_EQ(b.localizedString("A"), "A");
    EXPECT_EQ(b.localizedString("B", "dflt"), "dflt");
    EXPECT_EQ(capture.count("Localizable.strings"), 1u);
    EXPECT_TRUE(capture.contains("line 2"));
}

// main() must follow LARKSPAN_RESOURCES as it changes between calls, fall back to the source
// tree's resources directory when it is unset, and then obey setMainResourcePath.
TEST_F(BundleTest, MainBundleFollowsTheEnvironmentAndTheOverride) {
    writeInfo({{"CFBundleIdentifier", "com.example.main"}});
    ::setenv("LARKSPAN_RESOURCES", root.c_str(), 1);
    EXPECT_EQ(Bundle::main().resourcePath(), root);
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.example.main");
    ::unsetenv("LARKSPAN_RESOURCES");
    EXPECT_EQ(Bundle::main().resourcePath(), std::string(LK_SOURCE_DIR) + "/resources");
    Bundle::setMainResourcePath(root + "/x");
    EXPECT_EQ(Bundle::main().resourcePath(), root + "/x");
}

}  // namespace
