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
        char pattern[] = "/tmp/lk-launch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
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
