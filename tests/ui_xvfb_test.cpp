// The toolkit in a real X window: starts a private Xvfb server, runs the demo program on
// it, clicks and drags through real X events (xdotool) and checks that the controls report
// what they did. Skipped when Xvfb or xdotool are not installed. Every wait is bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/testing/ChildProcess.h"

extern char** environ;

namespace {

using Child = lktest::ChildProcess;
using lktest::findProgram;

// Runs a program to completion (at most `seconds`); true when it exited with status 0.
bool run(const std::vector<std::string>& argv, const std::vector<std::string>& env, double seconds = 10) {
    Child c;
    if (!c.start(argv, env, 1)) return false;
    return c.waitExit(seconds) == 0;
}

std::vector<std::string> baseEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=", "LARKSPAN_SCREENSHOT=",
                                 "LARKSPAN_SCREEN=", "XAUTHORITY="})
            if (s.rfind(drop, 0) == 0) s.clear();
        if (s.rfind("LSAN_OPTIONS=", 0) == 0) s.clear();
        if (!s.empty()) env.push_back(s);
    }
    // No leak check at the demo's exit: the X and GL libraries have no frame pointers, so
    // the fast unwinder loses the stacks of their lifetime allocations and no suppression
    // can match them (the exact unwinder makes the demo too slow to start). The toolkit's
    // own leaks are checked by its in-process tests.
    env.push_back(lktest::leakCheckOptions() + ":detect_leaks=0");
    return env;
}

TEST(UiXvfb, ControlsReactToRealXEvents) {
    std::string xvfb = findProgram("Xvfb");
    std::string xdotool = findProgram("xdotool");
    if (xvfb.empty() || xdotool.empty()) GTEST_SKIP() << "Xvfb or xdotool not installed";
    std::string demo = std::string(LK_BINARY_DIR) + "/tools/larkspan-ui-demo";
    ASSERT_EQ(access(demo.c_str(), X_OK), 0) << demo << " was not built";

    lktest::XvfbServer server;
    ASSERT_TRUE(server.start("1024x768x24", baseEnvironment())) << "Xvfb did not start";
    const std::string& display = server.display();

    std::vector<std::string> env = baseEnvironment();
    env.push_back("DISPLAY=" + display);
    env.push_back("LARKSPAN_SCREEN=480x360@1");
    env.push_back("SDL_RENDER_DRIVER=software");
    Child app;
    ASSERT_TRUE(app.start({demo}, env, 1));
    std::string ready = app.waitFor("ready", 15, true);
    ASSERT_FALSE(ready.empty()) << "the demo never showed a frame";
    std::string window = ready.substr(ready.find("window=") + 7);
    window = window.substr(0, window.find(' '));
    ASSERT_NE(window, "0") << "the demo ran offscreen instead of in the X window";
    std::map<std::string, std::pair<int, int>> at;
    for (int i = 0; i < 4; ++i) {
        std::string l = app.waitFor("layout", 5, true);
        ASSERT_FALSE(l.empty());
        std::istringstream in(l);
        std::string word, name;
        int x = 0, y = 0;
        in >> word >> name >> x >> y;
        at[name] = {x, y};
    }
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), xdotool);
        return run(args, env);
    };
    auto pos = [&](const std::string& name, int dx = 0) {
        return std::vector<std::string>{std::to_string(at[name].first + dx), std::to_string(at[name].second)};
    };
    auto click = [&](const std::string& name, int repeat = 1) {
        std::vector<std::string> args{"mousemove", "--window", window};
        auto p = pos(name);
        args.insert(args.end(), p.begin(), p.end());
        args.insert(args.end(), {"click", "--repeat", std::to_string(repeat), "--delay", "80", "1"});
        return xdo(args);
    };

    ASSERT_TRUE(click("button"));
    EXPECT_EQ(app.waitFor("button", 5, true), "button tapped 1");
    ASSERT_TRUE(click("button"));
    EXPECT_EQ(app.waitFor("button", 5, true), "button tapped 2");
    ASSERT_TRUE(click("switch"));
    EXPECT_EQ(app.waitFor("switch", 5, true), "switch on");
    ASSERT_TRUE(click("pad", 2));
    EXPECT_EQ(app.waitFor("double", 5, true), "double tap");

    // Drag the slider's thumb far past the window's right edge: the pressed mouse is still
    // tracked outside the window, and the value stops at the end of the track.
    std::vector<std::string> drag{"mousemove", "--window", window};
    auto from = pos("thumb"), mid = pos("thumb", 100), beyond = pos("thumb", 700);
    drag.insert(drag.end(), from.begin(), from.end());
    drag.insert(drag.end(), {"mousedown", "1", "sleep", "0.1", "mousemove", "--window", window});
    drag.insert(drag.end(), mid.begin(), mid.end());
    drag.insert(drag.end(), {"sleep", "0.1", "mousemove", "--window", window});
    drag.insert(drag.end(), beyond.begin(), beyond.end());
    drag.insert(drag.end(), {"sleep", "0.1", "mouseup", "1"});
    ASSERT_TRUE(xdo(drag));
    EXPECT_EQ(app.waitFor("slider", 5, true), "slider 1.00");

    ASSERT_TRUE(xdo({"key", "--window", window, "a"}));
    EXPECT_EQ(app.waitFor("key", 5, true), "key a");

    // The window leaves the screen saver alone until the app keeps the screen on.
    ASSERT_TRUE(xdo({"key", "--window", window, "k"}));
    EXPECT_EQ(app.waitFor("screensaver", 5, true), "screensaver was enabled, now disabled");
    ASSERT_TRUE(xdo({"key", "--window", window, "k"}));
    EXPECT_EQ(app.waitFor("screensaver", 5, true), "screensaver was disabled, now enabled");

    // SIGTERM ends the app the orderly way.
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.waitFor("terminated", 5, true), "terminated");
    EXPECT_EQ(app.stop(), 0);
}

}  // namespace
