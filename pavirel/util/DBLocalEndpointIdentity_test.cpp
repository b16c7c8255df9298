/*
 * Tests DBLocalEndpointUniqueID against UserDefaults kept under a fresh temporary directory, which
 * each test sets as the file manager's sandbox root. Each test starts with empty defaults and
 * removes the directory afterwards. One test reads the defaults again through a new instance to
 * show the generated ID persists. The table test covers hub names with and without a hardware
 * address, an empty address, and stored IDs that are absent or empty.
 */
#include "pavirel/util/DBLocalEndpointIdentity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"

namespace {

class DBLocalEndpointIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "pavirel-identity-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root = templ;
        fnd::FileManager::setSandboxRoot(root);
    }
    void TearDown() override {
        // The root is reset before the directory is removed, so nothing later resolves paths into
        // it.
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root);
    }
    std::string root;
};

// A non-hub app ignores its hardware address and gets a stored UUID. The next run returns that
// UUID even with no address.
TEST_F(DBLocalEndpointIdentityTest, AppKeepsOneIDAcrossRuns) {
    std::string first;
    {
        fnd::UserDefaults defaults;
        first = DBLocalEndpointUniqueID("Larkspan", "12:34:56:78:9A:BC", defaults);
        EXPECT_TRUE(fnd::UUID::parse(first).has_value()) << first;
        EXPECT_EQ(defaults.stringForKey(kDBLocalEndpointIDKey), first);
    }
    fnd::UserDefaults nextRun;  // a fresh instance reads the file, as the next launch does
    EXPECT_EQ(DBLocalEndpointUniqueID("Larkspan", std::nullopt, nextRun), first);
}

TEST_F(DBLocalEndpointIdentityTest, Table) {
    struct Case {
        const char* name;
        std::optional<std::string> hardware;
        const char* stored;  // nullptr: none stored
        bool expectHardware;
    };
    // An empty hardware string falls through like a missing one. An empty stored value counts as
    // absent, so a new UUID is made and stored.
    const Case cases[] = {
        {"Pavirel", "12:34:56:78:9A:BC", nullptr, true},
        {"pavirel3", "12:34:56:78:9A:BC", "STORED-ID", true},
        {"Larkspan", "12:34:56:78:9A:BC", "STORED-ID", false},
        {"Pavirel", std::nullopt, "STORED-ID", false},
        {"Pavirel", std::string(), "STORED-ID", false},
        {"Pavirel", std::nullopt, nullptr, false},
        {"Larkspan", std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        fnd::UserDefaults defaults;
        // Every instance reads the same sandbox file, so a UUID stored by an earlier case would
        // otherwise carry over.
        defaults.removeObject(kDBLocalEndpointIDKey);
        if (c.stored) defaults.setString(kDBLocalEndpointIDKey, c.stored);
        std::string id = DBLocalEndpointUniqueID(c.name, c.hardware, defaults);
        EXPECT_FALSE(id.empty()) << c.name;
        if (c.expectHardware) {
            EXPECT_EQ(id, *c.hardware) << c.name;
        } else if (c.stored && *c.stored) {
            EXPECT_EQ(id, c.stored) << c.name;
        } else {
            EXPECT_TRUE(fnd::UUID::parse(id).has_value()) << c.name << " " << id;
            EXPECT_EQ(defaults.stringForKey(kDBLocalEndpointIDKey), id);
        }
    }
}

}  // namespace
