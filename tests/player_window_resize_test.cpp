// The player's desktop window resized through the X server (xdotool, on a private Xvfb
// server): to a portrait and to a landscape size, the app lays its screen out for the new
// size and draws it again — the control bar's top line lies where the layout for that
// size puts it, and the play button is drawn at its new place. The grabs are kept beside
// the build (and in docs/ with LK_UPDATE_SNAPSHOTS=1). A second launch that hands a song
// over brings the running window above another app's window. Skipped when Xvfb, xdotool,
// ImageMagick's import or ffmpeg are missing. Every wait is bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/player/PlayerScreenView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "tests/testing/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using lktest::ChildProcess;
using lktest::findProgram;

struct WindowResizeLayout {
    int barTop;
    ui::Rect play;
};

// Where the player screen (a song open, default switches) puts the control bar and the
// play button at this size.
WindowResizeLayout windowResizeLayoutAt(ui::Size size) {
    PlayerScreenView screen;
    screen.setFrame({0, 0, size.width, size.height});
    screen.zerocaseView->setHidden(true);
    screen.layoutIfNeeded();
    return {int(screen.controlBar->frame().y()), screen.playButton->convertRectTo(screen.playButton->bounds(), &screen)};
}

double windowResizeDistance(const ui::Color& a, const ui::Color& b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

class PlayerWindowResize : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "import", "ffmpeg", "xwininfo"})
            if (findProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
        program_ = std::string(LK_BINARY_DIR) + "/app/larkspan";
        ASSERT_EQ(access(program_.c_str(), X_OK), 0) << program_ << " was not built";
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-window-resize-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(server_.start("1600x1400x24", {"PATH=/usr/bin:/bin"})) << "Xvfb did not start";
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // An app of its own: sandbox and runtime folder (so its own single instance).
    std::vector<std::string> environment(const std::string& name) const {
        fs::create_directories(dir_ + "/" + name + "/run");
        fs::permissions(dir_ + "/" + name + "/run", fs::perms::owner_all, fs::perm_options::replace);
        std::vector<std::string> env = {"LARKSPAN_HOME=" + dir_ + "/" + name + "/home",
                                        "XDG_RUNTIME_DIR=" + dir_ + "/" + name + "/run",
                                        "DISPLAY=" + server_.display(),
                                        "SDL_AUDIODRIVER=dummy",
                                        "SDL_RENDER_DRIVER=software",
                                        "LARKSPAN_SCREEN=1024x768@1",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus",
                                        "PATH=/usr/bin:/bin",
                                        lktest::leakCheckOptions() + ":detect_leaks=0"};
        for (const char* var : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(var)) env.push_back(std::string(var) + "=" + value);
        return env;
    }
    bool xdo(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), findProgram("xdotool"));
        ChildProcess c;
        if (!c.start(args, environment("tools"), 1)) return false;
        if (out) *out = c.waitFor("", 15, true);
        return c.waitExit(15) == 0;
    }
    // The app's visible window. xdotool's search walks the whole window tree and gives up
    // on an X error when a window it is looking at goes away meanwhile (another app starting
    // up makes and drops windows), so a search that ends without a window is asked again
    // (bounded).
    std::string windowOf(const std::string& pid) {
        std::string id;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(30 * lktest::kLoadAllowance);
        while (id.empty() && std::chrono::steady_clock::now() < deadline) {
            xdo({"search", "--sync", "--onlyvisible", "--pid", pid}, &id);
            if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return id;
    }
    // The window's pixels once it shows `size`, drawn to its bottom-right corner; polled
    // while the X server and the app catch up (bounded).
    ui::ImagePtr grab(const std::string& window, ui::Size size) {
        const std::string file = dir_ + "/grab.png";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string cmd = "DISPLAY=" + server_.display() + " import -window " + window + " '" + file +
                                    "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) == 0) {
                auto image = ui::Image::fromFile(file, 1);
                if (image.ok() && (*image)->pixelWidth() == int(size.width) &&
                    (*image)->pixelHeight() == int(size.height)) {
                    // Parts of a grown window not drawn yet are black; the screen has none there.
                    const ui::Color corner = (*image)->pixel(int(size.width) - 3, int(size.height) - 3);
                    if (corner.r + corner.g + corner.b > 0.3) return *image;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nullptr;
    }
    // Stacking order of the server's top-level windows, top-most first (as xwininfo lists them).
    std::vector<std::string> stacking() {
        ChildProcess c;
        std::vector<std::string> ids;
        if (!c.start({findProgram("xwininfo"), "-root", "-children"}, environment("tools"), 1)) return ids;
        std::string line;
        while (c.readLine(line, lktest::after(15))) {
            std::istringstream words(line);
            std::string id;
            if (words >> id && id.rfind("0x", 0) == 0) ids.push_back(id);
        }
        c.waitExit(15);
        return ids;
    }

    std::string program_, dir_;
    lktest::XvfbServer server_;
};

bool windowResizeSameId(const std::string& a, const std::string& b) {
    return std::stoul(a, nullptr, 0) == std::stoul(b, nullptr, 0);
}

}  // namespace

TEST_F(PlayerWindowResize, PortraitAndLandscapeSizesAreLaidOutAndDrawnAgain) {
    // The demo song, as in the screenshots in docs/.
    const std::string song = std::string(LK_SOURCE_DIR) + "/resources/Demo.m4a";
    ChildProcess app;
    ASSERT_TRUE(app.start({program_, song}, environment("player"), 2));
    ASSERT_FALSE(app.waitFor("loadAudioFile: opened", 60).empty()) << "the song did not open";
    const std::string window = windowOf(std::to_string(app.pid()));
    ASSERT_FALSE(window.empty()) << "no window on the X server";
    // At the screen's corner, so every size tried fits on the screen whole.
    ASSERT_TRUE(xdo({"windowmove", window, "0", "0"}));

    std::vector<ui::Color> playIcon;
    struct Shape {
        const char* name;
        ui::Size size;
    };
    for (const Shape& shape : {Shape{"portrait", {720, 1100}}, Shape{"landscape", {1280, 760}}}) {
        SCOPED_TRACE(shape.name);
        const int w = int(shape.size.width), h = int(shape.size.height);
        ASSERT_TRUE(xdo({"windowsize", window, std::to_string(w), std::to_string(h)}));
        ASSERT_FALSE(app.waitFor("ui: screen resized to " + std::to_string(w) + "x" + std::to_string(h), 30).empty());
        ui::ImagePtr shot = grab(window, shape.size);
        ASSERT_TRUE(shot) << "the window was not drawn at its new size";
        const std::string kept = std::string(LK_BINARY_DIR) + "/player-window-" + shape.name + ".png";
        ASSERT_TRUE(shot->writePNG(kept).ok());
        if (std::getenv("LK_UPDATE_SNAPSHOTS"))
            fs::copy_file(kept, std::string(LK_SOURCE_DIR) + "/docs/player-window-" + shape.name + ".png",
                          fs::copy_options::overwrite_existing);

        // The control bar's top line runs across the screen where this size's layout puts it.
        const WindowResizeLayout at = windowResizeLayoutAt(shape.size);
        const ui::Color line = shot->pixel(w / 2, at.barTop);
        EXPECT_GT(windowResizeDistance(line, shot->pixel(w / 2, at.barTop + 4)), 0.02) << "no line at " << at.barTop;
        for (int x = 8; x < w - 8; x += 16)
            EXPECT_LT(windowResizeDistance(shot->pixel(x, at.barTop), line), 0.05) << "x " << x;

        // The play button is drawn at its new place, the same as at the other size.
        const int px = int(at.play.x()), py = int(at.play.y()), pw = int(at.play.width()), ph = int(at.play.height());
        if (playIcon.empty()) {
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) playIcon.push_back(shot->pixel(px + x, py + y));
            continue;
        }
        double differing = 0;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                if (windowResizeDistance(playIcon[size_t(y * pw + x)], shot->pixel(px + x, py + y)) > 0.1) ++differing;
        EXPECT_LT(differing / (pw * ph), 0.02);
    }
    // Smaller than the player's minimum: the window is put back to it (no window manager
    // holds it there on this server).
    ASSERT_TRUE(xdo({"windowsize", window, "300", "300"}));
    const ui::Size minimum = PlayerScreenView::kMinimumSize;
    EXPECT_FALSE(app.waitFor("ui: screen resized to " + std::to_string(int(minimum.width)) + "x" +
                                 std::to_string(int(minimum.height)),
                             30)
                     .empty());
    EXPECT_FALSE(app.logged("ui: screen resized to 300x300"));
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
}

// The window comes up once. SDL makes the window again when a renderer needs other flags
// for it; shown before that, it appeared, vanished and appeared again as another window,
// and a window found on screen early in the launch could be gone a moment later.
TEST_F(PlayerWindowResize, TheWindowIsShownOnceAtLaunch) {
    ChildProcess events;  // every window the server makes, shows, hides or ends, in order
    ASSERT_TRUE(events.start({findProgram("stdbuf"), "-oL", findProgram("xev"), "-root", "-event", "substructure"},
                             environment("tools"), 1));
    ChildProcess app;
    ASSERT_TRUE(app.start({program_}, environment("player"), 2));
    // Logged once the display is open: the window and its renderer are made by then.
    ASSERT_FALSE(app.waitFor("LarkspanAppDelegate.didFinishLaunchingWithOptions", 60).empty());
    const std::string window = windowOf(std::to_string(app.pid()));
    ASSERT_FALSE(window.empty());
    // The server answers requests in order, so the move's event comes after every event of
    // the launch so far.
    ASSERT_TRUE(xdo({"windowmove", window, "5", "5"}));
    ASSERT_FALSE(events.waitFor("ConfigureNotify", 30, true).empty());
    int shown = 0, hidden = 0;
    for (const std::string& line : events.lines) {
        if (line.rfind("MapNotify", 0) == 0) ++shown;
        if (line.rfind("UnmapNotify", 0) == 0) ++hidden;
    }
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(hidden, 0);
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
}

TEST_F(PlayerWindowResize, ASecondLaunchRaisesTheRunningWindow) {
    const std::string song = dir_ + "/handed over.wav";
    const std::string make = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                             "\"sine=frequency=440:duration=2\" -ac 2 -c:a pcm_s16le '" + song + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);

    ChildProcess first;
    ASSERT_TRUE(first.start({program_}, environment("first"), 2));
    const std::string firstWindow = windowOf(std::to_string(first.pid()));
    ASSERT_FALSE(firstWindow.empty());
    // Another app's window (a player of another user's session) comes up over it.
    ChildProcess other;
    ASSERT_TRUE(other.start({program_}, environment("other"), 2));
    const std::string otherWindow = windowOf(std::to_string(other.pid()));
    ASSERT_FALSE(otherWindow.empty());
    auto above = [&](const std::string& upper, const std::string& lower) {
        std::vector<std::string> order = stacking();
        int u = -1, l = -1;
        for (int i = 0; i < int(order.size()); ++i) {
            if (windowResizeSameId(order[i], upper)) u = i;
            if (windowResizeSameId(order[i], lower)) l = i;
        }
        return u >= 0 && l >= 0 && u < l;
    };
    ASSERT_TRUE(above(otherWindow, firstWindow));

    ChildProcess second;
    ASSERT_TRUE(second.start({program_, song}, environment("first"), 2));
    EXPECT_EQ(second.waitExit(20), 0);
    ASSERT_FALSE(first.waitFor("loadAudioFile: opened", 60).empty());
    bool raised = false;
    for (int attempt = 0; attempt < 50 && !raised; ++attempt) {
        raised = above(firstWindow, otherWindow);
        if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(raised) << "the running window stayed under the other one";
    EXPECT_EQ(first.stop(SIGTERM, 20), 0);
    EXPECT_EQ(other.stop(SIGTERM, 20), 0);
}
