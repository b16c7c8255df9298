// The player app reports its own crashes: a test build of `larkspan` crashes on demand (or
// is killed with SIGSEGV) offscreen in a sandbox of its own; its next launch fetches the
// crash reporter's settings from the stand-in service, names the crashed frames with the
// app's own functions and uploads the report to the telemetry collector, both on loopback
// HTTPS, and logs the crash to analytics (the analytics stand-in, plain HTTP) through the
// interop connector. Every wait on the programs is bounded.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/model/VZAEvent.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "tests/testing/ChildProcess.h"
#include "tools/analytics-service/AnalyticsService.h"
#include "tools/crash-settings-service/CrashSettingsService.h"
#include "tools/telemetry-collector/TelemetryCollector.h"

namespace {

namespace fs = std::filesystem;
using lktest::ChildProcess;

constexpr int kCrashReportLog = 2;  // the app logs to standard error
constexpr const char* kCrashReportConfigured =
    "larkspan: configured; crashed during the previous execution: ";

std::string crashReportProgram() {
    return std::string(LK_BINARY_DIR) + "/app/testing/larkspan";
}

class CrashReportE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(crashReportProgram().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << crashReportProgram();
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-crash-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        telemetry::Collector::Options options;
        options.tls = true;
        options.reportsDirectory = dir_ + "/reports";
        collector_ = std::make_unique<telemetry::Collector>(options);
        settings_ = std::make_unique<standin::CrashSettingsService>();
        // One anchors file for both stand-ins.
        std::ofstream(dir_ + "/ca.pem")
            << collector_->certificates().ca.certificatePem << settings_->certificates().ca.certificatePem;
        bundle_ = std::string(LK_BINARY_DIR) + "/app/bundle";
    }
    void TearDown() override {
        if (collector_) collector_->stop();
        if (settings_) settings_->stop();
        analytics_.stop();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    std::vector<std::string> environment(const std::string& crash) const {
        std::vector<std::string> env = {"LARKSPAN_HOME=" + home(),
                                        "LARKSPAN_RESOURCES=" + bundle_,
                                        "SDL_VIDEODRIVER=offscreen",
                                        "SDL_AUDIODRIVER=dummy",
                                        "LARKSPAN_SCREEN=1024x768@1",
                                        "LARKSPAN_SCREENSHOT=" + dir_ + "/shot.png",
                                        "LARKSPAN_REACHABILITY=wifi",
                                        "LARKSPAN_TELEMETRY_URL=" + collector_->baseURL(),
                                        "LARKSPAN_CRASH_SETTINGS_HOST=" + settings_->host(),
                                        "LARKSPAN_CA_FILE=" + dir_ + "/ca.pem",
                                        "LARKSPAN_ANALYTICS_URL=" + analytics_.baseURL(),
                                        "LARKSPAN_ANALYTICS_CONFIG_URL=" + analytics_.baseURL(),
                                        "LARKSPAN_AD_ATTRIBUTION_URL=" + analytics_.baseURL(),
                                        "PATH=/usr/bin:/bin",
                                        lktest::leakCheckOptions()};
        if (!crash.empty()) env.push_back("LARKSPAN_TEST_CRASH=" + crash);
        if (const char* homeDir = std::getenv("HOME")) env.push_back(std::string("HOME=") + homeDir);
        // Under the sanitizers the crash reporter, not the sanitizer, answers the signals.
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        env.push_back(
            "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") +
            "handle_segv=0:handle_abort=0:handle_sigbus=0:allow_user_segv_handler=1:detect_leaks=0");
        if (const char* ubsan = std::getenv("UBSAN_OPTIONS"))
            env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
        return env;
    }
    std::string home() const {
        return dir_ + "/home";
    }
    std::string reportsRoot() const {
        return home() + "/Library/Caches/com.zerozidevez.data/com.larkspan.Larkspan/v5/reports";
    }
    std::vector<std::string> activeFolders() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(reportsRoot() + "/active", ec))
            names.push_back(entry.path().filename());
        return names;
    }
    std::string storedInstallUUID() const {
        auto bytes = fnd::FileManager::defaultManager().contentsOfFile(
            home() + "/Library/Application Support/com.zerozidevez/ZVZStoredDefaults.plist");
        if (!bytes) return "";
        auto value = fnd::plist::parse(*bytes);
        if (!value) return "";
        return value->dictionary().find("com.zerozidevez.iuuid") ? (*value)["com.zerozidevez.iuuid"].string()
                                                                 : "";
    }

    // A launch that is expected to end by itself (a crash): its exit status.
    int crashingLaunch(const std::string& crash) {
        ChildProcess app;
        EXPECT_TRUE(app.start({crashReportProgram()}, environment(crash), kCrashReportLog));
        return app.waitExit(60);
    }
    // A launch that runs until it said whether the last one crashed and, when asked, until
    // the collector has `uploads` uploads of crash reports and `until` holds; then it is
    // ended as the system quits an app.
    // `logged` gets the lines the app wrote up to its end.
    std::string normalLaunch(size_t crashUploads, std::vector<std::string>* logged = nullptr,
                             const std::function<bool()>& until = {}) {
        ChildProcess app;
        EXPECT_TRUE(app.start({crashReportProgram()}, environment(""), kCrashReportLog));
        std::string line = app.waitFor(kCrashReportConfigured, 60);
        const auto deadline = lktest::after(60);
        while (crashUploadCount() < crashUploads && std::chrono::steady_clock::now() < deadline)
            collector_->waitForUploads(collector_->uploadCount() + 1, 1);
        const auto untilDeadline = lktest::after(30);
        while (until && !until() && std::chrono::steady_clock::now() < untilDeadline)
            analytics_.waitForRequests(analytics_.requests().size() + 1, 1);
        // Up to its first frame, so the launch has run its course.
        if (app.indexOf("ui: screenshot written to") == std::string::npos)
            app.waitFor("ui: screenshot written to", 30);
        app.stop(SIGTERM, 10);
        if (logged) {
            app.readFor(5);
            *logged = app.lines;
        }
        return line.empty() ? ""
                            : line.substr(line.find(kCrashReportConfigured) +
                                          std::string(kCrashReportConfigured).size());
    }
    std::vector<ZVZDecodedReport> crashReports() const {
        std::vector<ZVZDecodedReport> reports;
        for (const auto& upload : collector_->uploads())
            if (upload.target == 1002)
                reports.insert(reports.end(), upload.reports.begin(), upload.reports.end());
        return reports;
    }
    size_t crashUploadCount() const {
        return crashReports().size();
    }
    // The analytics events of that name the stand-in received, with their parameters.
    std::vector<VZAEvent> analyticsEvents(const std::string& name) const {
        std::vector<VZAEvent> events;
        for (const auto& upload : analytics_.uploads())
            for (const auto& bundle : upload.decoded)
                for (auto& proto :
                     NanoGetMessageArray<VZAPBEvent>(&bundle, VZAPBSlot::MeasurementBundle::kEvents))
                    if (auto event = VZAEvent::fromEventProto(*proto); event && event->name() == name)
                        events.push_back(*event);
        return events;
    }

    // The crashed thread's symbol names from a report's ".symbolicated" crash record.
    static std::vector<std::string> crashedFrames(const ZVZDecodedReport& report) {
        for (const char* record : {"exception.zvzrecord", "signal.zvzrecord"}) {
            const ZVZDecodedReport::File *crash = nullptr, *named = nullptr;
            for (const auto& file : report.files) {
                if (file.name == record) crash = &file;
                if (file.name == std::string(record) + ".symbolicated") named = &file;
            }
            if (!crash || !named) continue;
            auto threadsOf = [](const fnd::Array& lines) -> const fnd::Value* {
                for (const auto& line : lines)
                    if (line.dictionary().find("threads")) return &line["threads"];
                return nullptr;
            };
            const fnd::Array crashLines = ZVZFileParseSections(crash->contents);
            const fnd::Array namedLines = ZVZFileParseSections(named->contents);
            const fnd::Value* threads = threadsOf(crashLines);
            const fnd::Value* frames = threadsOf(namedLines);
            if (!threads || !frames) continue;
            size_t crashed = 0;
            for (size_t i = 0; i < threads->count(); ++i)
                if ((*threads)[i]["crashed"].boolValue()) crashed = i;
            std::vector<std::string> names;
            for (const auto& frame : (*frames)[crashed].array())
                names.push_back(frame["symbol"].isString() ? frame["symbol"].string() : "?");
            return names;
        }
        return {};
    }
    // The messages of every crash record's "runtime" section, decoded from their hex.
    static std::vector<std::string> crashMessages(const ZVZDecodedReport& report) {
        std::vector<std::string> messages;
        for (const auto& file : report.files) {
            if (file.name != "exception.zvzrecord" && file.name != "signal.zvzrecord") continue;
            for (const auto& line : ZVZFileParseSections(file.contents)) {
                const fnd::Value* runtime = line.dictionary().find("runtime");
                if (!runtime) continue;
                for (const auto& entry : (*runtime)["crash_info_entries"].array()) {
                    std::string text;
                    const std::string& hex = entry.string();
                    for (size_t i = 0; i + 1 < hex.size(); i += 2)
                        text += char(std::stoi(hex.substr(i, 2), nullptr, 16));
                    messages.push_back(text);
                }
            }
        }
        return messages;
    }
    // Whether `names` holds frames containing each of `wanted`, in that order.
    static bool inOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
        size_t next = 0;
        for (const auto& name : names)
            if (next < wanted.size() && name.find(wanted[next]) != std::string::npos) ++next;
        return next == wanted.size();
    }
    static std::string joined(const std::vector<std::string>& names) {
        std::string text;
        for (const auto& n : names) text += "\n  " + n;
        return text;
    }

    // Crash, relaunch (the report goes out), relaunch again (nothing goes out).
    // `message`: what every crash record of the report says the crash was ("": no message).
    void crashAndReport(const std::string& crash, int signal, const std::vector<std::string>& chain,
                        bool downToMain, const std::string& message = "") {
        if (crash.empty()) {
            ChildProcess app;
            ASSERT_TRUE(app.start({crashReportProgram()}, environment(""), kCrashReportLog));
            ASSERT_FALSE(app.waitFor("ui: screenshot written to", 60).empty());
            EXPECT_EQ(app.stop(signal, 30), 128 + signal);
        } else {
            EXPECT_EQ(crashingLaunch(crash), 128 + signal) << crash;
        }
        const auto crashed = activeFolders();
        ASSERT_EQ(crashed.size(), 1u);
        const size_t settingsBefore = settings_->requests().size();

        EXPECT_EQ(normalLaunch(1), "YES");
        // Fetched once per process while the cache is missing or stale: the relaunch fetches
        // at most once, and by then the settings have been fetched.
        EXPECT_LE(settings_->requests().size() - settingsBefore, 1u);
        EXPECT_GE(settings_->requests().size(), 1u);
        const auto reports = crashReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].installationUUID, storedInstallUUID());
        EXPECT_FALSE(reports[0].installationUUID.empty());
        EXPECT_EQ(reports[0].platform, 1);
        const auto frames = crashedFrames(reports[0]);
        std::vector<std::string> wanted = chain;
        if (downToMain) wanted.push_back("main");
        EXPECT_TRUE(inOrder(frames, wanted)) << joined(frames);
        if (downToMain) {
            EXPECT_EQ(std::count(frames.begin(), frames.end(), "main"), 1) << joined(frames);
        }
        const auto messages = crashMessages(reports[0]);
        if (message.empty()) {
            EXPECT_TRUE(messages.empty()) << joined(messages);
        } else {
            // The signal record, and the exception record when there is one, each carry it.
            EXPECT_EQ(messages.size(), crash == "throw" || crash == "fnd-exception" ? 2u : 1u) << joined(messages);
            for (const auto& text : messages) EXPECT_NE(text.find(message), std::string::npos) << text;
        }
        auto left = activeFolders();
        EXPECT_EQ(std::count(left.begin(), left.end(), crashed[0]), 0) << "the sent report's folder is gone";

        EXPECT_EQ(normalLaunch(0), "NO");
        EXPECT_EQ(crashReports().size(), 1u) << "the third launch sends nothing";
    }

    std::string dir_;
    std::string bundle_;
    std::unique_ptr<telemetry::Collector> collector_;
    std::unique_ptr<standin::CrashSettingsService> settings_;
    analytics_service::Service analytics_;
};

const std::vector<std::string> kCrashReportChain = {"LarkspanTestCrashThird", "LarkspanTestCrashSecond",
                                                    "LarkspanTestCrashFirst"};

TEST_F(CrashReportE2E, KilledWithSigsegv) {
    crashAndReport("", SIGSEGV, {"ui::Application::run"}, true);
}

TEST_F(CrashReportE2E, Segv) {
    crashAndReport("segv", SIGSEGV, kCrashReportChain, true);
}

TEST_F(CrashReportE2E, Abort) {
    crashAndReport("abort", SIGABRT, kCrashReportChain, true);
}

TEST_F(CrashReportE2E, AssertionFailure) {
    std::vector<std::string> chain = kCrashReportChain;
    chain.insert(chain.begin(), "LarkspanTestCrashAssert");
    // The C library's own line: program, file and line, function, the failed expression.
    crashAndReport("assert", SIGABRT, chain, true,
                   "LarkspanTestCrashKind): Assertion `kind != "
                   "LarkspanTestCrashKind::Assert && \"a test crash asserted on purpose\"' failed.");
}

TEST_F(CrashReportE2E, UncaughtException) {
    crashAndReport("throw", SIGABRT, kCrashReportChain, true,
                   "terminating due to uncaught exception of type std::runtime_error: Larkspan test crash");
}

TEST_F(CrashReportE2E, UncaughtFndException) {
    crashAndReport("fnd-exception", SIGABRT, kCrashReportChain, true,
                   "*** Terminating app due to uncaught exception 'LarkspanTestCrash', reason: 'A test crash "
                   "raised on purpose'");
}

TEST_F(CrashReportE2E, StackOverflow) {
    crashAndReport("overflow", SIGSEGV, {"LarkspanTestCrashRecurse", "LarkspanTestCrashThird"}, false);
}

TEST_F(CrashReportE2E, SegvOnAWorkerThread) {
    crashAndReport("segv,worker", SIGSEGV, kCrashReportChain, false);
}

TEST_F(CrashReportE2E, AStartUpCrashIsSentUrgentlyAtTheNextLaunch) {
    EXPECT_EQ(crashingLaunch("segv,startup"), 128 + SIGSEGV);
    EXPECT_TRUE(fs::exists(reportsRoot() + "/launchmarker"))
        << "the launch died before its first main-queue turn";
    std::vector<std::string> logged;
    EXPECT_EQ(normalLaunch(1, &logged), "YES");
    // The install identity is checked before the report goes, and answers without running
    // out its wait.
    for (const std::string& l : logged)
        EXPECT_EQ(l.find("timed out while checking for Ruzoduve Installation ID"), std::string::npos) << l;
    const auto reports = crashReports();
    ASSERT_EQ(reports.size(), 1u);
    // The whole stack, down through configure to main: a crash at the earliest moment
    // after configure finds the images whether or not the table holds them yet.
    const auto frames = crashedFrames(reports[0]);
    std::vector<std::string> wanted = kCrashReportChain;
    wanted.push_back("main");
    EXPECT_TRUE(inOrder(frames, wanted)) << joined(frames);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "main"), 1) << joined(frames);
}

TEST_F(CrashReportE2E, CollectionOffInInfoPlistKeepsTheReport) {
    // A bundle of its own whose Info.plist switches collection off.
    const std::string bundle = dir_ + "/bundle";
    fs::copy(bundle_, bundle, fs::copy_options::copy_symlinks | fs::copy_options::recursive);
    auto bytes = fnd::FileManager::defaultManager().contentsOfFile(bundle + "/Info.plist");
    ASSERT_TRUE(bytes);
    auto info = fnd::plist::parse(*bytes);
    ASSERT_TRUE(info);
    fnd::Value changed = *info;
    changed.mutableDictionary().set("RuzoduveZerozidevezCollectionEnabled", fnd::Value(false));
    fs::remove(bundle + "/Info.plist");
    auto out = fnd::plist::serialize(changed, fnd::plist::Format::Xml);
    ASSERT_TRUE(out);
    ASSERT_TRUE(fnd::FileManager::defaultManager().writeFile(bundle + "/Info.plist", *out));
    bundle_ = bundle;

    EXPECT_EQ(crashingLaunch("segv"), 128 + SIGSEGV);
    const auto crashed = activeFolders();
    ASSERT_EQ(crashed.size(), 1u);
    EXPECT_EQ(settings_->requests().size(), 0u) << "nothing is fetched while collection is off";
    EXPECT_EQ(normalLaunch(0), "YES");
    EXPECT_EQ(crashReports().size(), 0u);
    auto left = activeFolders();
    EXPECT_EQ(std::count(left.begin(), left.end(), crashed[0]), 1) << "the report is kept";
}

}  // namespace

namespace {

TEST_F(CrashReportE2E, TheNextLaunchLogsTheCrashToAnalyticsOnceAsARealtimeEvent) {
    const double before = fnd::Date::now().unixSeconds();
    EXPECT_EQ(crashingLaunch("segv"), 128 + SIGSEGV);
    const double after = fnd::Date::now().unixSeconds();
    EXPECT_EQ(normalLaunch(1, nullptr, [&] { return !analyticsEvents("_ae").empty(); }), "YES");
    const auto crashes = analyticsEvents("_ae");
    ASSERT_EQ(crashes.size(), 1u);
    const VZAEvent& crash = crashes[0];
    EXPECT_EQ(crash.origin(), "zlx");
    const VZAValue* realtime = crash.parameters().value("_r");
    ASSERT_NE(realtime, nullptr);
    EXPECT_EQ(*realtime, VZAValue(int64_t{1}));
    const VZAValue* fatal = crash.parameters().value("fatal");
    ASSERT_NE(fatal, nullptr);
    EXPECT_EQ(*fatal, VZAValue(int64_t{1}));
    const VZAValue* at = crash.parameters().value("timestamp");
    ASSERT_NE(at, nullptr);
    EXPECT_GE(at->int64Value(), static_cast<int64_t>(before * 1000) - 1000);
    EXPECT_LE(at->int64Value(), static_cast<int64_t>(after * 1000) + 1000);

    analytics_.clear();
    EXPECT_EQ(normalLaunch(0), "NO");
    EXPECT_TRUE(analyticsEvents("_ae").empty()) << "a launch after a clean one logs no crash";
}

}  // namespace
