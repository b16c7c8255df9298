// The player in a real X window: starts a private Xvfb server, opens a song in the app,
// and through real X events (xdotool) plays it, sets an A/B loop and slows it down. The
// overview strip, grabbed from the X server several times, shows the playhead inside the
// loop each time and the waveform shows the loop region; the song's record, written when
// the app quits, holds a position inside the loop at the slower speed. Skipped when Xvfb,
// xdotool or ffmpeg are missing. Every wait is bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/player/PlayerScreenView.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/Theme.h"
#include "app/views/WaveformView.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "tests/testing/ChildProcess.h"

namespace {

using Child = lktest::ChildProcess;
using lktest::findProgram;

constexpr double kFrame = 44100.0;

struct Rect {
    int x, y, w, h;
};

// Where the player screen puts its parts in a 1024 × 768 window with a song open (no
// keyboard, no volume control: the default switches).
struct Layout {
    ui::Point loopA, loopB, speedDown, play;
    Rect waveform, overview;
};

Layout playerLayout() {
    PlayerScreenView screen;
    screen.setFrame({0, 0, 1024, 768});
    screen.zerocaseView->setHidden(true);
    screen.layoutIfNeeded();
    auto centre = [&](const ui::View& v) {
        return v.convertPointTo({v.bounds().width() / 2, v.bounds().height() / 2}, &screen);
    };
    auto rect = [&](const ui::View& v) {
        ui::Rect r = v.convertRectTo(v.bounds(), &screen);
        return Rect{int(std::ceil(r.x())), int(std::ceil(r.y())), int(r.width()), int(r.height())};
    };
    return {centre(*screen.loopAButton), centre(*screen.loopBButton), centre(*screen.speedDownButton),
            centre(*screen.playButton), rect(*screen.waveformView), rect(*screen.navigator)};
}

bool near(const ui::Color& a, const ui::Color& b, double tolerance = 0.04) {
    return std::abs(a.r - b.r) < tolerance && std::abs(a.g - b.g) < tolerance && std::abs(a.b - b.b) < tolerance;
}

// Columns of the overview strip above its envelope: the loop (its shading and its lines,
// blue; the lines fall between pixels and blend with their neighbours) and the playhead
// (the faded red).
struct StripReading {
    std::vector<int> loop;
    std::vector<int> playhead;
};

StripReading readStrip(const ui::Image& shot, const Rect& strip) {
    StripReading r;
    int y = strip.y + 4;
    for (int x = strip.x + 2; x < strip.x + strip.w - 2; ++x) {
        ui::Color c = shot.pixel(x, y);
        if (c.b > c.r + 0.15) r.loop.push_back(x);
        if (c.r > c.g + 0.15 && c.r > c.b + 0.15) r.playhead.push_back(x);
    }
    return r;
}

}  // namespace

TEST(PlayerXvfb, ALoopSetAndSlowedDownByRealEventsHoldsThePosition) {
    std::string xvfb = findProgram("Xvfb"), xdotool = findProgram("xdotool"), ffmpeg = findProgram("ffmpeg");
    if (xvfb.empty() || xdotool.empty() || ffmpeg.empty()) GTEST_SKIP() << "Xvfb, xdotool or ffmpeg not installed";
    const std::string program = std::string(LK_BINARY_DIR) + "/app/larkspan";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " was not built";

    std::string pattern = (std::filesystem::temp_directory_path() / "lk-player-xvfb-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};

    // 30 s of a tone with a beat every half second, so the waveform has a shape.
    const std::string song = dir + "/practice.wav";
    std::string make = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                       "\"sine=frequency=330:beep_factor=6:duration=30\" -ac 2 -c:a pcm_s16le '" +
                       song + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);

    lktest::XvfbServer server;
    ASSERT_TRUE(server.start("1024x768x24", {"PATH=/usr/bin:/bin"})) << "Xvfb did not start";
    std::vector<std::string> env = {"LARKSPAN_HOME=" + dir + "/home", "DISPLAY=" + server.display(),
                                    "SDL_AUDIODRIVER=dummy", "SDL_RENDER_DRIVER=software",
                                    "LARKSPAN_SCREEN=1024x768@1", "PATH=/usr/bin:/bin",
                                    lktest::leakCheckOptions() + ":detect_leaks=0"};
    for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);

    Child app;
    ASSERT_TRUE(app.start({program, song}, env, 2));
    ASSERT_FALSE(app.waitFor("loadAudioFile: opened", 60).empty()) << "the song did not open";

    Child search;
    ASSERT_TRUE(search.start({xdotool, "search", "--sync", "--onlyvisible", "--name", "."}, env, 1));
    std::string window = search.waitFor("", 15, true);
    search.waitExit(5);
    ASSERT_FALSE(window.empty()) << "no window on the X server";

    const Layout at = playerLayout();
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), xdotool);
        Child c;
        return c.start(args, env, 1) && c.waitExit(15) == 0;
    };
    auto click = [&](ui::Point p, int repeat = 1) {
        return xdo({"mousemove", "--window", window, std::to_string(int(p.x)), std::to_string(int(p.y)), "click",
                    "--repeat", std::to_string(repeat), "--delay", "400", "1"});
    };
    auto pause = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    // The X server's screen now, and what its overview strip shows.
    const std::string shotPath = dir + "/shot.png";
    auto grab = [&](StripReading& strip) -> ui::ImagePtr {
        std::filesystem::remove(shotPath);
        std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f x11grab -video_size 1024x768 -i " +
                              server.display() + " -frames:v 1 '" + shotPath + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return nullptr;
        auto image = ui::Image::fromFile(shotPath);
        if (!image.ok()) return nullptr;
        strip = readStrip(**image, at.overview);
        return *image;
    };
    // The app is as slow as the machine is busy: each step waits (bounded) until the strip
    // shows the song has played on far enough, rather than for a time.
    const double columnsPerSecond = at.overview.w / 30.0;
    auto waitForStrip = [&](const std::function<bool(const StripReading&)>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + lktest::allowingForLoad(90);
        while (std::chrono::steady_clock::now() < deadline) {
            StripReading strip;
            if (grab(strip) && ready(strip)) return true;
            pause(0.2);
        }
        return false;
    };

    // Play with the space bar, A a second in, B once the song has played on for a second.
    xdo({"windowactivate", "--sync", window});  // focus for the key (a bare server may refuse)
    ASSERT_TRUE(xdo({"key", "--window", window, "space"}));
    ASSERT_TRUE(waitForStrip([&](const StripReading& strip) {
        return !strip.playhead.empty() && strip.playhead.front() >= at.overview.x + columnsPerSecond;
    })) << "the song did not play";
    ASSERT_TRUE(click(at.loopA));
    ASSERT_TRUE(waitForStrip([&](const StripReading& strip) {
        // A alone shades the strip from A to the song's end.
        return !strip.loop.empty() && !strip.playhead.empty() &&
               strip.playhead.front() >= strip.loop.front() + columnsPerSecond;
    })) << "A was not set, or the song did not play on";
    ASSERT_TRUE(click(at.loopB));
    // Slow down: five steps of 5 % (the taps are apart enough not to be a hold).
    ASSERT_TRUE(click(at.speedDown, 5));

    // Over several seconds the playhead stays between the loop's lines on the strip.
    ui::ImagePtr shot;
    StripReading last;
    int seen = 0;
    for (int i = 0; i < 4; ++i) {
        pause(0.9);
        StripReading strip;
        shot = grab(strip);
        ASSERT_TRUE(shot) << "grab " << i;
        // Kept beside the build for a look after the run.
        std::filesystem::copy_file(shotPath, std::string(LK_BINARY_DIR) + "/player-xvfb-loop.png",
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_GE(strip.loop.size(), 10u) << "grab " << i;
        last = strip;
        // Just after a wrap the playhead sits on A's line, which hides it.
        if (strip.playhead.empty()) continue;
        ++seen;
        int mid = strip.playhead[strip.playhead.size() / 2];
        // The playhead (3 wide, half opaque) and the loop's lines and shading are placed to
        // the fraction of a pixel and blended. A playhead that has just wrapped round to A
        // covers the column of A's line too, and that column, red over blue, passes neither
        // reading: its middle red column may then be two left of the loop's first blue one.
        EXPECT_GE(mid, strip.loop.front() - 2) << "grab " << i;
        EXPECT_LE(mid, strip.loop.back() + 1) << "grab " << i;
    }
    EXPECT_GE(seen, 2) << "the playhead was hidden in most grabs";
    // The loop region is shaded on the waveform (the playhead's side of it at least).
    int shaded = 0;
    for (int y = at.waveform.y + 25; y < at.waveform.y + at.waveform.h - 5; y += 4)
        for (int x = at.waveform.x; x < at.waveform.x + at.waveform.w; x += 2)
            shaded += near(shot->pixel(x, y), ThemeLoopColor);
    EXPECT_GT(shaded, 200) << "no loop region on the waveform";

    // Quitting saves the song's record: looping, slower, the position inside the loop.
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
    fnd::Value record;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/home/Library/Preferences")) {
        auto bytes = fnd::FileManager::defaultManager().contentsOfFile(entry.path().string());
        if (!bytes.ok()) continue;
        auto parsed = fnd::plist::parse(*bytes);
        if (!parsed.ok() || !parsed->isDictionary()) continue;
        for (const auto& [key, value] : parsed->dictionary())
            if (value.isDictionary() && value.dictionary().contains("loopEnabled")) record = value;
    }
    ASSERT_TRUE(record.isDictionary()) << "no song record was saved";
    const fnd::Dictionary& r = record.dictionary();
    EXPECT_TRUE(r["loopEnabled"].boolValue());
    EXPECT_EQ(r["speed"].integerValue(), 75);
    const double in = r["loopIn"].doubleValue(), out = r["loopOut"].doubleValue(), pos = r["playPos"].doubleValue();
    // B was set once the strip showed a second of song past A; the grab and the click take
    // their own time, longer on a busy machine, so the loop is as long as the strip shows it,
    // and it ends before the song does (A alone would shade the strip to its end).
    EXPECT_GT((out - in) / kFrame, 0.9);
    EXPECT_LT(last.loop.back(), at.overview.x + at.overview.w - 2 - columnsPerSecond) << "B was not set";
    EXPECT_NEAR((out - in) / kFrame, (last.loop.back() - last.loop.front()) / columnsPerSecond, 0.5);
    EXPECT_GE(pos, in);
    EXPECT_LE(pos, out);
}
