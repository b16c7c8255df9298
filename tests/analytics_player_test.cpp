// The player's analytics end to end: the larkspan program, configured at the end of its
// launch, starts analytics by name and, when it is quit, uploads its automatic events to the
// analytics stand-in; a relaunch of the same install repeats none of them. Every wait is
// bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/ChildProcess.h"
#include "tools/analytics-service/AnalyticsService.h"

namespace {

using lktest::ChildProcess;

std::string analyticsPlayerProgram() {
    return std::string(LK_BINARY_DIR) + "/app/larkspan";
}

class AnalyticsPlayer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(analyticsPlayerProgram().c_str(), X_OK) != 0)
            GTEST_SKIP() << "no " << analyticsPlayerProgram();
        char pattern[] = "/tmp/lk-analytics-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        service_.stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::vector<std::string> environment() const {
        const std::string url = service_.baseURL();
        std::vector<std::string> env = {"LARKSPAN_HOME=" + dir_ + "/home",
                                        "SDL_VIDEODRIVER=offscreen",
                                        "SDL_AUDIODRIVER=dummy",
                                        "LARKSPAN_SCREEN=1024x768@1",
                                        "PATH=/usr/bin:/bin",
                                        "LARKSPAN_ANALYTICS_URL=" + url,
                                        "LARKSPAN_ANALYTICS_CONFIG_URL=" + url,
                                        "LARKSPAN_AD_ATTRIBUTION_URL=" + url};
        for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        env.push_back(lktest::leakCheckOptions());
        return env;
    }
    // Launches the program, lets it come up (and, when `untilUploaded`, send what it has),
    // and quits it as the system would.
    void runOnce(bool untilUploaded) {
        ChildProcess app;
        ASSERT_TRUE(app.start({analyticsPlayerProgram()}, environment(), 2));
        ASSERT_FALSE(app.waitFor("Analytics collection enabled", 30).empty());
        if (untilUploaded) {
            for (size_t n = 1; n < 8 && !has(seen().events, "_e"); ++n) service_.waitForRequests(n, 30);
        }
        const int status = app.stop(SIGTERM, 30);
        std::string log;
        for (const auto& line : app.lines) log += line + "\n";
        EXPECT_EQ(status, 0) << log;
    }
    struct Seen {
        std::vector<std::string> events;
        std::vector<std::string> userProperties;
        std::string appInstanceID;
    };
    Seen seen() const {
        Seen out;
        for (const auto& upload : service_.uploads())
            for (const auto& bundle : upload.bundles) {
                out.events.insert(out.events.end(), bundle.eventNames.begin(), bundle.eventNames.end());
                for (const auto& [name, value] : bundle.userProperties) out.userProperties.push_back(name);
                out.appInstanceID = bundle.appInstanceID;
            }
        return out;
    }
    static bool has(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    analytics_service::Service service_;
    std::string dir_;
};

}  // namespace

TEST_F(AnalyticsPlayer, AQuitUploadsTheFirstOpenWithItsSessionAndARelaunchRepeatsNone) {
    runOnce(true);
    const Seen first = seen();
    EXPECT_TRUE(has(first.events, "_f"));
    EXPECT_TRUE(has(first.events, "_s"));
    EXPECT_TRUE(has(first.events, "_e"));
    EXPECT_TRUE(has(first.userProperties, "_fot"));
    EXPECT_TRUE(has(first.userProperties, "_fi"));
    EXPECT_FALSE(first.appInstanceID.empty());

    service_.clear();
    runOnce(false);
    const Seen second = seen();
    std::string heard = first.appInstanceID + " vs " + second.appInstanceID + ": ";
    for (const auto& e : second.events) heard += e + " ";
    for (const char* name : {"_f", "_s"}) EXPECT_FALSE(has(second.events, name)) << name << ": " << heard;
    if (!second.appInstanceID.empty()) {
        EXPECT_EQ(first.appInstanceID, second.appInstanceID);
    }
}

// A campaign link and a song handed to the running player by later launches: the app-delegate
// proxy lets analytics see both (the link becomes a campaign event) and the player still
// loads the song.
TEST_F(AnalyticsPlayer, OpenedURLsReachAnalyticsAndTheSongStillLoads) {
    const std::string song = dir_ + "/handed over.ogg";
    const std::string make =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "\"sine=frequency=440:duration=3\" -ac 2 -c:a libvorbis '" +
        song + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no ffmpeg to make a song";
    ChildProcess app;
    ASSERT_TRUE(app.start({analyticsPlayerProgram()}, environment(), 2));
    ASSERT_FALSE(app.waitFor("Analytics collection enabled", 30).empty());
    for (const std::string& handed :
         {std::string("larkspan://practice?utm_source=newsletter&utm_medium=email&utm_campaign=spring"),
          song}) {
        ChildProcess second;
        ASSERT_TRUE(second.start({analyticsPlayerProgram(), handed}, environment(), 2));
        EXPECT_EQ(second.waitExit(20), 0);
    }
    ASSERT_FALSE(app.waitFor("loadAudioFile: opened", 60).empty());
    // Quitting uploads what was stored, the campaign event among it.
    EXPECT_EQ(app.stop(SIGTERM, 30), 0);
    EXPECT_TRUE(has(seen().events, "_cmp"));
}
