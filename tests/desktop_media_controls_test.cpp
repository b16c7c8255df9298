// The larkspan program on a session bus, driven by the desktop's own tools (gdbus and
// busctl) as a shell's media controls would: it publishes itself as an MPRIS player,
// shows the song it opened, plays, pauses and seeks on command, and answers malformed
// calls with errors while it goes on playing. Runs under dbus-run-session (the CTest entry
// "e2e_media_controls_on_session_bus"); every wait is bounded.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/testing/AudioFixtures.h"
#include "platform/media/testing/SessionBusClient.h"
#include "tests/testing/ChildProcess.h"

namespace {

using lktest::ChildProcess;

constexpr const char* kPlayer = "org.mpris.MediaPlayer2.larkspan";

struct Output {
    int status = -1;
    std::string text;  // standard output and error together
};

// Runs a shell command of fixed words (no outside input reaches the shell).
Output run(const std::string& command) {
    Output out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.text.append(buf, n);
    int st = ::pclose(pipe);
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// How long one call may wait for the player's answer (a few milliseconds on a quiet machine).
constexpr int kDesktopMediaControlsCallSeconds = int(10 * lktest::kLoadAllowance);

Output gdbus(const std::string& method, const std::string& args = "") {
    return run("gdbus call --session --timeout " + std::to_string(kDesktopMediaControlsCallSeconds) + " -d " + kPlayer +
               " -o /org/mpris/MediaPlayer2 -m " + method + (args.empty() ? "" : " " + args));
}
Output property(const std::string& name) {
    return gdbus("org.freedesktop.DBus.Properties.Get", std::string("org.mpris.MediaPlayer2.Player ") + name);
}
Output busctl(const std::string& args) {
    return run("busctl --user --timeout=" + std::to_string(kDesktopMediaControlsCallSeconds) + " call " + kPlayer +
               " /org/mpris/MediaPlayer2 " + args);
}

// Asks again (a few times a second) until `done` or `seconds` (times kLoadAllowance) pass.
bool eventually(const std::function<bool()>& done, double seconds) {
    auto deadline = lktest::after(seconds * lktest::kLoadAllowance);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class DesktopMediaControlsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        LK_REQUIRE_TEST_SESSION_BUS();
        program = std::string(LK_BINARY_DIR) + "/app/larkspan";
        if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << program;
        if (run("command -v gdbus && command -v busctl").status != 0) GTEST_SKIP() << "no gdbus or busctl";
        char pattern[] = "/tmp/lk-mpris-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        song = dir + "/Nocturne.m4a";
        // Two minutes: the song plays in real time while the test makes eight calls through
        // gdbus and busctl, each of which a starved machine may take seconds over; it must
        // still be playing after the last one.
        auto samples = audio::testing::render(audio::testing::songSignal, 44100, 2, 44100 * 120);
        ASSERT_TRUE(audio::testing::encode(
            samples, 44100, 2, "-c:a aac -b:a 128k -metadata title=Nocturne -metadata artist=Duo", song));
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::vector<std::string> environment() const {
        std::vector<std::string> env = {"LARKSPAN_HOME=" + dir + "/home", "SDL_AUDIODRIVER=dummy",
                                        "SDL_VIDEODRIVER=offscreen", "LARKSPAN_SCREEN=1024x768@1",
                                        "PATH=/usr/bin:/bin"};
        for (const char* name : {"HOME", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        env.push_back(lktest::leakCheckOptions());
        return env;
    }
    std::string program, dir, song;
};

TEST_F(DesktopMediaControlsE2E, ShellControlsThePlayer) {
    ChildProcess app;
    ASSERT_TRUE(app.start({program, song}, environment(), 2));
    ASSERT_FALSE(app.waitFor("media: the player is on the session bus as org.mpris.MediaPlayer2.larkspan", 30)
                     .empty());
    // The song's load and the bus registration run apart: either may be written first.
    ASSERT_FALSE(app.waitForSeenOrNext("loadAudioFile: opened", 60).empty()) << [&] {
        std::string out = "the app wrote:\n";  // what it was doing instead
        for (const auto& line : app.lines) out += "  " + line + "\n";
        return out;
    }();

    // The shell reads the song and its state.
    ASSERT_TRUE(
        eventually([] { return property("Metadata").text.find("mpris:length") != std::string::npos; }, 20));
    Output metadata = property("Metadata");
    EXPECT_NE(metadata.text.find("'xesam:title': <'Nocturne'>"), std::string::npos) << metadata.text;
    EXPECT_NE(metadata.text.find("'xesam:artist': <['Duo']>"), std::string::npos) << metadata.text;
    EXPECT_NE(metadata.text.find("'mpris:length': <int64 120000000>"), std::string::npos) << metadata.text;
    EXPECT_NE(property("PlaybackStatus").text.find("'Paused'"), std::string::npos);

    // Play, and the position runs.
    ASSERT_EQ(gdbus("org.mpris.MediaPlayer2.Player.PlayPause").status, 0);
    EXPECT_NE(property("PlaybackStatus").text.find("'Playing'"), std::string::npos);

    // Seek forward 5 s through busctl: the position is then past 5 s.
    Output seek = busctl("org.mpris.MediaPlayer2.Player Seek x 5000000");
    ASSERT_EQ(seek.status, 0) << seek.text;
    Output position = busctl("org.freedesktop.DBus.Properties Get ss org.mpris.MediaPlayer2.Player Position");
    long long us = 0;
    ASSERT_EQ(std::sscanf(position.text.c_str(), "v x %lld", &us), 1) << position.text;
    EXPECT_GE(us, 5'000'000);
    EXPECT_LT(us, 120'000'000);

    // Malformed calls get errors; the player goes on.
    for (const char* bad :
         {"org.mpris.MediaPlayer2.Player Seek s later",
          "org.mpris.MediaPlayer2.Player SetPosition ox /org/larkspan/track/999 1000000",
          "org.mpris.MediaPlayer2.Player Seek x 9223372036854775807",
          "org.freedesktop.DBus.Properties Set ssv org.mpris.MediaPlayer2.Player Rate s fast"}) {
        Output r = busctl(bad);
        EXPECT_NE(r.status, 0) << bad << ": " << r.text;
    }
    EXPECT_NE(property("PlaybackStatus").text.find("'Playing'"), std::string::npos);

    ASSERT_EQ(gdbus("org.mpris.MediaPlayer2.Player.Pause").status, 0);
    EXPECT_NE(property("PlaybackStatus").text.find("'Paused'"), std::string::npos);

    // The orderly quit and, in a sanitized build, the leak check after it: as long as the
    // other tests give the player.
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
}

}  // namespace
