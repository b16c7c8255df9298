// The larkspan program as `scripts/run` starts it: it comes up to its player screen,
// draws it (offscreen without a display, in a window on a private Xvfb server when one is
// installed), writes the screenshot asked for, and ends cleanly on SIGTERM with the life
// cycle's log lines. Every wait is bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/ui/Image.h"
#include "platform/ui/SnapshotComparison.h"
#include "tests/testing/ChildProcess.h"

namespace {

using lktest::ChildProcess;

std::string programPath() { return std::string(LK_BINARY_DIR) + "/app/larkspan"; }

// The app logs to standard error.
constexpr int kLog = 2;

class AppLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(programPath().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << programPath();
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-launch-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::vector<std::string> environment(const std::string& display) const {
        std::vector<std::string> env = {"LARKSPAN_HOME=" + dir_ + "/home", "LARKSPAN_SCREENSHOT=" + shot(),
                                        "SDL_AUDIODRIVER=dummy", "LARKSPAN_SCREEN=1024x768@1",
                                        "PATH=/usr/bin:/bin"};
        if (display.empty())
            env.push_back("SDL_VIDEODRIVER=offscreen");
        else
            env.push_back("DISPLAY=" + display);
        // HOME, and the sanitizers' settings when the suite runs under them.
        for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        // Under LeakSanitizer the system libraries' lifetime caches are not the app's leaks.
        // The X client libraries SDL loads are unloaded again at exit, so what they keep
        // cannot be told apart by name: no leak check in a window.
        env.push_back(lktest::leakCheckOptions() + (display.empty() ? "" : ":detect_leaks=0"));
        return env;
    }
    std::string shot() const { return dir_ + "/shot.png"; }

    void expectEmptyPlayerScreen() {
        auto image = ui::Image::fromFile(shot());
        ASSERT_TRUE(image.ok());
        EXPECT_EQ((*image)->pixelWidth(), 1024);
        EXPECT_EQ((*image)->pixelHeight(), 768);
        ui::SnapshotTolerance tolerance;
        tolerance.maxFractionOver = 0.02;
        fnd::Status st = ui::SnapshotComparison::check(**image, std::string(LK_SOURCE_DIR) + "/docs/player-empty.png",
                                                       tolerance);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().localizedDescription());
    }

    std::string dir_;
};

}  // namespace

TEST_F(AppLaunch, OffscreenRunShowsTheEmptyPlayerScreenAndStopsOnSigterm) {
    ChildProcess app;
    ASSERT_TRUE(app.start({programPath()}, environment(""), kLog));
    ASSERT_FALSE(app.waitFor("ui: screenshot written to", 30).empty());
    EXPECT_TRUE(app.logged("LarkspanAppDelegate.didFinishLaunchingWithOptions"));
    EXPECT_TRUE(app.logged("LarkspanViewController.reloadSongOnLaunch reload: 1"));
    EXPECT_TRUE(app.logged("Writing first launched version 1.0"));
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
    size_t resign = app.indexOf("applicationWillResignActive");
    size_t terminate = app.indexOf("applicationWillTerminate");
    ASSERT_NE(resign, std::string::npos);
    ASSERT_NE(terminate, std::string::npos);
    EXPECT_LT(resign, terminate);
    expectEmptyPlayerScreen();
    // The first launch's settings reached the app's preferences file.
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/home/Library/Preferences/com.larkspan.Larkspan.plist"));
}

// The SDK's launch flags switch its debug lines on and copy them to standard error; they
// are never taken for files to open.
TEST_F(AppLaunch, SdkLaunchFlagsShowTheCoreConfiguringTheDefaultApp) {
    ChildProcess app;
    ASSERT_TRUE(app.start({programPath(), "-VIVOzezeEnabled", "-RUZLoggerForceSTDERR"}, environment(""), kLog));
    EXPECT_FALSE(app.waitFor("8.1.0 - [Ruzoduve/Core][I-COR000001] Configuring the default app.", 30).empty());
    ASSERT_FALSE(app.waitFor("ui: screenshot written to", 30).empty());
    EXPECT_TRUE(app.logged("LarkspanViewController.reloadSongOnLaunch reload: 1")) << "no file to open";
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
    // The launch configured the SDK last.
    EXPECT_LT(app.indexOf("LarkspanAppDelegate.didFinishLaunchingWithOptions"),
              app.indexOf("[I-COR000001] Configuring the default app."));
}

// The program's bundle is staged at build time with the build's tokens, space-free.
TEST_F(AppLaunch, StagedBundleCarriesTheBuildTokens) {
    const std::string staged = std::string(LK_BINARY_DIR) + "/app/bundle";
    fnd::Bundle bundle(staged);
    for (const char* key : {"DTXcodeBuild", "DTSDKBuild"}) {
        const fnd::Value token = bundle.objectForInfoDictionaryKey(key);
        ASSERT_TRUE(token.isString()) << key;
        EXPECT_FALSE(token.string().empty()) << key;
        EXPECT_EQ(token.string().find_first_of(" \t\n"), std::string::npos) << key;
    }
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("MinimumOSVersion"), fnd::Value("14.0"));
    EXPECT_EQ(bundle.bundleIdentifier(), fnd::Bundle(std::string(LK_SOURCE_DIR) + "/resources").bundleIdentifier());
    EXPECT_TRUE(bundle.pathForResource("ZodudaDoverer-Info", "plist"));
    EXPECT_TRUE(bundle.pathForResource("device", "plist"));
}

// A bundle without the SDK's options file ends the launch with the exception's reason.
TEST_F(AppLaunch, ABundleWithoutTheOptionsFileDiesWithTheReason) {
    const std::string bundle = dir_ + "/bundle";
    std::filesystem::create_directories(bundle);
    for (const auto& entry : std::filesystem::directory_iterator(std::string(LK_SOURCE_DIR) + "/resources"))
        if (entry.path().filename() != "ZodudaDoverer-Info.plist")
            std::filesystem::create_symlink(entry.path(), bundle + "/" + entry.path().filename().string());
    auto env = environment("");
    env.push_back("LARKSPAN_RESOURCES=" + bundle);
    ChildProcess app;
    ASSERT_TRUE(app.start({programPath()}, env, kLog));
    EXPECT_FALSE(app.waitFor("could not find a valid ZodudaDoverer-Info.plist in your project", 30).empty());
    int status = app.waitExit(30);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
}

TEST_F(AppLaunch, AFileOnTheCommandLineKeepsTheLastSongFromReloading) {
    ChildProcess app;
    ASSERT_TRUE(app.start({programPath(), dir_ + "/song.m4a"}, environment(""), kLog));
    ASSERT_FALSE(app.waitFor("ui: screenshot written to", 30).empty());
    EXPECT_TRUE(app.logged("LarkspanViewController.reloadSongOnLaunch reload: 0"));
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
}

TEST_F(AppLaunch, WindowOnARealXServer) {
    if (lktest::findProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    lktest::XvfbServer server;
    ASSERT_TRUE(server.start("1280x1024x24", {"PATH=/usr/bin:/bin"})) << "Xvfb did not come up";

    ChildProcess app;
    ASSERT_TRUE(app.start({programPath()}, environment(server.display()), kLog));
    ASSERT_FALSE(app.waitFor("ui: screenshot written to", 30).empty());
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
    EXPECT_TRUE(app.logged("applicationWillTerminate"));
    expectEmptyPlayerScreen();
}

namespace {

// A short song in a folder of the user's, made with the ffmpeg tool.
bool makeSong(const std::string& path, double seconds) {
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"sine=frequency=440:duration=" +
                      std::to_string(seconds) + "\" -ac 2 -c:a libvorbis '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(path);
}

}  // namespace

// `scripts/run "some song.ogg"` from the song's folder: the relative path with a space and
// non-ASCII letters becomes a file URL, the song loads, the user's file stays; the next
// plain launch brings the song back.
TEST_F(AppLaunch, ASongOnTheCommandLineLoadsAndComesBackAtTheNextLaunch) {
    std::string folder = dir_ + "/Mes chansons";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(makeSong(folder + "/Élan vital.ogg", 3.0));

    ChildProcess app;
    ASSERT_TRUE(app.start({"/bin/sh", "-c", "cd '" + folder + "' && exec '" + programPath() + "' 'Élan vital.ogg'"},
                          environment(""), kLog));
    ASSERT_FALSE(app.waitFor("loadAudioFile: opened", 60).empty());
    EXPECT_TRUE(app.logged("LarkspanViewController.reloadSongOnLaunch reload: 0"));
    EXPECT_TRUE(app.logged("LarkspanAppDelegate.openURL"));
    EXPECT_TRUE(app.logged("loadSongWithOptionalExport file://" + dir_ + "/home/Library/Caches/LarkspanImport/"
                           "%C3%89lan%20vital.ogg"));
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
    EXPECT_TRUE(std::filesystem::exists(folder + "/Élan vital.ogg"));

    ChildProcess again;
    ASSERT_TRUE(again.start({programPath()}, environment(""), kLog));
    ASSERT_FALSE(again.waitFor("loadAudioFile: opened", 60).empty());
    EXPECT_TRUE(again.logged("LarkspanViewController.reloadSongOnLaunch reload: 1"));
    EXPECT_EQ(again.stop(SIGTERM, 20), 0);
}

// A second launch with a file hands it to the running app and ends; the running app loads it.
TEST_F(AppLaunch, ASecondLaunchHandsItsFileToTheRunningApp) {
    ASSERT_TRUE(makeSong(dir_ + "/handed over.ogg", 2.0));
    ChildProcess first;
    ASSERT_TRUE(first.start({programPath()}, environment(""), kLog));
    ASSERT_FALSE(first.waitFor("ui: screenshot written to", 30).empty());

    ChildProcess second;
    ASSERT_TRUE(second.start({programPath(), dir_ + "/handed over.ogg"}, environment(""), kLog));
    EXPECT_EQ(second.waitExit(20), 0);
    EXPECT_FALSE(second.logged("LarkspanAppDelegate.didFinishLaunchingWithOptions"));

    ASSERT_FALSE(first.waitFor("loadAudioFile: opened", 60).empty());
    EXPECT_TRUE(first.logged("handed%20over.ogg"));
    EXPECT_EQ(first.stop(SIGTERM, 20), 0);
}
