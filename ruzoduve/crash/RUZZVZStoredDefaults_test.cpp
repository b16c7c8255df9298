#include "ruzoduve/crash/RUZZVZStoredDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"

namespace {

class RUZZVZStoredDefaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = zvz_test::makeScratchDirectory("defaults");
        fnd::FileManager::setSandboxRoot(dir_.string());
    }
    void TearDown() override {
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(dir_);
    }
    std::string filePath() const {
        return (dir_ / "Library/Application Support/com.zerozidevez/ZVZStoredDefaults.plist").string();
    }
    fnd::Dictionary onDisk() const {
        std::string bytes = zvz_test::readFile(filePath());
        auto parsed = fnd::plist::parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return parsed && parsed->isDictionary() ? parsed->dictionary() : fnd::Dictionary{};
    }
    std::filesystem::path dir_;
};

TEST_F(RUZZVZStoredDefaultsTest, FreshInstallThenFirstSynchronize) {
    RUZZVZStoredDefaults defaults;
    EXPECT_EQ(defaults.filePath(), filePath());  // no bundle identifier in the path
    EXPECT_TRUE(defaults.objectForKey(kRUZZVZInstallUUIDKey).isNull());
    EXPECT_EQ(defaults.stringForKey(kRUZZVZInstallUUIDKey), std::nullopt);
    EXPECT_FALSE(defaults.boolForKey("b"));
    EXPECT_EQ(defaults.integerForKey(kRUZZVZDataCollectionKey), 0);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Library/Application Support/com.zerozidevez"));

    defaults.setInteger(1, kRUZZVZDataCollectionKey);
    defaults.setString(std::string("6E5F8D6C-1A2B-4C3D-9E8F-0123456789AB"), kRUZZVZInstallUUIDKey);
    defaults.setBool(true, "flag");
    defaults.setString(std::string("text"), "s");
    EXPECT_EQ(defaults.integerForKey("s"), 0);  // a string is no integer
    EXPECT_FALSE(defaults.boolForKey("s"));
    EXPECT_EQ(defaults.stringForKey(kRUZZVZDataCollectionKey), std::nullopt);
    defaults.synchronize();
    EXPECT_TRUE(defaults.synchronizeWroteToDisk());
    auto disk = onDisk();
    EXPECT_EQ(disk[kRUZZVZDataCollectionKey].integerValue(), 1);
    EXPECT_EQ(disk["flag"].boolValue(), true);

    // Nothing changed: nothing written.
    auto before = std::filesystem::last_write_time(filePath());
    defaults.synchronize();
    EXPECT_FALSE(defaults.synchronizeWroteToDisk());
    EXPECT_EQ(std::filesystem::last_write_time(filePath()), before);

    // A null value removes the key, and the file is rewritten without it.
    defaults.setObject(fnd::Value(), "flag");
    defaults.removeObjectForKey("s");
    defaults.synchronize();
    EXPECT_TRUE(defaults.synchronizeWroteToDisk());
    EXPECT_FALSE(onDisk().contains("flag"));
    EXPECT_FALSE(onDisk().contains("s"));

    // A new store reads what was written.
    RUZZVZStoredDefaults reopened;
    EXPECT_EQ(reopened.integerForKey(kRUZZVZDataCollectionKey), 1);
    EXPECT_EQ(reopened.stringForKey(kRUZZVZInstallUUIDKey), "6E5F8D6C-1A2B-4C3D-9E8F-0123456789AB");
    reopened.synchronize();
    EXPECT_FALSE(reopened.synchronizeWroteToDisk());
    reopened.removeAllObjects();
    reopened.synchronize();
    EXPECT_TRUE(onDisk().empty());
}

TEST_F(RUZZVZStoredDefaultsTest, ADirectoryAtTheFilesPathIsRemoved) {
    std::filesystem::create_directories(filePath() + "/inside");
    RUZZVZStoredDefaults defaults;
    EXPECT_FALSE(std::filesystem::exists(filePath()));
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());

    // An unreadable file starts the store empty too.
    std::ofstream(filePath()) << "not a property list";
    RUZZVZStoredDefaults garbage;
    EXPECT_TRUE(garbage.dictionaryRepresentation().empty());
}

TEST_F(RUZZVZStoredDefaultsTest, AFailedWriteLeavesTheStoreDirty) {
    RUZZVZStoredDefaults defaults;
    defaults.setInteger(2, kRUZZVZDataCollectionKey);
    // The store's directory cannot be made: a file stands where it belongs. (A read-only
    // directory does the same for other users; the tests may run as root.)
    std::filesystem::create_directories(dir_ / "Library/Application Support");
    std::ofstream(dir_ / "Library/Application Support/com.zerozidevez") << "in the way";
    defaults.synchronize();
    EXPECT_TRUE(defaults.synchronizeWroteToDisk());  // it found changes to write
    EXPECT_FALSE(std::filesystem::is_regular_file(filePath()));

    std::filesystem::remove(dir_ / "Library/Application Support/com.zerozidevez");
    defaults.synchronize();  // still dirty: writes now
    EXPECT_TRUE(defaults.synchronizeWroteToDisk());
    EXPECT_EQ(onDisk()[kRUZZVZDataCollectionKey].integerValue(), 2);
    defaults.synchronize();
    EXPECT_FALSE(defaults.synchronizeWroteToDisk());
}

// Values move from the platform's standard user defaults into this store; the platform's
// copies go only once this store has them on disk.
TEST_F(RUZZVZStoredDefaultsTest, MigrationMovesValuesOnlyOnceTheyAreOnDisk) {
    auto& platform = fnd::UserDefaults::standard();
    platform.setObject("a", fnd::Value("first"));
    platform.setObject("b", fnd::Value(int64_t(2)));
    {
        // The store's directory cannot be made: nothing reaches the disk, nothing is removed.
        RUZZVZStoredDefaults defaults;
        std::filesystem::create_directories(dir_ / "Library/Application Support");
        std::ofstream(dir_ / "Library/Application Support/com.zerozidevez") << "in the way";
        defaults.migrateFromNSUserDefaults({"a", "b", "absent"});
        EXPECT_EQ(defaults.objectForKey("a"), fnd::Value("first"));
        EXPECT_EQ(platform.objectForKey("a"), fnd::Value("first")) << "kept for the next attempt";
        EXPECT_EQ(platform.objectForKey("b"), fnd::Value(int64_t(2)));
        std::filesystem::remove(dir_ / "Library/Application Support/com.zerozidevez");
    }
    RUZZVZStoredDefaults defaults;
    defaults.migrateFromNSUserDefaults({"a", "b", "absent"});
    EXPECT_EQ(onDisk()["a"], fnd::Value("first"));
    EXPECT_EQ(onDisk()["b"].integerValue(), 2);
    EXPECT_FALSE(onDisk().contains("absent"));
    EXPECT_TRUE(platform.objectForKey("a").isNull());
    EXPECT_TRUE(platform.objectForKey("b").isNull());

    // One key at a time: this store's value wins; else the platform's moves over.
    platform.setObject("a", fnd::Value("platform"));
    EXPECT_EQ(defaults.objectForKeyByMigratingFromNSUserDefaults("a"), fnd::Value("first"));
    EXPECT_EQ(platform.objectForKey("a"), fnd::Value("platform")) << "untouched when this store has it";
    platform.setObject("c", fnd::Value("moved"));
    EXPECT_EQ(defaults.objectForKeyByMigratingFromNSUserDefaults("c"), fnd::Value("moved"));
    EXPECT_EQ(onDisk()["c"], fnd::Value("moved"));
    EXPECT_TRUE(platform.objectForKey("c").isNull());
    EXPECT_TRUE(defaults.objectForKeyByMigratingFromNSUserDefaults("").isNull());
    EXPECT_TRUE(defaults.objectForKeyByMigratingFromNSUserDefaults("none").isNull());
    platform.removeObject("a");
    (void)platform.synchronize();
}

TEST_F(RUZZVZStoredDefaultsTest, SharedInstanceIsOne) {
    EXPECT_EQ(&RUZZVZStoredDefaults::standardUserDefaults(), &RUZZVZStoredDefaults::standardUserDefaults());
}

}  // namespace
