// Quitting the larkspan program is prompt: SIGTERM (the window's close takes the same
// road) ends it without waiting out any of its bounds when nothing is being sent, whether the
// services it reports to answer (the local stand-in server, tools/standin) or cannot be
// reached; what the SDKs queued and could not send is still on disk for the next launch.
// The program (the tests' build, whose quit is the user's program's) runs offscreen with a
// song open. Every wait is bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/store/VZADatabase.h"
#include "tests/testing/ChildProcess.h"

namespace {

using lktest::ChildProcess;

// The factor on the quit's bounds (5 s for background tasks, 2 s for worker items).
constexpr int kQuitPatience = 4;

struct PlayerQuitTimeCase {
    const char* what;
    bool reachable;
};

class PlayerQuitTime : public ::testing::TestWithParam<PlayerQuitTimeCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(access(program().c_str(), X_OK), 0) << "no " << program();
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-quit-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    static std::string program() { return std::string(LK_BINARY_DIR) + "/app/testing/larkspan"; }

    // Services at `http` (and crash settings over HTTPS at `httpsHost`, trusted through
    // `caFile`), or nowhere: a port on this machine nothing listens on.
    std::vector<std::string> environment(const std::string& http, const std::string& httpsHost,
                                         const std::string& caFile) const {
        std::vector<std::string> env = {"LARKSPAN_HOME=" + dir_ + "/home", "SDL_VIDEODRIVER=offscreen",
                                        "SDL_AUDIODRIVER=dummy", "LARKSPAN_SCREEN=1024x768@1",
                                        "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + dir_,
                                        "LARKSPAN_ANALYTICS_URL=" + http, "LARKSPAN_ANALYTICS_CONFIG_URL=" + http,
                                        "LARKSPAN_AD_ATTRIBUTION_URL=" + http, "LARKSPAN_TELEMETRY_URL=" + http,
                                        "LARKSPAN_INSTALLATIONS_URL=" + http,
                                        "LARKSPAN_CRASH_SETTINGS_HOST=" + httpsHost,
                                        // The exit's own time is measured here, not the leak check's.
                                        lktest::leakCheckOptions() + ":detect_leaks=0",
                                        // Room for the quit's own work on a starved machine: what
                                        // hangs still outlasts the bounds, what is merely slow does not.
                                        "LARKSPAN_TEST_QUIT_PATIENCE=" + std::to_string(kQuitPatience)};
        if (!caFile.empty()) env.push_back("LARKSPAN_CA_FILE=" + caFile);
        for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        return env;
    }

    // The analytics store the app left, or "" when it made none.
    std::string measurementDatabase() const {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir_ + "/home", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename() == kVZADatabaseFileName) return it->path().string();
        return {};
    }

    std::string dir_;
};

}  // namespace

TEST_P(PlayerQuitTime, ASigtermEndsThePlayerPromptlyAndWhatCouldNotBeSentStays) {
    const PlayerQuitTimeCase& c = GetParam();
    ChildProcess standin;
    std::string http = "http://127.0.0.1:9", httpsHost = "127.0.0.1:9", caFile;
    if (c.reachable) {
        const std::string certificates = dir_ + "/certificates";
        ASSERT_TRUE(standin.start({std::string(LK_BINARY_DIR) + "/tools/standin-server", "--certificates",
                                   certificates},
                                  {"PATH=/usr/bin:/bin"}, 1));
        std::string line = standin.waitFor("http ", 30, true);
        std::string https = standin.waitFor("https ", 30, true);
        ASSERT_FALSE(line.empty() || https.empty()) << "the stand-in server did not start";
        std::istringstream(line.substr(5)) >> http;
        std::string httpsURL;
        std::istringstream(https.substr(6)) >> httpsURL;
        if (!http.empty() && http.back() == '/') http.pop_back();
        // "https://127.0.0.1:PORT/" -> "127.0.0.1:PORT"
        httpsHost = httpsURL.substr(httpsURL.find("//") + 2);
        if (!httpsHost.empty() && httpsHost.back() == '/') httpsHost.pop_back();
        caFile = certificates + "/ca.pem";
    }

    const std::string song = std::string(LK_SOURCE_DIR) + "/resources/Demo.m4a";
    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(std::string(c.what) + ", launch " + std::to_string(launch));
        ChildProcess app;
        std::vector<std::string> argv = {program()};
        if (launch == 1) argv.push_back(song);
        ASSERT_TRUE(app.start(argv, environment(http, httpsHost, caFile), 2));
        // The launch configured the SDKs before the song it opens loads.
        ASSERT_FALSE(app.waitFor("loadAudioFile: opened", 60).empty());
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(app.stop(SIGTERM, 45), 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        std::printf("[ quit     ] %s, launch %d: %.2f s from SIGTERM to exit\n", c.what, launch, seconds);
        EXPECT_TRUE(app.logged("applicationWillTerminate"));
        // With nothing in flight the quit waits out none of its bounds: no background task
        // is expired at the end of its time, and no worker item is still running when the
        // workers' time is up. (How long the quit takes on a given machine is measured by
        // the benchmarks; a busy machine stretches it without any fault, so the bounds here
        // are kQuitPatience times the program's own.)
        EXPECT_FALSE(app.logged("background task still running at exit"));
        EXPECT_FALSE(app.logged("work still running at exit"));
    }

    if (!c.reachable) {
        // What the analytics library recorded and could not send waits in its store.
        const std::string path = measurementDatabase();
        ASSERT_FALSE(path.empty()) << "no analytics store";
        fnd::Error error;
        auto database = VZADatabase::createAtPath(path, nullptr, &error);
        ASSERT_NE(database, nullptr) << error.description();
        auto rawEmpty = database->isRawEventsTableEmpty(&error);
        auto queueEmpty = database->isQueuedBundleTableEmpty(&error);
        ASSERT_TRUE(rawEmpty && queueEmpty);
        EXPECT_FALSE(*rawEmpty && *queueEmpty) << "the events of two launches are gone";
    }
    if (c.reachable) standin.stop(SIGTERM, 10);
}

INSTANTIATE_TEST_SUITE_P(ServicesUpOrDown, PlayerQuitTime,
                         ::testing::Values(PlayerQuitTimeCase{"services unreachable", false},
                                           PlayerQuitTimeCase{"services reachable", true}),
                         [](const ::testing::TestParamInfo<PlayerQuitTimeCase>& info) {
                             return std::string(info.param.reachable ? "Reachable" : "Unreachable");
                         });
