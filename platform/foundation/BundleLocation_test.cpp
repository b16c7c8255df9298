#include "platform/foundation/BundleLocation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

class BundleLocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "fnd-bundle-location-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    void write(const std::string& rel) {
        const std::filesystem::path path = root + "/" + rel;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    std::string root;
};

}  // namespace

TEST_F(BundleLocationTest, AProgramFindsTheBundleOfItsBuildFolderOrItsInstalledPrefix) {
    using fnd::BundleLocation;
    // Nothing shipped beside the program.
    write("prefix/bin/player");
    EXPECT_EQ(BundleLocation::besideExecutable(root + "/prefix/bin/player"), "");
    // Installed: <prefix>/bin/player finds <prefix>/share/player, also through a link to it.
    write("prefix/share/player/Info.plist");
    EXPECT_EQ(BundleLocation::besideExecutable(root + "/prefix/bin/player"), root + "/prefix/share/player");
    ASSERT_EQ(::symlink((root + "/prefix/bin/player").c_str(), (root + "/player-link").c_str()), 0);
    EXPECT_EQ(BundleLocation::besideExecutable(root + "/player-link"), root + "/prefix/share/player");
    // A build folder's staged bundle beside the program comes first.
    write("prefix/bin/bundle/Info.plist");
    EXPECT_EQ(BundleLocation::besideExecutable(root + "/prefix/bin/player"), root + "/prefix/bin/bundle");
    // A folder without an Info.plist is no bundle.
    write("build/app/bundle/images/icon.png");
    EXPECT_EQ(BundleLocation::besideExecutable(root + "/build/app/player"), "");
    EXPECT_EQ(BundleLocation::besideExecutable(""), "");
    // This test program has no bundle beside it.
    EXPECT_EQ(BundleLocation::besideRunningExecutable(), "");
}
