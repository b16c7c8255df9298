// The app's own analytics calls in the real player, under the analytics stand-in: the test
// build of larkspan, offscreen, takes the calls an app makes on the analytics interface from
// its test input pipe (app/main/LarkspanTestInput.h). Over four launches of one install it
// logs a screen view, sets a user property and then removes it, switches collection off and,
// on the next launch, on again. After every launch (quit as the system would, which uploads
// what is stored while collection is on) the measurement database on disk and what the
// stand-in received agree with what was asked: the screen view arrives without harm, the
// property arrives and is then gone from the database and from the bundles of later events,
// nothing is uploaded once collection is off, and the events logged while it was off never
// exist. The relaunches come well within the session timeout, so the install keeps its one
// session. Every wait is for a real event and bounded.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/ChildProcess.h"
#include "tests/testing/PlayerInput.h"
#include "tools/analytics-service/AnalyticsService.h"

namespace {

std::string analyticsPlayerUseProgram() { return std::string(LK_BINARY_DIR) + "/app/testing/larkspan"; }

struct AnalyticsPlayerUseEvent {
    std::string name;
    std::map<std::string, std::string> parameters;
};

class AnalyticsPlayerUse : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(access(analyticsPlayerUseProgram().c_str(), X_OK), 0) << "no " << analyticsPlayerUseProgram();
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-analytics-use-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/run");
        ::chmod((dir_ + "/run").c_str(), 0700);
        ASSERT_EQ(::mkfifo(input().c_str(), 0600), 0);
    }
    void TearDown() override {
        service_.stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    std::string input() const { return dir_ + "/input"; }
    std::vector<std::string> environment() const {
        const std::string url = service_.baseURL();
        std::vector<std::string> env = {"LARKSPAN_HOME=" + dir_ + "/home",
                                        "LARKSPAN_TEST_INPUT=" + input(),
                                        "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                        "SDL_VIDEODRIVER=offscreen",
                                        "SDL_AUDIODRIVER=dummy",
                                        "LARKSPAN_SCREEN=1024x768@1",
                                        "PATH=/usr/bin:/bin",
                                        "LARKSPAN_ANALYTICS_URL=" + url,
                                        "LARKSPAN_ANALYTICS_CONFIG_URL=" + url,
                                        "LARKSPAN_AD_ATTRIBUTION_URL=" + url,
                                        lktest::leakCheckOptions()};
        for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        return env;
    }

    // Starts the player and waits for analytics to say whether collection is on or off.
    bool launch(lktest::PlayerInput& player, const char* collectionLine) {
        if (!player.start({analyticsPlayerUseProgram()}, environment(), input())) return false;
        return !player.app.waitForSeenOrNext(collectionLine, 60).empty();
    }
    // Sends the commands, then asks analytics for its user properties behind them, so that
    // every call was handled when this returns. The properties' line, or "" on a failure.
    static std::string run(lktest::PlayerInput& player, const std::vector<std::string>& commands) {
        for (const auto& command : commands)
            if (!player.send(command)) return "";
        const size_t before = player.app.lines.size();
        if (!player.send("analytics properties")) return "";
        for (size_t i = before; i < player.app.lines.size(); ++i)
            if (player.app.lines[i].find("test analytics properties:") != std::string::npos)
                return player.app.lines[i] + " ";
        return "";
    }
    // Quits the player as the system would; its exit status.
    static int quit(lktest::PlayerInput& player, std::string* log) {
        const int status = player.app.stop(SIGTERM, 30);
        for (const auto& line : player.app.lines) *log += line + "\n";
        return status;
    }

    std::vector<AnalyticsPlayerUseEvent> received() const {
        std::vector<AnalyticsPlayerUseEvent> out;
        for (const auto& upload : service_.uploads())
            for (const auto& bundle : upload.bundles)
                for (size_t i = 0; i < bundle.eventNames.size(); ++i)
                    out.push_back({bundle.eventNames[i], bundle.eventParameters[i]});
        return out;
    }
    std::vector<std::string> receivedNames() const {
        std::vector<std::string> names;
        for (const auto& event : received()) names.push_back(event.name);
        return names;
    }
    // Every user property value received, per name, in order.
    std::map<std::string, std::vector<std::string>> receivedUserProperties() const {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& upload : service_.uploads())
            for (const auto& bundle : upload.bundles)
                for (const auto& [name, value] : bundle.userProperties) out[name].push_back(value);
        return out;
    }
    // The first bundle received that carries the event.
    std::optional<analytics_service::BundleSummary> bundleWith(const std::string& event) const {
        for (const auto& upload : service_.uploads())
            for (const auto& bundle : upload.bundles)
                if (has(bundle.eventNames, event)) return bundle;
        return std::nullopt;
    }
    size_t measurementUploads() const {
        size_t n = 0;
        for (const auto& request : service_.requests())
            if (request.method == "POST" && request.path == "/a") ++n;
        return n;
    }
    std::string heard() const {
        std::string text;
        for (const auto& event : received()) {
            text += event.name;
            for (const auto& [name, value] : event.parameters) text += " " + name + "=" + value;
            text += "; ";
        }
        for (const auto& [name, values] : receivedUserProperties()) text += "[" + name + "] ";
        return text;
    }

    // The names in one table of the install's measurement database; false when it cannot be
    // read (not made yet, or busy while the player writes it).
    bool readStored(const std::string& table, std::vector<std::string>* names) const {
        names->clear();
        std::string path;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir_ + "/home", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename() == "vodade-app-measurement.sql") path = it->path().string();
        if (path.empty()) return false;
        sqlite3* db = nullptr;
        bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
        sqlite3_stmt* statement = nullptr;
        const std::string query = "SELECT name FROM " + table + " ORDER BY rowid";
        ok = ok && sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK;
        int step = SQLITE_DONE;
        while (ok && (step = sqlite3_step(statement)) == SQLITE_ROW)
            names->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        ok = ok && step == SQLITE_DONE;
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return ok;
    }
    // The table once the player has ended.
    std::vector<std::string> stored(const std::string& table) const {
        std::vector<std::string> names;
        EXPECT_TRUE(readStored(table, &names)) << "cannot read " << table;
        return names;
    }
    // Real time, bounded: until the running player has stored the event.
    bool storedWhileRunning(const std::string& event) const {
        const auto deadline = std::chrono::steady_clock::now() + lktest::allowingForLoad(60);
        for (std::vector<std::string> names; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(50)))
            if (readStored("raw_events", &names) && has(names, event)) return true;
        return false;
    }

    static bool has(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    static std::string parameter(const AnalyticsPlayerUseEvent& event, const std::string& name) {
        auto it = event.parameters.find(name);
        return it == event.parameters.end() ? std::string("-") : it->second;
    }

    analytics_service::Service service_;
    std::string dir_;
};

}  // namespace

TEST_F(AnalyticsPlayerUse, AScreenViewAPropertySetAndRemovedAndTheOptOutHoldAcrossLaunches) {
    constexpr const char* kEnabled = "Analytics collection enabled";
    constexpr const char* kDisabled = "Analytics collection disabled";
    std::string log;

    // 1. A fresh install: the app logs a screen view over the player's screen and sets a
    // property; the quit uploads them with the install's first open and its session.
    {
        lktest::PlayerInput player;
        ASSERT_TRUE(launch(player, kEnabled));
        // The player's own screen is reported once it appeared (on a later pass of the main
        // loop than the launch): the app's screen view comes after it.
        ASSERT_TRUE(storedWhileRunning("_vs"));
        const std::string properties =
            run(player, {"analytics event screen_view screen_name=Practice screen_class=PracticeScreen",
                         "analytics property instrument cello"});
        EXPECT_NE(properties.find(" instrument="), std::string::npos) << properties;
        ASSERT_EQ(quit(player, &log), 0) << log;
    }
    const auto first = received();
    std::vector<AnalyticsPlayerUseEvent> sessions, practiceViews;
    for (const auto& event : first) {
        if (event.name == "_s") sessions.push_back(event);
        if (event.name == "_vs" && parameter(event, "_sn") == "\"Practice\"") practiceViews.push_back(event);
    }
    ASSERT_EQ(sessions.size(), 1u) << heard();
    EXPECT_EQ(parameter(sessions[0], "_sno"), "1") << heard();
    ASSERT_EQ(practiceViews.size(), 1u) << heard();
    EXPECT_EQ(parameter(practiceViews[0], "_sc"), "\"PracticeScreen\"") << heard();
    // The screen it replaced is the player's own, reported automatically at launch.
    EXPECT_EQ(parameter(practiceViews[0], "_pc"), "\"LarkspanViewController\"") << heard();
    auto properties = receivedUserProperties();
    ASSERT_FALSE(properties["instrument"].empty()) << heard();
    EXPECT_EQ(properties["instrument"].back(), "cello") << heard();
    ASSERT_FALSE(properties["_sid"].empty()) << heard();
    const std::string sessionID = properties["_sid"].back();
    EXPECT_TRUE(has(stored("user_attributes"), "instrument"));

    // 2. A relaunch well within the session timeout: the property is removed; the quit
    // uploads the next event without it, and the session goes on (no new "_s" or "_f").
    service_.clear();
    {
        lktest::PlayerInput player;
        ASSERT_TRUE(launch(player, kEnabled));
        const std::string properties =
            run(player, {"analytics property instrument", "analytics event practice_done minutes=5"});
        EXPECT_FALSE(properties.empty());
        EXPECT_EQ(properties.find(" instrument="), std::string::npos) << properties;
        ASSERT_EQ(quit(player, &log), 0) << log;
    }
    EXPECT_FALSE(has(receivedNames(), "_s")) << heard();
    EXPECT_FALSE(has(receivedNames(), "_f")) << heard();
    // Each bundle carries the properties as they were when its events happened: the one of
    // the event logged after the removal has none.
    const auto after = bundleWith("practice_done");
    ASSERT_TRUE(after) << heard();
    EXPECT_EQ(after->userProperties.count("instrument"), 0u) << heard();
    properties = receivedUserProperties();
    ASSERT_FALSE(properties["_sid"].empty()) << heard();
    EXPECT_EQ(properties["_sid"].back(), sessionID) << heard();
    EXPECT_FALSE(has(stored("user_attributes"), "instrument"));

    // 3. Collection switched off: what was stored before stays on the device, what comes
    // after is not stored, and the quit uploads nothing.
    service_.clear();
    {
        lktest::PlayerInput player;
        ASSERT_TRUE(launch(player, kEnabled));
        EXPECT_FALSE(run(player, {"analytics event before_opt_out", "analytics collection off",
                                  "analytics event after_opt_out"})
                         .empty());
        ASSERT_FALSE(player.app.waitForSeenOrNext(kDisabled, 30).empty());
        ASSERT_EQ(quit(player, &log), 0) << log;
    }
    EXPECT_EQ(measurementUploads(), 0u) << heard();
    auto rawEvents = stored("raw_events");
    EXPECT_TRUE(has(rawEvents, "before_opt_out"));
    EXPECT_FALSE(has(rawEvents, "after_opt_out"));

    // 4. The next launch keeps collection off, until the app switches it on again: then the
    // quit uploads what was kept and what came after, never what was logged while off.
    service_.clear();
    {
        lktest::PlayerInput player;
        ASSERT_TRUE(launch(player, kDisabled));
        EXPECT_FALSE(run(player, {"analytics event while_off"}).empty());
        EXPECT_EQ(measurementUploads(), 0u) << heard();
        EXPECT_TRUE(player.send("analytics collection on"));
        ASSERT_FALSE(player.app.waitForSeenOrNext(kEnabled, 30).empty());
        EXPECT_FALSE(run(player, {"analytics event back_on"}).empty());
        ASSERT_EQ(quit(player, &log), 0) << log;
    }
    const auto names = receivedNames();
    EXPECT_TRUE(has(names, "before_opt_out")) << heard();
    EXPECT_TRUE(has(names, "back_on")) << heard();
    EXPECT_FALSE(has(names, "after_opt_out")) << heard();
    EXPECT_FALSE(has(names, "while_off")) << heard();
    EXPECT_FALSE(has(names, "_s")) << heard();
    properties = receivedUserProperties();
    ASSERT_FALSE(properties["_sid"].empty()) << heard();
    EXPECT_EQ(properties["_sid"].back(), sessionID) << heard();
    rawEvents = stored("raw_events");
    EXPECT_FALSE(has(rawEvents, "before_opt_out"));
    EXPECT_FALSE(has(rawEvents, "back_on"));
}
