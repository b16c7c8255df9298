// The import and export directories: where they are, what moving a file in does, and
// what survives each cleaning.

#include "app/player/AppDirectories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/settings/SettingsKeys.h"
#include "app/testing/AppFixture.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserDefaults.h"

namespace fs = std::filesystem;

namespace {

// Checks the import and export directories inside a fresh sandbox per test. SetUp points the file
// manager at a new sandbox and removes the last-song default; TearDown removes it again, writes
// the defaults out and resets the sandbox root, so no test sees another's files or setting. The
// helpers touch and read write and read small text files, which the tests use to check where the
// directories lie, what moving a file in does to the source and any namesake, and which entries
// each cleaning leaves.
class AppDirectoriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox = apptest::newSandbox();
        fnd::FileManager::setSandboxRoot(sandbox);
        // A last-song name left by an earlier test would make clearImportDirectories keep that
        // file, so every test starts without one.
        fnd::UserDefaults::standard().removeObject(settings::kLastSongFilename);
    }
    void TearDown() override {
        fnd::UserDefaults::standard().removeObject(settings::kLastSongFilename);
        // The removal is written out so the setting does not outlive the test.
        fnd::UserDefaults::standard().synchronize();
        fnd::FileManager::setSandboxRoot("");
    }
    static void touch(const std::string& path, const std::string& text = "x") {
        // Parent folders are made first, so paths such as "Inbox/song.mp3" or "sub/inner.mp3" can
        // be written where no folder exists yet.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        // Reads the whole file as text; a file that cannot be opened reads as an empty string,
        // because the stream gives no characters.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string sandbox;
    // A new AppDirectories for each test; its getters create the directories on demand inside the
    // sandbox set in SetUp.
    AppDirectories dirs;
};

TEST_F(AppDirectoriesTest, DirectoriesLieInCachesAndAreMadeWhenMissing) {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    // Both directories are expected directly under the sandbox's caches directory, under the names
    // the header declares.
    EXPECT_EQ(dirs.getImportDirectory(), fm.cachesDirectory() + "/LarkspanImport");
    EXPECT_EQ(dirs.getExportDirectory(), fm.cachesDirectory() + "/LarkspanExport");
    // Asking for a directory is enough to create it, so both exist right after the getters run.
    EXPECT_TRUE(fs::is_directory(dirs.getImportDirectory()));
    EXPECT_TRUE(fs::is_directory(dirs.getExportDirectory()));
}

TEST_F(AppDirectoriesTest, MovingInReplacesANamesakeAndCopiesWhatLiesOutsideTheSandbox) {
    const std::string import = dirs.getImportDirectory();
    // A namesake holding "old" that the move must replace.
    touch(import + "/song.mp3", "old");

    // A file the app was handed inside its sandbox moves.
    std::string inbox = fnd::FileManager::defaultManager().documentsDirectory() + "/Inbox/song.mp3";
    touch(inbox, "new");
    // With no name given, the file keeps its own name "song.mp3".
    auto moved = dirs.moveToImportDirectory(fnd::URL::fileURL(inbox), std::nullopt);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->path(), import + "/song.mp3");
    EXPECT_EQ(read(import + "/song.mp3"), "new");
    // The file was moved, not copied: nothing remains at its old place.
    EXPECT_FALSE(fs::exists(inbox));

    // A file from elsewhere (the command line) is copied and stays where it was; a new
    // name is used when given.
    apptest::TempDirectory outside;
    // A name with a space and a non-ASCII letter checks that such paths survive the copy.
    std::string mine = outside.path() + "/My Song ü.wav";
    touch(mine, "mine");
    auto copied = dirs.moveToImportDirectory(fnd::URL::fileURL(mine), std::string("renamed.wav"));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->lastPathComponent(), "renamed.wav");
    EXPECT_EQ(read(import + "/renamed.wav"), "mine");
    // The copy leaves the source file and its content untouched.
    EXPECT_EQ(read(mine), "mine");

    // A file that is neither movable nor copyable gives nothing.
    EXPECT_FALSE(dirs.moveToImportDirectory(fnd::URL::fileURL(outside.path() + "/gone.mp3"), std::nullopt));
    // A file already in the import directory stays itself.
    auto same = dirs.moveToImportDirectory(fnd::URL::fileURL(import + "/song.mp3"), std::nullopt);
    ASSERT_TRUE(same);
    // Moving a file onto its own place keeps its content instead of losing it.
    EXPECT_EQ(read(import + "/song.mp3"), "new");
}

TEST_F(AppDirectoriesTest, CleaningKeepsOnlyTheLastSongsFileInEveryImportFolder) {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    const std::string folders[] = {fm.documentsDirectory() + "/Inbox", fm.temporaryDirectory() + "/DocumentPickerIncoming",
                                   dirs.getImportDirectory()};
    for (const std::string& dir : folders) {
        touch(dir + "/keep.m4a");
        // Differs from the kept name only in case, so it is removed.
        touch(dir + "/Keep.m4a");  // names compare byte for byte
        touch(dir + "/AVAssetExport.caf");
        // Subfolders are cleared too, not just files.
        touch(dir + "/sub/inner.mp3");
    }
    // The default holds a bare file name, which is kept in each of the three folders.
    fnd::UserDefaults::standard().setString(settings::kLastSongFilename, "keep.m4a");
    dirs.clearImportDirectories();
    for (const std::string& dir : folders) {
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
        // Exactly one entry remains, so the iteration order of the listing does not matter.
        EXPECT_EQ(left, std::vector<std::string>{"keep.m4a"}) << dir;
    }

    // Without a last song every entry goes.
    fnd::UserDefaults::standard().removeObject(settings::kLastSongFilename);
    dirs.clearImportDirectories();
    // The folders themselves stay; only their content goes.
    for (const std::string& dir : folders) EXPECT_TRUE(fs::is_empty(dir)) << dir;
}

TEST_F(AppDirectoriesTest, ExportDirectoryAndLegacyFilesAreEmptied) {
    touch(dirs.getExportDirectory() + "/last export.m4a");
    // A subfolder in the export directory must go too.
    touch(dirs.getExportDirectory() + "/old/x.wav");
    std::string documents = fnd::FileManager::defaultManager().documentsDirectory();
    touch(documents + "/exported.caf");
    touch(documents + "/saved.m4a");
    // The .caf and the .m4a are removed by deleteLegacyFiles, while this .txt file stays.
    touch(documents + "/mine.txt");
    dirs.clearExportDirectory();
    dirs.deleteLegacyFiles();
    EXPECT_TRUE(fs::is_empty(dirs.getExportDirectory()));
    EXPECT_FALSE(fs::exists(documents + "/exported.caf"));
    EXPECT_FALSE(fs::exists(documents + "/saved.m4a"));
    EXPECT_TRUE(fs::exists(documents + "/mine.txt"));
}

}  // namespace
