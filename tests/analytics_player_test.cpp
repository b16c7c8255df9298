// The player's analytics end to end: the larkspan program, configured at the end of its
// launch, starts analytics by name and, when it is quit, uploads its automatic events to the
// analytics stand-in; a relaunch of the same install repeats none of them. With the
// stand-in serving an audience and a short session timeout, the player's real use (settings
// opened and closed on a private X server) reaches the service as engagement time, its
// backgrounding, the audience's results and a new session on the next launch. Every wait is
// bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/player/PlayerScreenView.h"
#include "platform/ui/Button.h"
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
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-analytics-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        service_.stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::vector<std::string> environment() const {
        const std::string url = service_.baseURL();
        std::vector<std::string> env = {
            "LARKSPAN_HOME=" + dir_ + "/home",
            display_.empty() ? "SDL_VIDEODRIVER=offscreen" : "DISPLAY=" + display_,
            "SDL_AUDIODRIVER=dummy",
            "LARKSPAN_SCREEN=1024x768@1",
            "PATH=/usr/bin:/bin",
            "LARKSPAN_ANALYTICS_URL=" + url,
            "LARKSPAN_ANALYTICS_CONFIG_URL=" + url,
            "LARKSPAN_AD_ATTRIBUTION_URL=" + url};
        for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        // On an X display the video driver's libraries are unloaded at quit, leaving what they
        // never freed with no module to name (so no suppression can match): leaks are checked
        // in the offscreen runs only, as the launch tests do.
        env.push_back(lktest::leakCheckOptions() + (display_.empty() ? "" : ":detect_leaks=0"));
        return env;
    }
    // Launches the program (with `song`, when given), lets it come up (and, when
    // `untilUploaded`, send what it has), lets `use` drive it, and quits it as the system would.
    void runOnce(bool untilUploaded, const std::function<void(ChildProcess&)>& use = {},
                 const std::string& song = "") {
        ChildProcess app;
        std::vector<std::string> arguments = {analyticsPlayerProgram()};
        if (!song.empty()) arguments.push_back(song);
        ASSERT_TRUE(app.start(arguments, environment(), 2));
        ASSERT_FALSE(app.waitFor("Analytics collection enabled", 30).empty());
        if (untilUploaded) {
            for (size_t n = 1; n < 8 && !has(seen().events, "_e"); ++n) service_.waitForRequests(n, 30);
        }
        if (use) use(app);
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

    // Every event of every bundle received, in order, with its parameters as printed.
    struct ReceivedEvent {
        std::string name;
        std::map<std::string, std::string> parameters;
    };
    std::vector<ReceivedEvent> receivedEvents() const {
        std::vector<ReceivedEvent> out;
        for (const auto& upload : service_.uploads())
            for (const auto& bundle : upload.bundles)
                for (size_t i = 0; i < bundle.eventNames.size(); ++i)
                    out.push_back({bundle.eventNames[i], bundle.eventParameters[i]});
        return out;
    }
    static long long numberParameter(const ReceivedEvent& event, const std::string& name) {
        auto it = event.parameters.find(name);
        return it == event.parameters.end() ? -1 : std::atoll(it->second.c_str());
    }
    // The results of one audience in every bundle that carries it, in order.
    std::vector<analytics_service::AudienceResultSummary> audienceResults(int32_t audienceID) const {
        std::vector<analytics_service::AudienceResultSummary> out;
        for (const auto& upload : service_.uploads())
            for (const auto& bundle : upload.bundles)
                for (const auto& result : bundle.audiences)
                    if (result.audienceID == audienceID) out.push_back(result);
        return out;
    }

    analytics_service::Service service_;
    std::string dir_;
    std::string display_;  // a private X server's display, when the test drives the window
};

// The player's window on a private X server, clicked through xdotool.
class AnalyticsPlayerWindow {
  public:
    AnalyticsPlayerWindow(std::string xdotool, std::vector<std::string> env)
        : xdotool_(std::move(xdotool)), env_(std::move(env)) {}
    bool find() {
        ChildProcess search;
        if (!search.start({xdotool_, "search", "--sync", "--onlyvisible", "--name", "."}, env_, 1))
            return false;
        window_ = search.waitFor("", 15, true);
        search.waitExit(5);
        return !window_.empty();
    }
    bool click(ui::Point p) {
        return run({"mousemove", "--window", window_, std::to_string(int(p.x)), std::to_string(int(p.y)),
                    "click", "1"});
    }
    // A key pressed in the window, focused first (a bare server may refuse the key otherwise).
    bool key(const std::string& name) {
        run({"windowactivate", "--sync", window_});
        return run({"key", "--window", window_, name});
    }

  private:
    bool run(std::vector<std::string> args) {
        args.insert(args.begin(), xdotool_);
        ChildProcess c;
        return c.start(args, env_, 1) && c.waitExit(15) == 0;
    }
    std::string xdotool_;
    std::vector<std::string> env_;
    std::string window_;
};

// Where the settings button sits on the 1024 x 768 player screen.
ui::Point analyticsPlayerSettingsButton() {
    PlayerScreenView screen;
    screen.setFrame({0, 0, 1024, 768});
    screen.zerocaseView->setHidden(true);
    screen.layoutIfNeeded();
    const ui::View& button = *screen.toolsButton;
    return button.convertPointTo({button.bounds().width() / 2, button.bounds().height() / 2}, &screen);
}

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

TEST_F(AnalyticsPlayer, SettingsUseReachesTheServiceAsEngagementAudienceResultsAndANewSessionLater) {
    const std::string xdotool = lktest::findProgram("xdotool");
    if (lktest::findProgram("Xvfb").empty() || xdotool.empty())
        GTEST_SKIP() << "Xvfb or xdotool not installed";
    std::string problem;
    auto config = analytics_service::configFromText(
        "app_id 1:448812730519:ios:5b1f0e2a9c7d3e41\n"
        "session_timeout 1\n"
        "audience 7\n"
        "event_filter 1 first_open\n"
        "event_filter 2 session_start count=gt:0\n",
        &problem);
    ASSERT_TRUE(config) << problem;
    service_.serveConfig(config);

    // First launch on a private X server with the demo song: the install's first upload,
    // the song played (space bar), then the settings opened and closed (a tap beside the
    // popover closes it), then the quit.
    lktest::XvfbServer server;
    ASSERT_TRUE(server.start("1024x768x24", {"PATH=/usr/bin:/bin"})) << "Xvfb did not start";
    display_ = server.display();
    const std::string song = std::string(LK_SOURCE_DIR) + "/resources/Demo.m4a";
    runOnce(
        true,
        [&](ChildProcess& app) {
            std::vector<std::string> env = {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
            AnalyticsPlayerWindow window(xdotool, env);
            ASSERT_TRUE(window.find()) << "no window on the X server";
            ASSERT_FALSE(app.waitForSeenOrNext("loadAudioFile: opened", 60).empty())
                << "the song did not open";
            ASSERT_TRUE(window.key("space"));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ASSERT_TRUE(window.click(analyticsPlayerSettingsButton()));
            ASSERT_FALSE(app.waitFor("ToolsViewController.loadView", 15).empty())
                << "the settings did not open";
            // Some seconds of use, so the engagement is the user's and not the first open's.
            // The settings' screen counts from when it appears, which a busy machine puts
            // well after their view loads; a change of screen under a second after it logs
            // no engagement, so the stay allows for that.
            std::this_thread::sleep_for(std::chrono::duration<double>(2 * lktest::kLoadAllowance));
            ASSERT_TRUE(window.click({12, 756}));
            // The quit must not overtake the close on a busy machine.
            ASSERT_FALSE(app.waitFor("ToolsViewController.viewDidDisappear", 60).empty())
                << "the settings did not close";
            std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        song);
    // This install's first open with its session and engagement, and its first-open user
    // properties.
    const Seen firstSeen = seen();
    for (const char* name : {"_f", "_s", "_e"}) EXPECT_TRUE(has(firstSeen.events, name)) << name;
    for (const char* name : {"_fot", "_fi"}) EXPECT_TRUE(has(firstSeen.userProperties, name)) << name;
    const auto first = receivedEvents();
    std::string heard;
    for (const auto& event : first) {
        heard += event.name;
        for (const auto& [name, value] : event.parameters) heard += " " + name + "=" + value;
        heard += "; ";
    }
    auto named = [&](const char* name) {
        std::vector<ReceivedEvent> out;
        for (const auto& event : first)
            if (event.name == name) out.push_back(event);
        return out;
    };
    ASSERT_EQ(named("_s").size(), 1u) << heard;
    EXPECT_EQ(numberParameter(named("_s")[0], "_sno"), 1) << heard;
    // The engagement events cover the run (the first open's own "_e" carries 1 ms; the
    // others are cut at each change of screen and at the quit).
    long long engaged = 0;
    for (const auto& event : named("_e")) engaged += numberParameter(event, "_et");
    EXPECT_GE(engaged, 3000) << heard;
    EXPECT_LT(engaged, 600'000) << heard;
    EXPECT_EQ(named("_ab").size(), 1u) << heard;

    // Every screen the player showed: its own, the settings over it (the player's as the
    // previous screen), then its own again with the instance ID it had.
    const auto views = named("_vs");
    ASSERT_GE(views.size(), 3u) << heard;
    auto text = [](const ReceivedEvent& event, const char* name) {
        auto it = event.parameters.find(name);
        return it == event.parameters.end() ? std::string("-") : it->second;
    };
    EXPECT_EQ(text(views[0], "_sc"), "\"LarkspanViewController\"") << heard;
    EXPECT_EQ(text(views[1], "_sc"), "\"ToolsViewController\"") << heard;
    EXPECT_EQ(text(views[1], "_pc"), "\"LarkspanViewController\"") << heard;
    EXPECT_EQ(text(views[1], "_pi"), text(views[0], "_si")) << heard;
    EXPECT_NE(text(views[1], "_si"), text(views[0], "_si")) << heard;
    EXPECT_EQ(text(views[2], "_sc"), "\"LarkspanViewController\"") << heard;
    EXPECT_EQ(text(views[2], "_si"), text(views[0], "_si")) << heard;
    EXPECT_EQ(text(views[2], "_pi"), text(views[1], "_si")) << heard;
    // Leaving the settings after two seconds there logged their engagement with their screen.
    long long onSettings = 0;
    for (const auto& event : named("_e"))
        if (text(event, "_si") == text(views[1], "_si")) onSettings += numberParameter(event, "_et");
    EXPECT_GE(onSettings, 1000) << heard;

    // The audience's results ride in field 29: new in the first bundle that carries them, not
    // after.
    const auto results = audienceResults(7);
    ASSERT_GE(results.size(), 2u) << heard;
    EXPECT_TRUE(results.front().newAudience);
    EXPECT_FALSE(results.front().current.empty());
    for (size_t i = 1; i < results.size(); ++i) EXPECT_FALSE(results[i].newAudience) << "bundle " << i;

    // The next launch comes after the served one-second timeout: a new session, number 2.
    // (Another process's real clock: the virtual one cannot reach it.)
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    service_.clear();
    display_.clear();
    runOnce(false);
    std::vector<long long> sessionNumbers;
    for (const auto& event : receivedEvents())
        if (event.name == "_s") sessionNumbers.push_back(numberParameter(event, "_sno"));
    ASSERT_FALSE(sessionNumbers.empty());
    EXPECT_EQ(sessionNumbers.front(), 2);
    EXPECT_FALSE(has(seen().events, "_f"));
    // Its quit reports its own engagement and backgrounding too.
    std::vector<std::string> secondNames;
    for (const auto& event : receivedEvents()) secondNames.push_back(event.name);
    EXPECT_TRUE(has(secondNames, "_e"));
    EXPECT_TRUE(has(secondNames, "_ab"));
    for (const auto& result : audienceResults(7)) EXPECT_FALSE(result.newAudience);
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
