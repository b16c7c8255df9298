// A musician's practice session survives quitting: the larkspan program, offscreen, is
// driven by touches on its controls (the test build reads them from a pipe, see
// app/main/LarkspanTestInput.h): a song opened from the command line, from the music
// library or pasted by another program is played, paused at some arbitrary moment, slowed
// down, transposed, looped and marked; the program is ended with SIGTERM and started again
// without arguments, twice. Each launch shows the session exactly as it was left, and the
// song's record on disk holds it. Every wait is bounded.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Pasteboard.h"
#include "tests/testing/ChildProcess.h"
#include "tests/testing/PlayerInput.h"

namespace {

using lktest::ChildProcess;

std::string playerRelaunchProgram() { return std::string(LK_BINARY_DIR) + "/app/testing/larkspan"; }

constexpr int64_t kPlayerRelaunchSecond = 44100 * 256;

class PlayerRelaunch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(playerRelaunchProgram().c_str(), X_OK), 0) << "no " << playerRelaunchProgram();
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-relaunch-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        for (const char* sub : {"/songs", "/music/Album", "/run"}) std::filesystem::create_directories(dir_ + sub);
        ::chmod((dir_ + "/run").c_str(), 0700);
        ASSERT_EQ(::mkfifo(input().c_str(), 0600), 0);
    }
    void TearDown() override {
        ui::Pasteboard::setStorageDirectory("");
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    std::string input() const { return dir_ + "/input"; }
    std::vector<std::string> environment() const {
        std::vector<std::string> env = {"LARKSPAN_HOME=" + dir_ + "/home",
                                        "LARKSPAN_SCREENSHOT=" + dir_ + "/shot.png",
                                        "LARKSPAN_TEST_INPUT=" + input(),
                                        "LARKSPAN_MUSIC_DIR=" + dir_ + "/music",
                                        "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                        "SDL_VIDEODRIVER=offscreen",
                                        "SDL_AUDIODRIVER=dummy",
                                        "LARKSPAN_SCREEN=1024x768@1",
                                        "PATH=/usr/bin:/bin",
                                        lktest::leakCheckOptions()};
        for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        return env;
    }

    // `seconds` of a tone with a beat every half second, encoded by ffmpeg with `args`.
    bool makeSong(const std::string& path, double seconds, const std::string& args) {
        std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                          "\"sine=frequency=330:beep_factor=6:duration=" +
                          std::to_string(seconds) + "\" -ac 2 " + args + " '" + path + "' >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0 && std::filesystem::exists(path);
    }

    // The record of the last loaded song in the preferences file ("playPos" in frames).
    fnd::Dictionary lastSongRecord() {
        std::string file = dir_ + "/home/Library/Preferences/com.larkspan.Larkspan.plist";
        auto bytes = fnd::FileManager::defaultManager().contentsOfFile(file);
        if (!bytes.ok()) return {};
        auto parsed = fnd::plist::parse(*bytes);
        if (!parsed.ok() || !parsed->isDictionary()) return {};
        const fnd::Dictionary& prefs = parsed->dictionary();
        const fnd::Value* id = prefs.find("lastSongID");
        if (!id || !id->isNumber()) return {};
        const fnd::Value* record = prefs.find(std::to_string(id->unsignedValue()));
        return record && record->isDictionary() ? record->dictionary() : fnd::Dictionary{};
    }

    // Starts the player without arguments (a launch that reloads the last song) and waits
    // for the song to be open.
    bool relaunch(lktest::PlayerInput& session) {
        if (!session.start({playerRelaunchProgram()}, environment(), input())) return false;
        if (session.app.waitFor("loadAudioFile: opened", 60).empty()) return false;
        return session.until([](const lktest::PlayerReport& r) { return r.loaded; }).loaded;
    }

    // The session `left` comes back at two launches in a row, shown and on disk.
    void expectBackTwice(const lktest::PlayerReport& left) {
        for (int launch = 2; launch <= 3; ++launch) {
            SCOPED_TRACE("launch " + std::to_string(launch));
            lktest::PlayerInput again;
            ASSERT_TRUE(relaunch(again));
            lktest::PlayerReport back = again.report();
            EXPECT_EQ(back.pos, left.pos);
            EXPECT_EQ(back.speed, left.speed);
            EXPECT_EQ(back.pitch, left.pitch);
            EXPECT_EQ(back.loop, left.loop);
            EXPECT_EQ(back.in, left.in);
            EXPECT_EQ(back.out, left.out);
            EXPECT_EQ(back.markers, left.markers);
            EXPECT_EQ(back.title, left.title);
            // The engine's switches are not remembered: on at every launch.
            EXPECT_TRUE(back.transientLock);
            EXPECT_TRUE(back.autoBypass);
            EXPECT_EQ(again.app.stop(SIGTERM, 20), 0);
            EXPECT_EQ(lastSongRecord()["playPos"].doubleValue() * 256, double(left.pos));
        }
    }

    std::string dir_;
};

}  // namespace

TEST_F(PlayerRelaunch, ASongOpenedFromTheCommandLineComesBackAsItWasLeftAtEveryLaunch) {
    const std::string song = dir_ + "/songs/Practice.wav";
    ASSERT_TRUE(makeSong(song, 40, "-c:a pcm_s16le"));

    lktest::PlayerInput first;
    ASSERT_TRUE(first.start({playerRelaunchProgram(), song}, environment(), input()));
    ASSERT_FALSE(first.app.waitFor("loadAudioFile: opened", 60).empty());
    ASSERT_TRUE(first.until([](const lktest::PlayerReport& r) { return r.loaded; }).loaded);

    // Play; A after a second, a marker two seconds later, B one more second on: the loop
    // turns on and the playhead goes round it. Pause somewhere inside.
    ASSERT_TRUE(first.tap("play"));
    ASSERT_GE(first.until([](const lktest::PlayerReport& r) { return r.pos > kPlayerRelaunchSecond; }).pos, 0);
    ASSERT_TRUE(first.tap("loopA"));
    const int64_t a = first.report().in;
    ASSERT_GE(first.until([&](const lktest::PlayerReport& r) { return r.pos > a + 2 * kPlayerRelaunchSecond; }).pos, 0);
    ASSERT_TRUE(first.tap("mark"));
    const std::vector<int64_t> marked = first.report().markers;
    ASSERT_EQ(marked.size(), 1u);
    ASSERT_GE(first.until([&](const lktest::PlayerReport& r) { return r.pos > marked[0] + kPlayerRelaunchSecond; }).pos,
              0);
    ASSERT_TRUE(first.tap("loopB"));
    ASSERT_TRUE(first.until([](const lktest::PlayerReport& r) { return r.loop && r.pos < r.out; }).loop);
    ASSERT_TRUE(first.tap("play"));
    // Slower and higher: five steps of 5 %, two semitones.
    ASSERT_TRUE(first.tap("speedDown", 5));
    ASSERT_TRUE(first.tap("pitchUp", 2));
    // Both engine switches off.
    ASSERT_TRUE(first.tap("transientLock"));
    ASSERT_TRUE(first.tap("autoBypass"));

    const lktest::PlayerReport left = first.settled();
    ASSERT_GE(left.pos, 0);
    EXPECT_EQ(left.speed, 75);
    EXPECT_EQ(left.pitch, 200);
    EXPECT_TRUE(left.loop);
    EXPECT_EQ(left.in, a);
    EXPECT_EQ(left.markers, marked);
    EXPECT_FALSE(left.transientLock);
    EXPECT_FALSE(left.autoBypass);
    // Not a point a jump could land on: neither an end of the loop nor the marker.
    EXPECT_GT(left.pos, left.in);
    EXPECT_LT(left.pos, left.out);
    EXPECT_NE(left.pos, marked[0]);
    EXPECT_EQ(first.app.stop(SIGTERM, 20), 0);
    EXPECT_EQ(lastSongRecord()["playPos"].doubleValue() * 256, double(left.pos));

    expectBackTwice(left);
}

TEST_F(PlayerRelaunch, ALibrarySongAndAPastedSongComeBackAsTheyWereLeft) {
    ASSERT_TRUE(makeSong(dir_ + "/music/Album/01 Opening.m4a", 20,
                         "-c:a aac -metadata title=Opening -metadata artist=Ensemble -metadata album=Album"));
    const std::string clip = dir_ + "/songs/clip.wav";
    ASSERT_TRUE(makeSong(clip, 15, "-c:a pcm_s16le"));

    // The music library, reached by holding the songs button; the song picked by its row.
    {
        lktest::PlayerInput session;
        ASSERT_TRUE(session.start({playerRelaunchProgram()}, environment(), input()));
        ASSERT_FALSE(session.app.waitFor("ui: screenshot written to", 30).empty());
        ASSERT_TRUE(session.send("tap songs 1.2"));
        bool picked = false;
        auto deadline = lktest::after(30 * lktest::kLoadAllowance);
        while (!picked && std::chrono::steady_clock::now() < deadline) {
            picked = session.send("taptext Opening");
            if (!picked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(picked) << "the picker never showed the song";
        // The song may have opened while the tap's answer was on its way.
        ASSERT_FALSE(session.app.waitForSeenOrNext("loadAudioFile: opened", 60).empty());
        ASSERT_TRUE(session.until([](const lktest::PlayerReport& r) { return r.loaded; }).loaded);
        ASSERT_TRUE(session.tap("play"));
        ASSERT_GE(session.until([](const lktest::PlayerReport& r) { return r.pos > kPlayerRelaunchSecond; }).pos, 0);
        ASSERT_TRUE(session.tap("mark"));
        ASSERT_TRUE(session.tap("play"));
        ASSERT_TRUE(session.tap("pitchDown", 3));
        const lktest::PlayerReport left = session.settled();
        EXPECT_EQ(left.title, "Opening");
        EXPECT_EQ(left.pitch, -300);
        EXPECT_EQ(left.markers.size(), 1u);
        EXPECT_EQ(session.app.stop(SIGTERM, 20), 0);
        expectBackTwice(left);
    }

    // Audio another program pastes: the bytes on the pasteboard, then the paste URL opened
    // (handed to the running player by a second launch).
    {
        lktest::PlayerInput session;
        ASSERT_TRUE(relaunch(session));
        std::ifstream in(clip, std::ios::binary);
        fnd::Data bytes((std::istreambuf_iterator<char>(in)), {});
        ui::Pasteboard::setStorageDirectory(dir_ + "/run/larkspan/pasteboards");
        ASSERT_TRUE(ui::Pasteboard::general().setData(bytes, "com.larkspan.soundpaste"));
        ui::Pasteboard::setStorageDirectory("");
        // The second launch only hands the URL over: it takes no touches.
        std::vector<std::string> openerEnv = environment();
        std::erase_if(openerEnv, [](const std::string& e) { return e.rfind("LARKSPAN_TEST_INPUT=", 0) == 0; });
        ChildProcess opener;
        ASSERT_TRUE(opener.start({playerRelaunchProgram(), "Larkspan-1.0.soundpaste:?title=Pasted%20Tune&artist=Someone"},
                                 openerEnv, 2));
        EXPECT_EQ(opener.waitExit(30), 0);
        ASSERT_FALSE(session.app.waitFor("loadAudioFile: opened", 60).empty());
        const lktest::PlayerReport pasted =
            session.until([](const lktest::PlayerReport& r) { return r.loaded && r.title == "Pasted Tune"; });
        ASSERT_EQ(pasted.title, "Pasted Tune");
        ASSERT_TRUE(session.tap("play"));
        ASSERT_GE(session.until([](const lktest::PlayerReport& r) { return r.pos > kPlayerRelaunchSecond; }).pos, 0);
        ASSERT_TRUE(session.tap("play"));
        ASSERT_TRUE(session.tap("speedUp", 2));
        const lktest::PlayerReport left = session.settled();
        EXPECT_EQ(left.speed, 110);
        EXPECT_EQ(session.app.stop(SIGTERM, 20), 0);
        expectBackTwice(left);
    }
}
