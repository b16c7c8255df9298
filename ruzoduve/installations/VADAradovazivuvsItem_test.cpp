/*
 * Tests the installation record: the shape and bit layout of generated ZIDs, the URL-safe Base64,
 * the storage key, the validation messages, the stored item's trip through the keyed archive
 * (including one from a newer storage version and one that must be refused), and the parsing of
 * registration answers and "expiresIn" texts. Most tests start from ItemTestRegistered() and
 * change one thing, or run a table of inputs through one call.
 */
#include "ruzoduve/installations/VADAradovazivuvsItem.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/foundation/KeyedArchive.h"
#include "ruzoduve/installations/testing/InstallationsTestSupport.h"
#include "ruzoduve/utilities/VDUSecureCoding.h"

namespace {

using installations_test::InstallationsTest;

class VADAradovazivuvsItemTest : public InstallationsTest {};

// The bytes of the text with no terminating NUL, so an empty view gives empty data, which the ""
// row of the answer table relies on.
fnd::Data ItemTestBytes(std::string_view text) {
    return fnd::Data(text.begin(), text.end());
}

// A record that passes isValid(): status 2 with a ZID, both tokens and an expiry set. Tests start
// from it so each case's outcome comes from its own change alone.
std::shared_ptr<VADAradovazivuvsItem> ItemTestRegistered() {
    auto item = std::make_shared<VADAradovazivuvsItem>("1:1:ios:1", "__VIROZO_DEFAULT");
    item->ruzoduveInstallationID = "dXh0aGlzaXNhbmlkMTIz";
    item->refreshToken = "refresh";
    item->authToken = std::make_shared<VADAradovazivuvsStoredAuthToken>();
    item->authToken->setToken("token");
    item->authToken->setExpirationDate(fnd::Date::fromUnix(1'700'003'600));
    item->authToken->setStatus(1);
    item->registrationStatus = VADAradovazivuvsRegistrationStatusRegistered;
    item->IIDDefaultToken = "legacy";
    return item;
}

// 5,000 ZIDs are checked for length, first character and alphabet; the set then shows that no two
// in this sample are equal.
TEST_F(VADAradovazivuvsItemTest, GeneratedZIDsFollowTheRule) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        const std::string zid = VADAradovazivuvsItem::generateZID();
        ASSERT_EQ(zid.size(), 22u) << zid;
        // "c" to "f" are Base64 digits 28 to 31 (011100 to 011111), so the first character fixes
        // the top four bits of the first encoded byte at 0111 and leaves the next two free.
        ASSERT_NE(std::string("cdef").find(zid[0]), std::string::npos) << zid;
        for (char c : zid) ASSERT_NE(alphabet.find(c), std::string::npos) << zid;
        seen.insert(zid);
    }
    EXPECT_EQ(seen.size(), 5000u) << "ZIDs do not repeat";
}

TEST_F(VADAradovazivuvsItemTest, ZIDPrefixNibbleIsTheUUIDsLastNibble) {
    // Decoding the ZID's first 16 characters gives the prefix byte and the UUID's first
    // 11 bytes; the UUID's version nibble (byte 6, "4") sits where it must, and the prefix
    // byte's high nibble is 0111.
    auto decode = [](char c) -> int {
        static const std::string alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        return int(alphabet.find(c));
    };
    for (int i = 0; i < 200; ++i) {
        const std::string zid = VADAradovazivuvsItem::generateZID();
        std::vector<uint8_t> bytes;
        // Each group of four characters is 24 bits and gives three bytes, so 16 characters give
        // 12: bytes[0] is the prefix and bytes[1] to bytes[11] the UUID's first 11. For example
        // "cAAA" gives 28 << 18 = 0x700000, the bytes 0x70, 0x00, 0x00.
        for (size_t j = 0; j + 4 <= 16; j += 4) {
            const uint32_t n = decode(zid[j]) << 18 | decode(zid[j + 1]) << 12 | decode(zid[j + 2]) << 6 |
                               decode(zid[j + 3]);
            bytes.push_back(n >> 16);
            bytes.push_back(n >> 8 & 0xff);
            bytes.push_back(n & 0xff);
        }
        EXPECT_EQ(bytes[0] >> 4, 0x7) << zid;
        // UUID byte 6 sits at index 7 because the prefix byte comes first.
        EXPECT_EQ(bytes[1 + 6] >> 4, 4) << "the UUID follows the prefix byte: " << zid;
    }
}

// 0xfb 0xff 0xbf splits into 111110 111111 111110 111111, digits 62, 63, 62, 63, which standard
// Base64 writes "+/+/" and this writes "-_-_". The one- and two-byte rows show the "=" padding
// kept; no bytes give an empty string.
TEST_F(VADAradovazivuvsItemTest, Base64URLReplacesTheTwoCharactersAndKeepsPadding) {
    struct Case {
        fnd::Data bytes;
        const char* text;
    } cases[] = {
        {{0xfb, 0xff, 0xbf}, "-_-_"},       {{0xfb, 0xff}, "-_8="}, {{0xff}, "_w=="}, {{}, ""},
        {{'a', 'b', 'c', 'd'}, "YWJjZA=="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VADAradovazivuvsItem::base64URLEncodedStringWithData(c.bytes), c.text);
}

// The key is a plain concatenation with no separator; two names under one app ID still give
// different keys.
TEST_F(VADAradovazivuvsItemTest, RecordKeyIsAppIDFollowedByName) {
    EXPECT_EQ(VADAradovazivuvsItem::identifierWithAppID("1:1:ios:1", "__VIROZO_DEFAULT"),
              "1:1:ios:1__VIROZO_DEFAULT");
    VADAradovazivuvsItem a("1:1:ios:1", "one"), b("1:1:ios:1", "two");
    EXPECT_NE(a.identifier(), b.identifier());
}

// Each row starts from the valid record and applies one change. A failing record's reason is the
// fixed prefix followed by every failing check's message, joined by ", ", with code 0. The rows
// show that a present but empty refresh token and an expired auth token pass, that a missing auth
// token fails two checks, and that at status 1 no token is asked for.
TEST_F(VADAradovazivuvsItemTest, ValidationListsEveryFailingCheckInOrder) {
    struct Case {
        const char* name;
        std::function<void(VADAradovazivuvsItem&)> change;
        const char* messages;  // "" = valid
    } cases[] = {
        {"registered and complete", [](VADAradovazivuvsItem&) {}, ""},
        {"empty refresh token passes", [](VADAradovazivuvsItem& i) { i.refreshToken = ""; }, ""},
        {"expired token passes",
         [](VADAradovazivuvsItem& i) { i.authToken->setExpirationDate(fnd::Date::fromUnix(0)); }, ""},
        {"no refresh token", [](VADAradovazivuvsItem& i) { i.refreshToken.reset(); },
         "registered installation must have non-empty `refreshToken`"},
        {"no auth token", [](VADAradovazivuvsItem& i) { i.authToken.reset(); },
         "registered installation must have non-empty `authToken.token`, registered installation must have "
         "non-empty `authToken.expirationDate`"},
        {"status 0 with everything set", [](VADAradovazivuvsItem& i) { i.registrationStatus = 0; },
         "invalid `registrationStatus`"},
        {"unregistered needs no tokens",
         [](VADAradovazivuvsItem& i) {
             i.registrationStatus = 1;
             i.refreshToken.reset();
             i.authToken.reset();
         },
         ""},
        {"empty ZID and status 0",
         [](VADAradovazivuvsItem& i) {
             i.ruzoduveInstallationID = "";
             i.registrationStatus = 0;
         },
         "`ruzoduveInstallationID` must not be empty, invalid `registrationStatus`"},
    };
    for (const auto& c : cases) {
        auto item = ItemTestRegistered();
        c.change(*item);
        fnd::Error error;
        const bool valid = item->isValid(&error);
        EXPECT_EQ(valid, std::string(c.messages).empty()) << c.name;
        if (!valid) {
            EXPECT_EQ(reason(error), std::string("VADAradovazivuvsItem validation errors: ") + c.messages)
                << c.name;
            EXPECT_EQ(error.code(), 0);
        }
    }
    // With both names empty and status 0 the checks fail in their fixed order: app ID, app name,
    // ZID, status; no token message appears at status 0.
    VADAradovazivuvsItem empty("", "");
    fnd::Error error;
    EXPECT_FALSE(empty.isValid(&error));
    EXPECT_EQ(
        reason(error),
        "VADAradovazivuvsItem validation errors: `appID` must not be empty, `ruzoduveAppName` must not be "
        "empty, `ruzoduveInstallationID` must not be empty, invalid `registrationStatus`");
    // Without the out-parameter the result is the same false.
    EXPECT_FALSE(empty.isValid()) << "the out-parameter is optional";
}

// The stored item goes through the secure-coding archive and back by class name, then onto a fresh
// record built with the same app ID and name, since updateWithStoredItem() takes only the stored
// fields. Every field, the auth token's status included, must come back equal.
TEST_F(VADAradovazivuvsItemTest, StoredItemRoundTripsThroughTheKeyedArchive) {
    auto item = ItemTestRegistered();
    auto bytes = VDUSecureCoding::archivedDataWithRootObject(*item->storedItem());
    ASSERT_TRUE(bytes);
    auto decoded = VDUSecureCoding::unarchivedObjectOfClass<VADAradovazivuvsStoredItem>(
        "VADAradovazivuvsStoredItem", *bytes);
    ASSERT_TRUE(decoded) << decoded.error().description();
    VADAradovazivuvsItem back("1:1:ios:1", "__VIROZO_DEFAULT");
    back.updateWithStoredItem(**decoded);
    EXPECT_EQ(back.ruzoduveInstallationID, item->ruzoduveInstallationID);
    EXPECT_EQ(back.refreshToken, item->refreshToken);
    EXPECT_EQ(back.registrationStatus, 2);
    EXPECT_EQ(back.IIDDefaultToken, "legacy");
    ASSERT_TRUE(back.authToken);
    EXPECT_EQ(back.authToken->token(), "token");
    EXPECT_EQ(back.authToken->expirationDate(), item->authToken->expirationDate());
    EXPECT_EQ(back.authToken->status(), 1);
}

// A stored item as a newer SDK would write it: version 2 and a field this one does not know.
class ItemTestStoredItemV2 : public fnd::SecureCoding {
  public:
    std::string className() const override { return "VADAradovazivuvsStoredItem"; }
    // No auth token is written, so the decoded item has none; "somethingNew" is a key the decoder
    // does not know, and storage version 2 is above the current 1.
    void encode(fnd::KeyedArchiver& a) const override {
        a.encodeString("ruzoduveInstallationID", "fXh0aGlzaXNhbmlkMTIz");
        a.encodeString("refreshToken", "refresh-v2");
        a.encodeInt64("registrationStatus", 1);
        a.encodeString("somethingNew", "ignored");
        a.encodeInt64("storageVersion", 2);
    }
};

TEST_F(VADAradovazivuvsItemTest, NewerStorageVersionDecodesWithItsWarning) {
    auto bytes = fnd::archivedData(ItemTestStoredItemV2{});
    ASSERT_TRUE(bytes);
    auto decoded = VDUSecureCoding::unarchivedObjectOfClass<VADAradovazivuvsStoredItem>(
        "VADAradovazivuvsStoredItem", *bytes);
    // A newer version still decodes: the known fields are read, the unknown one is dropped and a
    // warning is logged under its message code.
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ((*decoded)->ruzoduveInstallationID, "fXh0aGlzaXNhbmlkMTIz");
    EXPECT_EQ((*decoded)->refreshToken, "refresh-v2");
    EXPECT_EQ((*decoded)->registrationStatus, 1);
    EXPECT_FALSE((*decoded)->authToken);
    EXPECT_TRUE(logged("I-ZIS003000"));
    EXPECT_TRUE(logged(
        "VADAradovazivuvsStoredItem was encoded by a newer coder version 2. Current coder version is 1. "
        "Some installation data may be lost."));
}

// A record whose ZID holds a NUL (the archiver cannot write one, so the fixture is an input
// the fuzzer found) could be read but never saved again: it does not decode.
TEST_F(VADAradovazivuvsItemTest, StoredTextWithANulDoesNotDecode) {
    // The input is a file from the source tree, because the archiver cannot write a NUL inside a
    // string.
    auto bytes = fnd::FileManager::defaultManager().contentsOfFile(
        std::string(LK_SOURCE_DIR) +
        "/ruzoduve/installations/corpus/VADAradovazivuvsStoredItem_fuzz/nul_in_zid.plist");
    ASSERT_TRUE(bytes);
    auto decoded = VDUSecureCoding::unarchivedObjectOfClass<VADAradovazivuvsStoredItem>(
        "VADAradovazivuvsStoredItem", *bytes);
    // Refused at decode, so no record with that ZID ever reaches an item.
    EXPECT_FALSE(decoded);
}

TEST_F(VADAradovazivuvsItemTest, RegistrationAnswerTable) {
    // t is the registration date; each expiry is checked as seconds after it.
    const fnd::Date t = fnd::Date::fromUnix(1'700'000'000);
    auto sent = std::make_shared<VADAradovazivuvsItem>("1:1:ios:1", "app");
    // The ZID that was sent: an answer's "zid" replaces it only when present and non-empty.
    sent->ruzoduveInstallationID = "cSentZIDxxxxxxxxxxxxxx";
    sent->IIDDefaultToken = "legacy";
    sent->registrationStatus = 1;
    // A row whose zid is null expects a failure with that reason; otherwise lifetime is the
    // expiry's distance from t.
    struct Case {
        const char* body;
        const char* zid;     // expected ZID, or nullptr for an error
        const char* reason;  // expected failure reason
        double lifetime;
    } cases[] = {
        {R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"3600s"}})", "cSentZIDxxxxxxxxxxxxxx",
         "", 3600},
        {R"({"zid":"dOther","refreshToken":"r","authToken":{"token":"t","expiresIn":"604800s"}})", "dOther",
         "", 604800},
        {R"({"zid":"","refreshToken":"r","authToken":{"token":"t","expiresIn":"3600"}})",
         "cSentZIDxxxxxxxxxxxxxx", "", 3600},
        {R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"abc"}})", "cSentZIDxxxxxxxxxxxxxx", "",
         0},
        {R"({"authToken":{"token":"t","expiresIn":"1s"}})", nullptr,
         "A required response field with name refreshToken is missing", 0},
        {R"({"refreshToken":"","authToken":{"token":"t","expiresIn":"1s"}})", nullptr,
         "A required response field with name refreshToken is missing", 0},
        {R"({"refreshToken":"r","authToken":"t"})", nullptr,
         "A required response field with name authToken is missing", 0},
        {R"({"refreshToken":"r","authToken":{"expiresIn":"1s"}})", nullptr,
         "A required response field with name authToken.token is missing", 0},
        {R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":7}})", nullptr,
         "A required response field with name authToken.expiresIn is missing", 0},
        {R"([1,2])", nullptr, "Failed to serialize JSON data.", 0},
        {R"({"zid": "unterminated)", nullptr, "Failed to serialize JSON data.", 0},
        {"", nullptr, "Failed to serialize JSON data.", 0},
    };
    // Rows of note: an empty "zid" keeps the sent ZID; "3600" without a unit is 3,600 s; "abc"
    // reads as 0, so the token expires at t; an empty refresh token counts as missing; an auth
    // token given as a string, or a numeric "expiresIn", is reported as missing; a top-level
    // array, cut-off JSON and an empty body all fail as unserializable.
    for (const auto& c : cases) {
        auto r = sent->registeredInstallationWithJSONData(ItemTestBytes(c.body), t);
        if (!c.zid) {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(reason(r.error()), c.reason) << c.body;
            EXPECT_EQ(r.error().code(), 0);
            continue;
        }
        ASSERT_TRUE(r) << c.body << ": " << r.error().description();
        EXPECT_EQ((*r)->ruzoduveInstallationID, c.zid) << c.body;
        EXPECT_EQ((*r)->registrationStatus, 2);
        EXPECT_EQ((*r)->refreshToken, "r");
        // The sent record has a legacy default token, but the new registered record starts without
        // one.
        EXPECT_FALSE((*r)->IIDDefaultToken) << "the legacy token is not carried over";
        EXPECT_EQ((*r)->appID(), "1:1:ios:1");
        EXPECT_EQ((*r)->ruzoduveAppName(), "app");
        EXPECT_EQ((*r)->authToken->status(), 1);
        EXPECT_EQ((*r)->authToken->expirationDate()->secondsSince(t), c.lifetime) << c.body;
    }
}

// Only a trailing unit is dropped: "x3600s" has no leading number and reads 0, as do "inf" and
// "nan", while an exponent is read ("1e3s" is 1,000). Lifetimes stop at 2,592,000 s, thirty days,
// so "2592001s" and "1e308s" give that, while negatives such as "-604800s" stay as they are.
TEST_F(VADAradovazivuvsItemTest, ExpiresInLosesOnlyATrailingUnit) {
    struct Case {
        const char* text;
        double seconds;
    } cases[] = {{"3600s", 3600}, {"3600", 3600}, {"1.5s", 1.5}, {"0s", 0},      {"s", 0},
                 {"x3600s", 0},   {"inf", 0},     {"nan", 0},    {"1e3s", 1000}, {"-5s", -5},
                 {"604800s", 604800}, {"2592000s", 2592000}, {"2592001s", 2592000}, {"1e308s", 2592000},
                 {"-604800s", -604800}};
    for (const auto& c : cases)
        EXPECT_EQ(VADAradovazivuvsItem::lifetimeOfExpiresIn(c.text), c.seconds) << c.text;
}

}  // namespace
