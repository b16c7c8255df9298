/*
 * Tests for the file path helpers and the options-file loader. The fixture makes a unique
 * temporary directory and points the file manager's sandbox root at its "sandbox" subdirectory, so
 * the paths land inside it. TearDown clears the bundle resource path and the sandbox root, then
 * deletes the directory, so state set here does not reach later tests.
 */
#include "analytics/model/VZAFileUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/model/VZAInfoPlistFileUtil.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"

namespace {

class VZAFileUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vza-files-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the buffer must be writable. A null result
        // means no directory was made.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_ + "/sandbox");
    }
    void TearDown() override {
        fnd::Bundle::setMainResourcePath("");
        fnd::FileManager::setSandboxRoot("");
        (void)fm_.removeItem(root_);
    }
    // A reference to the shared manager; the sandbox root set in SetUp applies to it.
    fnd::FileManager& fm_ = fnd::FileManager::defaultManager();
    std::string root_;
};

TEST_F(VZAFileUtilTest, PathsRemovalAndBackupExclusion) {
    VZAMonitorCapture capture;
    EXPECT_EQ(VZAMeasurementFilePath(""), "");
    EXPECT_EQ(VZAPreferencesFilePath(""), "");
    // The resolved layout is the sandbox root, then "Library/Application Support", then the fixed
    // measurement subfolder.
    EXPECT_EQ(VZAMeasurementFilePath("vodade-app-measurement.sql"),
              root_ + "/sandbox/Library/Application Support/Vodade/Measurement/vodade-app-measurement.sql");
    EXPECT_EQ(VZAPreferencesFilePath("com.vodade.zav.measurement"),
              root_ + "/sandbox/Library/Preferences/com.vodade.zav.measurement.plist");
    // Successful path lookups log nothing.
    EXPECT_TRUE(capture.records().empty());

    fnd::Error error;
    EXPECT_FALSE(VZARemoveFile("", &error));
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.localizedDescription(), "Received empty path for deleting file");
    const std::string file = root_ + "/f";
    ASSERT_TRUE(fm_.writeFile(file, std::string_view("x")).ok());
    // The same error object is reused; successful calls leave it untouched.
    EXPECT_TRUE(VZAExcludePathFromBackup(file, &error));
    EXPECT_TRUE(fm_.isExcludedFromBackup(file));
    EXPECT_TRUE(VZARemoveFile(file, &error));
    EXPECT_FALSE(fm_.fileExists(file));
    // After removal, exclusion fails and the platform's ENOENT is copied out.
    EXPECT_FALSE(VZAExcludePathFromBackup(file, &error));
    EXPECT_EQ(error.code(), ENOENT);
}

TEST_F(VZAFileUtilTest, OptionsFileIsADictionaryOrNothing) {
    const std::string bundle = root_ + "/bundle";
    ASSERT_TRUE(fm_.createDirectory(bundle).ok());
    fnd::Bundle::setMainResourcePath(bundle);
    // No resource in the bundle yet, so there is neither a path nor a dictionary.
    EXPECT_FALSE(VZAInfoPlistFileUtil::zodudaDovererInfoPlistPath());
    EXPECT_FALSE(VZAInfoPlistFileUtil::dictionaryFromZodudaDovererInfoPlist());
    // A file that is not a property list is found but yields no dictionary.
    ASSERT_TRUE(fm_.writeFile(bundle + "/ZodudaDoverer-Info.plist", std::string_view("not a plist")).ok());
    EXPECT_TRUE(VZAInfoPlistFileUtil::zodudaDovererInfoPlistPath());
    EXPECT_FALSE(VZAInfoPlistFileUtil::dictionaryFromZodudaDovererInfoPlist());
    // A binary property-list dictionary loads like any other.
    auto bytes =
        fnd::plist::serialize(fnd::Value(fnd::Dictionary{{"API_KEY", "k"}}), fnd::plist::Format::Binary);
    ASSERT_TRUE(fm_.writeFile(bundle + "/ZodudaDoverer-Info.plist", *bytes).ok());
    auto options = VZAInfoPlistFileUtil::dictionaryFromZodudaDovererInfoPlist();
    ASSERT_TRUE(options);
    EXPECT_EQ((*options)["API_KEY"].string(), "k");
}

}  // namespace
