/*
 * Tests the legacy identifier and token readers. A seeded fixture must give a stable 11-character
 * identifier and its default token. Every partial mix of flag file, flag key and key pair must
 * reject. Token-reading failures must map to their documented errors. Deletion must remove the
 * flag and both keys while other plist entries stay.
 */
#include "ruzoduve/installations/VADAradovazivuvsIIDStore.h"

#include <gtest/gtest.h>

#include "platform/foundation/KeyedArchiver.h"
#include "ruzoduve/installations/VADAradovazivuvsIIDTokenStore.h"
#include "ruzoduve/installations/testing/InstallationsTestSupport.h"
#include "ruzoduve/installations/testing/LegacyIIDFixture.h"

namespace {

using installations_test::InstallationsTest;
using installations_test::kLegacyFixtureIID;
using installations_test::LegacyIIDFixture;

class VADAradovazivuvsIIDStoreTest : public InstallationsTest {
  protected:
    VADAradovazivuvsIIDStore store;
    // The fixture's default token is read through this sender, whose keychain service is
    // "448812730519:*".
    VADAradovazivuvsIIDTokenStore tokens{"448812730519"};
};

TEST_F(VADAradovazivuvsIIDStoreTest, IdentifierFromTheFixtureKeyIsStable) {
    LegacyIIDFixture::seed();
    // Three reads must give the same identifier; each read recomputes it from the stored key.
    for (int i = 0; i < 3; ++i) {
        auto iid = await(store.existingIID());
        ASSERT_TRUE(iid.isValue()) << iid.description();
        EXPECT_EQ(iid.value().string(), kLegacyFixtureIID);
    }
    EXPECT_EQ(std::string(kLegacyFixtureIID).size(), 11u);
    auto token = await(tokens.existingIIDDefaultToken());
    ASSERT_TRUE(token.isValue()) << token.description();
    EXPECT_EQ(token.value().string(), "legacy-default-token");
}

TEST_F(VADAradovazivuvsIIDStoreTest, WhatIsMissingGivesNoLegacyIdentifier) {
    struct Case {
        const char* name;
        bool flagFile, flagKey, keyPair;
    } cases[] = {
        {"nothing", false, false, false},
        {"flag without key pair", true, true, false},
        {"key pair without flag file", false, false, true},
        {"flag file without the flag key", true, false, true},
    };
    // Each case first removes the plist file and both keys, so nothing from an earlier case leaks
    // into the next. Only then are the listed pieces added.
    for (const auto& c : cases) {
        (void)fnd::FileManager::defaultManager().removeItem(VADAradovazivuvsIIDStore::plistPath());
        (void)VADAradovazivuvsIIDStore::deleteIID();
        if (c.flagFile) LegacyIIDFixture::writeFlag(c.flagKey);
        if (c.keyPair) LegacyIIDFixture::addKeyPair();
        auto r = await(store.existingIID());
        EXPECT_TRUE(r.isError()) << c.name;
        EXPECT_EQ(r.error().domain(), VDPPromise::kErrorDomain) << c.name;
    }
}

// Each sender has its own keychain service "<sender>:*", so the items added for "333", "111" and
// "222" never match one another's queries.
TEST_F(VADAradovazivuvsIIDStoreTest, TokenProblemsAreCorruptedTokenErrors) {
    const std::string corrupted =
        "IID token data stored in Keychain is corrupted or in an incompatible format.";
    // Nothing has been added yet, so the keychain finds no item, and that is reported as the
    // corrupted-token message.
    auto error = await(tokens.existingIIDDefaultToken());
    ASSERT_TRUE(error.isError());
    EXPECT_EQ(reason(error.error()), corrupted) << "no item";

    // Data no unarchiver reads: the unarchiver's own error.
    LegacyIIDFixture::addTokenData(LegacyIIDFixture::bytes("not an archive"));
    error = await(tokens.existingIIDDefaultToken());
    ASSERT_TRUE(error.isError());
    EXPECT_EQ(error.error().domain(), fnd::kCocoaErrorDomain) << "no archive";
    // The code is passed through unchanged from the unarchiver's archiveStatus, not chosen by the
    // token store.
    EXPECT_EQ(error.error().code(), 4864) << "no archive";
    EXPECT_NE(reason(error.error()), corrupted) << "no archive";

    // An archive whose root is no token info: corrupted.
    VADAradovazivuvsIIDTokenStore fourthSender("333");
    // An archived dictionary is a readable archive whose root is no token info. unarchive fails,
    // and IIDCheckinWithData maps that failure to the corrupted message.
    auto other = fnd::KeyedArchiver::archivedData(fnd::Value(fnd::Dictionary{{"token", fnd::Value("t")}}));
    ASSERT_TRUE(other);
    LegacyIIDFixture::addTokenData(*other, "333");
    error = await(fourthSender.existingIIDDefaultToken());
    ASSERT_TRUE(error.isError());
    EXPECT_EQ(reason(error.error()), corrupted) << "an archive of something else";

    VADAradovazivuvsIIDTokenStore otherSender("111");
    // An empty token string is stored as an item, yet it is still rejected as corrupted.
    LegacyIIDFixture::addToken("", "111");
    error = await(otherSender.existingIIDDefaultToken());
    EXPECT_EQ(reason(error.error()), corrupted) << "empty token";

    VADAradovazivuvsIIDTokenStore thirdSender("222");
    LegacyIIDFixture::addToken("the-token", "222");
    EXPECT_EQ(await(thirdSender.existingIIDDefaultToken()).value().string(), "the-token")
        << "the service names the sender";
}

TEST_F(VADAradovazivuvsIIDStoreTest, DeleteRemovesFlagAndBothKeysAndSucceedsWithNothingThere) {
    // With no file and no keys, every removal step counts as done, so deletion succeeds.
    EXPECT_FALSE(await(store.deleteExistingIID()).isError()) << "nothing present";

    LegacyIIDFixture::seed();
    ASSERT_TRUE(LegacyIIDFixture::hasKey(kVADAradovazivuvsIIDPublicKeyTagPrefix));
    ASSERT_TRUE(LegacyIIDFixture::hasKey(kVADAradovazivuvsIIDPrivateKeyTagPrefix));
    EXPECT_TRUE(await(store.deleteExistingIID()).value().isNull());
    EXPECT_FALSE(VADAradovazivuvsIIDStore::hasPlistIIDFlag());
    EXPECT_FALSE(LegacyIIDFixture::hasKey(kVADAradovazivuvsIIDPublicKeyTagPrefix));
    EXPECT_FALSE(LegacyIIDFixture::hasKey(kVADAradovazivuvsIIDPrivateKeyTagPrefix));
    // The rest of the property list stays.
    auto bytes = fnd::FileManager::defaultManager().contentsOfFile(VADAradovazivuvsIIDStore::plistPath());
    ASSERT_TRUE(bytes);
    // The fixture's "|P|" entry survives because deletion rewrites the dictionary without only the
    // flag key.
    EXPECT_EQ((*fnd::plist::parse(*bytes)).dictionary()["|P|"], fnd::Value("public"));
    // With the flag gone, the keys are not even looked up, and the read rejects.
    EXPECT_TRUE(await(store.existingIID()).isError());
}

}  // namespace
