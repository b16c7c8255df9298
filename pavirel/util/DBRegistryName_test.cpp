#include "pavirel/util/DBRegistryName.h"

#include <gtest/gtest.h>

#include "platform/foundation/Utf8.h"

namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";

size_t utf16Units(const std::string& s) {
    size_t pos = 0, n = 0;
    while (pos < s.size()) n += *fnd::utf8::decode(s, pos) > 0xFFFF ? 2 : 1;
    return n;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(DBRegistryName, NamingTable) {
    const std::string e = kEllipsis;
    struct Case {
        std::string app, device;
        int index;
        std::string name;
    };
    const std::string longApp = "Larkspan Practice Player for Musicians";       // 38
    const std::string longDevice = "Studio iPad Pro of the Evening Rehearsal";  // 40
    const Case cases[] = {
        {"Player", "Studio iPad", 1, "Player (Studio iPad)"},
        {"Player", "Studio iPad", 2, "Player (Studio iPad 2)"},
        {"Player", "Studio iPad", 12, "Player (Studio iPad 12)"},
        {"Player", "iPad (2)", 1, "Player (iPad %282%29)"},
        {"Player", "", 1, "Player ()"},
        // device part shrinks first: 38 + " (" + "…" + ")" leaves 19 bytes of it
        {longApp, longDevice, 1, longApp + " (" + longDevice.substr(0, 19) + e + ")"},
        {longApp, longDevice, 3, longApp + " (" + longDevice.substr(0, 17) + e + " 3)"},
        // then the app name, once the device part is down to 10 units
        {repeat("A", 70), longDevice, 1, repeat("A", 44) + e + " (" + longDevice.substr(0, 10) + e + ")"},
        // a short device part is never cut
        {repeat("A", 70), "iPad", 1, repeat("A", 53) + e + " (iPad)"},
        // parentheses are escaped after the cut (the cut counts the raw text)
        // (the device part keeps its 10 units, so the app part gives way)
        {longApp, "((((((((((((((((((((((((((((((", 1,
         longApp.substr(0, 24) + e + " (" + repeat("%28", 10) + e + ")"},
    };
    for (const Case& c : cases) {
        std::string name = DBRegistryNameForPeer(c.app, c.device, c.index);
        EXPECT_EQ(name, c.name) << c.app << " / " << c.device;
        EXPECT_LT(name.size(), kDBRegistryNameLimit);
    }
}

TEST(DBRegistryName, EmojiAreNeverCutInHalf) {
    // U+1F3B8 (guitar) is a surrogate pair in UTF-16 and 4 bytes in UTF-8.
    const std::string guitar = "\xF0\x9F\x8E\xB8";
    struct Case {
        std::string app, device;
    };
    const Case cases[] = {
        {"Player", repeat(guitar, 30)},
        {repeat(guitar, 30), repeat(guitar, 30)},
        {repeat(guitar, 30), "Studio iPad"},
        {"x" + repeat(guitar, 30), "y" + repeat(guitar, 30)},
        {repeat("\xC3\xA9", 40), "a" + repeat(guitar, 20)},
    };
    for (const Case& c : cases) {
        std::string name = DBRegistryNameForPeer(c.app, c.device, 1);
        EXPECT_TRUE(fnd::utf8::isValid(name)) << name;
        EXPECT_LT(name.size(), kDBRegistryNameLimit) << name;
        auto parts = DBParseRegistryName(name);
        ASSERT_TRUE(parts) << name;
        // the device part is at least 10 UTF-16 units (less one for a pair that did not fit)
        EXPECT_GE(utf16Units(parts->deviceName), 9u) << name;
    }
    // Ten units of guitars is five guitars: the device part keeps exactly five.
    auto parts = DBParseRegistryName(DBRegistryNameForPeer(repeat("A", 80), repeat(guitar, 30), 1));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->deviceName, repeat(guitar, 5) + kEllipsis);
    // With "x" in front, ten units hold "x" and four guitars: the fifth pair would be split.
    parts = DBParseRegistryName(DBRegistryNameForPeer(repeat("A", 80), "x" + repeat(guitar, 30), 1));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->deviceName, "x" + repeat(guitar, 4) + kEllipsis);
}

TEST(DBRegistryName, IllFormedInputBecomesReplacementCharacters) {
    std::string name = DBRegistryNameForPeer(
        "Pl\xFF"
        "ayer",
        "iPad\xC3", 1);
    EXPECT_EQ(name,
              "Pl\xEF\xBF\xBD"
              "ayer (iPad\xEF\xBF\xBD)");
}

TEST(DBRegistryName, VeryLongNamesStayFast) {
    std::string name = DBRegistryNameForPeer(repeat("A", 100000), repeat("B", 100000), 1);
    EXPECT_EQ(name, repeat("A", 44) + kEllipsis + " (" + repeat("B", 10) + kEllipsis + ")");
}

TEST(DBRegistryName, ParseTable) {
    struct Case {
        std::string service;
        bool ok;
        std::string peer, device;
    };
    const Case cases[] = {
        {"Player (Studio iPad)", true, "Player", "Studio iPad"},
        {"Player (Studio iPad 2)", true, "Player", "Studio iPad 2"},
        {"Player (iPad %282%29)", true, "Player", "iPad (2)"},
        {"My (Old) Player (iPad)", true, "My (Old) Player", "iPad"},
        {"Player", false, "", ""},
        {"Player (", false, "", ""},
        {"Player (x", true, "Player", ""},  // the last character is taken to be ")"
        {" (iPad)", true, "", "iPad"},
        {"Player (iPad\xF0\x9F\x8E\xB8", true, "Player", "iPad"},  // drops a whole code point
        {std::string("Pl (") + kEllipsis + ")", true, "Pl", kEllipsis},
    };
    for (const Case& c : cases) {
        auto parts = DBParseRegistryName(c.service);
        ASSERT_EQ(parts.has_value(), c.ok) << c.service;
        if (!parts) continue;
        EXPECT_EQ(parts->peerName, c.peer) << c.service;
        EXPECT_EQ(parts->deviceName, c.device) << c.service;
    }
}

TEST(DBRegistryName, NamingAndParsingRoundTrip) {
    struct Case {
        std::string app, device;
        int index;
        std::string device2;
    };
    const Case cases[] = {
        {"Player", "Studio iPad", 1, "Studio iPad"},
        {"Player", "Studio iPad", 2, "Studio iPad 2"},
        {"Player (Lite)", "Bob's (new) iPad", 1, "Bob's (new) iPad"},
        {"Pavirel", "iPad", 3, "iPad 3"},
    };
    for (const Case& c : cases) {
        auto parts = DBParseRegistryName(DBRegistryNameForPeer(c.app, c.device, c.index));
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->peerName, c.app);
        EXPECT_EQ(parts->deviceName, c.device2);
    }
}

}  // namespace
