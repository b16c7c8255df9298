#include "ruzoduve/installations/VADAradovazivuvsStore.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "ruzoduve/installations/testing/InstallationsTestSupport.h"
#include "ruzoduve/utilities/VDUKeychainUtils.h"

namespace {

using installations_test::InstallationsTest;

class VADAradovazivuvsStoreTest : public InstallationsTest {
  protected:
    std::shared_ptr<VADAradovazivuvsStore> makeStore(std::optional<std::string> accessGroup = std::nullopt) {
        return std::make_shared<VADAradovazivuvsStore>(
            std::make_shared<VDUKeychainStorage>("com.ruzoduve.VADAradovazivuvs.installations"), accessGroup);
    }
    // The suite's file as it is on disk now.
    fnd::Value markOnDisk(const std::string& suite, const std::string& key) {
        auto path = fnd::FileManager::defaultManager().preferencesDirectory() + "/" + suite + ".plist";
        auto bytes = fnd::FileManager::defaultManager().contentsOfFile(path);
        if (!bytes) return {};
        auto plist = fnd::plist::parse(*bytes);
        if (!plist || !plist->isDictionary()) return {};
        return plist->dictionary()[key];
    }
};

TEST_F(VADAradovazivuvsStoreTest, SavedRecordReadsBackAndItsMarkIsOnDisk) {
    auto store = makeStore();
    auto item = unregisteredItem("app");
    item->IIDDefaultToken = "legacy";
    EXPECT_TRUE(await(store->saveInstallation(item)).value().isNull());
    // No flush timer has run: the mark is on disk because the save waited for it.
    EXPECT_EQ(markOnDisk("com.ruzoduve.VADAradovazivuvs", item->identifier()), fnd::Value(true));

    auto back = awaitItem(makeStore()->installationForAppID(item->appID(), "app"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ruzoduveInstallationID, item->ruzoduveInstallationID);
    EXPECT_EQ(back->registrationStatus, 1);
    EXPECT_EQ(back->IIDDefaultToken, "legacy");
    EXPECT_EQ(back->appID(), item->appID());
    EXPECT_EQ(back->ruzoduveAppName(), "app");
}

TEST_F(VADAradovazivuvsStoreTest, AMarkThatCannotReachTheDiskFailsTheSaveAndTheRemoval) {
    struct Case {
        const char* what;
        bool save;
    };
    for (const Case& c : {Case{"save", true}, Case{"removal", false}}) {
        SCOPED_TRACE(c.what);
        auto store = makeStore();
        auto item = unregisteredItem(std::string("disk-") + c.what);
        if (!c.save) ASSERT_FALSE(await(store->saveInstallation(item)).isError());
        // The disk fills up just as the preferences file is written.
        fnd::FileManager::setAtomicWriteHook(
            [](fnd::AtomicWriteStage stage, const std::string&, const std::string& finalPath) {
                bool marks = finalPath.find(kVADAradovazivuvsStoreUserDefaultsID) != std::string::npos;
                return stage == fnd::AtomicWriteStage::TemporaryWritten && marks ? ENOSPC : 0;
            });
        auto result = c.save ? await(store->saveInstallation(item))
                             : await(store->removeInstallationForAppID(item->appID(), item->ruzoduveAppName()));
        fnd::FileManager::setAtomicWriteHook(nullptr);
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.error().code(), 0);
        EXPECT_EQ(reason(result.error()), "The installation's mark could not be written to disk: " + item->identifier());
        // This process and the next launch agree with the disk.
        const fnd::Value onDisk = c.save ? fnd::Value() : fnd::Value(true);
        EXPECT_EQ(markOnDisk(kVADAradovazivuvsStoreUserDefaultsID, item->identifier()), onDisk);
        EXPECT_EQ(store->userDefaults()->objectForKey(item->identifier()), onDisk);
        // Once there is room again, the same call goes through and the mark is on disk.
        result = c.save ? await(store->saveInstallation(item))
                        : await(store->removeInstallationForAppID(item->appID(), item->ruzoduveAppName()));
        EXPECT_FALSE(result.isError());
        EXPECT_EQ(markOnDisk(kVADAradovazivuvsStoreUserDefaultsID, item->identifier()),
                  c.save ? fnd::Value(true) : fnd::Value());
    }
}

TEST_F(VADAradovazivuvsStoreTest, KeychainItemWithoutItsMarkIsNotFound) {
    auto store = makeStore();
    auto item = unregisteredItem("app");
    await(store->saveInstallation(item));
    await(store->setInstallationExists(false, item->identifier()));
    auto error = awaitError(store->installationForAppID(item->appID(), "app"));
    EXPECT_EQ(reason(error), "Installation for appID " + item->appID() + " appName app not found");
    EXPECT_EQ(error.code(), 0);

    // A mark without a keychain item reads as not found too.
    await(store->secureStorage()->removeObjectForKey(item->identifier(), std::nullopt));
    await(store->setInstallationExists(true, item->identifier()));
    error = awaitError(store->installationForAppID(item->appID(), "app"));
    EXPECT_EQ(reason(error), "Installation for appID " + item->appID() + " appName app not found");
}

TEST_F(VADAradovazivuvsStoreTest, AccessGroupNamesTheSuite) {
    auto store = makeStore("group.org.larkspan");
    EXPECT_EQ(store->userDefaults()->appNameRef(), "group.org.larkspan");
    auto item = unregisteredItem("app");
    await(store->saveInstallation(item));
    EXPECT_EQ(markOnDisk("group.org.larkspan", item->identifier()), fnd::Value(true));
    EXPECT_TRUE(markOnDisk("com.ruzoduve.VADAradovazivuvs", item->identifier()).isNull());
    EXPECT_TRUE(awaitItem(store->installationForAppID(item->appID(), "app")));
    EXPECT_TRUE(awaitError(makeStore()->installationForAppID(item->appID(), "app")).code() == 0)
        << "without the group the mark is not seen";
}

TEST_F(VADAradovazivuvsStoreTest, RemovingANeverSavedRecordFulfilsAndLeavesNoMark) {
    auto store = makeStore();
    EXPECT_FALSE(await(store->removeInstallationForAppID("1:1:ios:1", "never")).isError());
    EXPECT_TRUE(markOnDisk("com.ruzoduve.VADAradovazivuvs", "1:1:ios:1never").isNull());

    auto item = unregisteredItem("app");
    await(store->saveInstallation(item));
    EXPECT_FALSE(await(store->removeInstallationForAppID(item->appID(), "app")).isError());
    EXPECT_TRUE(markOnDisk("com.ruzoduve.VADAradovazivuvs", item->identifier()).isNull());
    awaitError(store->installationForAppID(item->appID(), "app"));
}

TEST_F(VADAradovazivuvsStoreTest, KeychainFailureOnSaveRejectsAndWritesNoMark) {
    auto functions = VDUKeychainFunctions::platform();
    functions.add = [](const fnd::Dictionary&) { return security::Status(-34018); };
    VDUKeychainUtils::setFunctions(functions);
    auto store = makeStore();
    auto item = unregisteredItem("app");
    auto error = awaitError(store->saveInstallation(item));
    VDUKeychainUtils::setFunctions(VDUKeychainFunctions::platform());
    EXPECT_EQ(reason(error), "SecItemAdd (-34018)");
    EXPECT_TRUE(markOnDisk("com.ruzoduve.VADAradovazivuvs", item->identifier()).isNull());
}

}  // namespace
