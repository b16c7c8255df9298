/*
 * Tests for VZAKeychainWrapper's add, update, read and delete, and for its once-per-process
 * attribute migration. The fixture points the sandbox root at a fresh temporary directory and
 * resets the migration flag before and after each test. As a result, the first value read in each
 * test migrates again and no state carries over.
 */
#include "analytics/model/VZAKeychainWrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/FileManager.h"
#include "platform/security/Keychain.h"

namespace {

namespace kc = security::keychain;

class VZAKeychainWrapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vza-keychain-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
        // Without this reset, an earlier test's read would already have used up the migration.
        VZAKeychainWrapper::resetMigrationForTesting();
    }
    void TearDown() override {
        VZAKeychainWrapper::resetMigrationForTesting();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    std::string root_;
};

TEST_F(VZAKeychainWrapperTest, AddUpdateDeleteAndRefusals) {
    // Nothing is stored yet.
    EXPECT_FALSE(VZAKeychainWrapper::keychainValueWithIdentifier("instance", "1:app"));
    // An empty value and an empty identifier are each refused.
    EXPECT_FALSE(VZAKeychainWrapper::upsertKeychainValue("", "instance", "1:app"));
    EXPECT_FALSE(VZAKeychainWrapper::upsertKeychainValue("v", "", "1:app"));
    EXPECT_TRUE(VZAKeychainWrapper::upsertKeychainValue("first", "instance", "1:app"));
    EXPECT_EQ(*VZAKeychainWrapper::keychainValueWithIdentifier("instance", "1:app"), "first");
    // The value now exists, so this upsert takes the update path.
    EXPECT_TRUE(VZAKeychainWrapper::upsertKeychainValue("second", "instance", "1:app"));
    EXPECT_EQ(*VZAKeychainWrapper::keychainValueWithIdentifier("instance", "1:app"), "second");
    // Another app ID is another service, so nothing matches.
    EXPECT_FALSE(VZAKeychainWrapper::keychainValueWithIdentifier("instance", "2:other"));

    fnd::Dictionary query = VZAKeychainWrapper::searchDirectoryForIdentifier("instance", "1:app");
    fnd::Value attributes;
    ASSERT_EQ(security::Keychain::copyMatching(query, &attributes), security::kSuccess);
    // The accessibility set when the item was added is still there after the update.
    EXPECT_EQ(attributes[kc::kAccessible].string(), kc::kAccessibleAlwaysThisDeviceOnly);

    EXPECT_TRUE(VZAKeychainWrapper::deleteKeychainValueWithIdentifier("instance", "1:app"));
    EXPECT_FALSE(VZAKeychainWrapper::keychainValueWithIdentifier("instance", "1:app"));
}

TEST_F(VZAKeychainWrapperTest, DataAttributesAreMigratedOncePerProcess) {
    // Adds items whose account and generic attributes are data, not strings, as older items may
    // be.
    auto addLegacy = [](const std::string& identifier) {
        fnd::Data id(identifier.begin(), identifier.end());
        fnd::Dictionary item{{kc::kClass, kc::kClassGenericPassword},
                             {kc::kService, "1:app"},
                             {kc::kAccount, fnd::Value(id)},
                             {kc::kGeneric, fnd::Value(id)},
                             {kc::kValueData, fnd::Value(fnd::Data{'v'})}};
        ASSERT_EQ(security::Keychain::add(item), security::kSuccess);
    };
    addLegacy("first");
    addLegacy("second");
    EXPECT_TRUE(VZAKeychainWrapper::isMigrationNeededForIdentifier("first", "1:app"));
    // The first read migrates "first" and still returns its value.
    EXPECT_EQ(*VZAKeychainWrapper::keychainValueWithIdentifier("first", "1:app"), "v");
    EXPECT_FALSE(VZAKeychainWrapper::isMigrationNeededForIdentifier("first", "1:app"));
    // Later calls, for any identifier, migrate nothing more.
    EXPECT_EQ(*VZAKeychainWrapper::keychainValueWithIdentifier("second", "1:app"), "v");
    // The migration flag is already set, so "second" keeps its data attributes.
    EXPECT_TRUE(VZAKeychainWrapper::isMigrationNeededForIdentifier("second", "1:app"));
    // With no item, no migration is needed.
    EXPECT_FALSE(VZAKeychainWrapper::isMigrationNeededForIdentifier("absent", "1:app"));
}

}  // namespace
