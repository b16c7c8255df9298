#include "analytics/model/VZAUserDefaults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "analytics/model/VZAFileUtil.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

class VZAUserDefaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vza-defaults-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
        VZAUserDefaults::resetUserPreferenceForTesting();
    }
    void TearDown() override {
        VZAUserDefaults::resetUserPreferenceForTesting();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    std::string printed() {
        VDULoggerWaitForWrites();
        std::string all;
        for (const auto& line : log_.lines()) all += line + "\n";
        return all;
    }
    // Another reader of the domain's file, as another program would read it.
    static fnd::Value VZAUserDefaultsTestOnDisk(const std::string& suite, const std::string& key) {
        fnd::UserDefaults reader(suite);
        return reader.objectForKey(key);
    }

    std::string root_;
    fnd::LogCapture log_;
};

TEST_F(VZAUserDefaultsTest, TheLibraryRouteSharesTheDomainAndTheObjectRouteKeepsItsOwnUntilItSynchronises) {
    const std::string suite = "com.vodade.zav.measurement.test-routes";
    VZAUserDefaults library(suite);
    VZAUserDefaults other(suite);
    ASSERT_TRUE(library.useCFPreferencesLibrary());
    auto shared = fnd::UserDefaults::suite(suite);

    // The library route: every instance of the domain sees a write at once.
    library.setObject(fnd::Value("one"), "a");
    EXPECT_EQ("one", other.objectForKey("a").string());
    EXPECT_EQ("one", shared->objectForKey("a").string());

    // The defaults-object route: a write stays in the object until it synchronises.
    library.synchronize();
    other.setUseCFPreferencesLibrary(false);
    EXPECT_FALSE(other.useCFPreferencesLibrary());
    EXPECT_EQ("one", other.objectForKey("a").string());  // what the file held when it was made
    other.setObject(fnd::Value("two"), "b");
    EXPECT_TRUE(library.objectForKey("b").isNull());
    other.synchronize();
    library.synchronize();
    EXPECT_EQ("two", library.objectForKey("b").string());
    EXPECT_EQ("two", VZAUserDefaultsTestOnDisk(suite, "b").string());

    // Back to the library route: the object goes and takes its last write to the file.
    other.setObject(fnd::Value("three"), "c");
    other.setUseCFPreferencesLibrary(true);
    library.synchronize();
    EXPECT_EQ("three", library.objectForKey("c").string());
    other.setObject(fnd::Value("four"), "d");
    EXPECT_EQ("four", library.objectForKey("d").string());

    // Clearing through the object removes the whole domain once it reaches the file.
    library.synchronize();
    other.setUseCFPreferencesLibrary(false);
    other.clearAllData();
    EXPECT_TRUE(other.objectForKey("a").isNull());
    other.synchronize();
    library.synchronize();
    for (const char* key : {"a", "b", "c", "d"}) {
        EXPECT_TRUE(library.objectForKey(key).isNull()) << key;
        EXPECT_TRUE(VZAUserDefaultsTestOnDisk(suite, key).isNull()) << key;
    }
}

TEST_F(VZAUserDefaultsTest, ASynchronisationThatFailsIsLoggedAndTheRestGoesOn) {
    const std::string suite = "com.vodade.zav.measurement.test-unwritable";
    const std::string path = VZAPreferencesFilePath(suite);
    auto& fm = fnd::FileManager::defaultManager();
    // A directory where the file belongs: the domain cannot be written.
    ASSERT_TRUE(fm.createDirectory(path).ok());
    {
        VZAUserDefaults defaults(suite);
        defaults.setUseCFPreferencesLibrary(false);
        defaults.setObject(fnd::Value(int64_t(1)), "k");
        defaults.synchronize();
        std::string text = printed();
        EXPECT_NE(text.find("I-VZA041004"), std::string::npos) << text;
        EXPECT_NE(text.find("Cannot synchronize user defaults to disk"), std::string::npos);
        // The value stays readable, and the exclusion step still ran on what is there.
        EXPECT_EQ(1, defaults.integerForKey("k"));
        EXPECT_TRUE(defaults.isPreferenceFileExcluded());
    }
    ASSERT_TRUE(fm.removeItem(path).ok());
}

TEST_F(VZAUserDefaultsTest, AnExclusionThatFailsIsTriedAgainAndOneThatWorksIsNotRepeated) {
    const std::string suite = "com.vodade.zav.measurement.test-exclusion";
    const std::string path = VZAPreferencesFilePath(suite);
    auto& fm = fnd::FileManager::defaultManager();
    ASSERT_TRUE(fm.createDirectory(std::filesystem::path(path).parent_path().string()).ok());
    // Something that exists but cannot carry the mark (a device).
    ASSERT_EQ(0, ::symlink("/dev/null", path.c_str()));
    VZAUserDefaults defaults(suite);
    defaults.synchronize();
    std::string text = printed();
    EXPECT_NE(text.find("I-VZA041000"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to exclude preferences file from backup. Error code"), std::string::npos);
    EXPECT_FALSE(defaults.isPreferenceFileExcluded());

    // The next synchronisation, with the file in place, marks it.
    ASSERT_EQ(0, ::unlink(path.c_str()));
    defaults.setObject(fnd::Value("v"), "k");
    defaults.synchronize();
    EXPECT_TRUE(defaults.isPreferenceFileExcluded());
    EXPECT_TRUE(fm.isExcludedFromBackup(path));
    // Later ones leave the file alone.
    ASSERT_TRUE(fm.setExcludedFromBackup(path, false).ok());
    defaults.setObject(fnd::Value("w"), "k");
    defaults.synchronize();
    EXPECT_FALSE(fm.isExcludedFromBackup(path));
}

TEST_F(VZAUserDefaultsTest, TheSharedStandardInstanceNeverMarksAFile) {
    auto& standard = VZAUserDefaults::standardUserDefaults();
    EXPECT_TRUE(standard.isPreferenceFileExcluded());
    standard.setObject(fnd::Value("v"), "vza-defaults-test");
    standard.synchronize();
    const std::string& file = fnd::UserDefaults::standard().filePath();
    EXPECT_TRUE(fnd::FileManager::defaultManager().fileExists(file));
    EXPECT_FALSE(fnd::FileManager::defaultManager().isExcludedFromBackup(file));
    EXPECT_EQ(printed().find("I-VZA041000"), std::string::npos);
    standard.removeObjectForKey("vza-defaults-test");
    standard.synchronize();
}

}  // namespace
