// The player quits cleanly at any moment: `larkspan` (offscreen, a sandbox of its own, the
// demo song loaded) gets SIGTERM at a random moment after it has launched, while its
// telemetry, crash-report, installations and analytics traffic is under way to services that
// answer (the stand-ins), to addresses where nothing listens, or to a server that accepts
// connections and never answers. Every quit must end the program with status 0 (no crash,
// no sanitizer report), and no launch may find a crash of the one before it.
//
// LK_QUIT_ROUNDS sets the quits per kind of service (default 2); the random moments come
// from a seed that each case prints, LK_QUIT_SEED repeats them.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/ChildProcess.h"
#include "tools/analytics-service/AnalyticsService.h"
#include "tools/crash-settings-service/CrashSettingsService.h"
#include "tools/installations-service/InstallationsService.h"
#include "tools/telemetry-collector/TelemetryCollector.h"

namespace {

namespace fs = std::filesystem;
using lktest::ChildProcess;

constexpr int kPlayerQuitLog = 2;  // the app logs to standard error
constexpr const char* kPlayerQuitLaunched = "LarkspanAppDelegate.didFinishLaunchingWithOptions";
constexpr const char* kPlayerQuitConfigured = "larkspan: configured; crashed during the previous execution: ";
// The quit comes this long (real seconds, uniformly at random) after the launch: from the
// start-up through the first uploads and their retries.
constexpr double kPlayerQuitLatestMoment = 12;

std::string playerQuitProgram() { return std::string(LK_BINARY_DIR) + "/app/testing/larkspan"; }

// A TCP server on 127.0.0.1 that accepts every connection and never answers or closes one
// (until it stops).
class PlayerQuitSilentServer {
  public:
    PlayerQuitSilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~PlayerQuitSilentServer() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : accepted_) ::close(fd);
        for (int fd : {fd_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    int port() const { return port_; }
    size_t acceptedCount() const { return accepted_count_.load(); }

  private:
    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                accepted_.push_back(client);
                ++accepted_count_;
            }
        }
    }
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::vector<int> accepted_;  // the accept thread's own until it has ended
    std::atomic<size_t> accepted_count_{0};
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: bound once to learn a free one, then closed.
int playerQuitClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

enum class PlayerQuitServices { Answering, Unreachable, Silent };

class PlayerQuit : public ::testing::TestWithParam<PlayerQuitServices> {
  protected:
    void SetUp() override {
        ASSERT_EQ(access(playerQuitProgram().c_str(), X_OK), 0) << "no " << playerQuitProgram();
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-quit-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        switch (GetParam()) {
            case PlayerQuitServices::Answering: {
                telemetry::Collector::Options options;
                options.tls = true;
                collector_ = std::make_unique<telemetry::Collector>(options);
                settings_ = std::make_unique<standin::CrashSettingsService>();
                installations_ = std::make_unique<standin::InstallationsService>();
                analytics_ = std::make_unique<analytics_service::Service>();
                std::ofstream(dir_ + "/ca.pem") << collector_->certificates().ca.certificatePem
                                                << settings_->certificates().ca.certificatePem;
                break;
            }
            case PlayerQuitServices::Unreachable:
                closedPort_ = playerQuitClosedPort();
                ASSERT_GT(closedPort_, 0);
                break;
            case PlayerQuitServices::Silent:
                silent_ = std::make_unique<PlayerQuitSilentServer>();
                ASSERT_GT(silent_->port(), 0);
                break;
        }
    }
    void TearDown() override {
        if (collector_) collector_->stop();
        if (settings_) settings_->stop();
        if (installations_) installations_->stop();
        if (analytics_) analytics_->stop();
        silent_.reset();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    std::vector<std::string> environment() const {
        std::string telemetry, settingsHost, installations, analytics;
        if (collector_) {
            telemetry = collector_->baseURL();
            settingsHost = settings_->host();
            installations = installations_->baseURL();
            analytics = analytics_->baseURL();
        } else {
            const int port = silent_ ? silent_->port() : closedPort_;
            settingsHost = "127.0.0.1:" + std::to_string(port);
            telemetry = installations = analytics = "http://" + settingsHost;
        }
        std::vector<std::string> env = {"LARKSPAN_HOME=" + dir_ + "/home",
                                        "SDL_VIDEODRIVER=offscreen",
                                        "SDL_AUDIODRIVER=dummy",
                                        "LARKSPAN_SCREEN=1024x768@1",
                                        "LARKSPAN_REACHABILITY=wifi",
                                        "LARKSPAN_TELEMETRY_URL=" + telemetry,
                                        "LARKSPAN_CRASH_SETTINGS_HOST=" + settingsHost,
                                        "LARKSPAN_INSTALLATIONS_URL=" + installations,
                                        "LARKSPAN_ANALYTICS_URL=" + analytics,
                                        "LARKSPAN_ANALYTICS_CONFIG_URL=" + analytics,
                                        "LARKSPAN_AD_ATTRIBUTION_URL=" + analytics,
                                        "PATH=/usr/bin:/bin",
                                        // What a quit leaves in flight (a transfer to a silent
                                        // server, held work) is not a leak of the program's.
                                        lktest::leakCheckOptions() + ":detect_leaks=0"};
        if (collector_) env.push_back("LARKSPAN_CA_FILE=" + dir_ + "/ca.pem");
        for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        return env;
    }

    // What the sanitizers and the crash reporter said, for a failure's message.
    static std::string complaints(const ChildProcess& app) {
        std::string text;
        for (const auto& line : app.lines)
            if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos ||
                line.find("#") == 4 || line.find("terminate") != std::string::npos)
                text += "\n  " + line;
        return text;
    }

    std::string dir_;
    int closedPort_ = 0;
    std::unique_ptr<telemetry::Collector> collector_;
    std::unique_ptr<standin::CrashSettingsService> settings_;
    std::unique_ptr<standin::InstallationsService> installations_;
    std::unique_ptr<analytics_service::Service> analytics_;
    std::unique_ptr<PlayerQuitSilentServer> silent_;
};

TEST_P(PlayerQuit, AtRandomMomentsEndsCleanlyAndLeavesNoCrashForTheNextLaunch) {
    int rounds = 2;
    if (const char* text = std::getenv("LK_QUIT_ROUNDS"); text && std::atoi(text) > 0) rounds = std::atoi(text);
    unsigned seed = std::random_device{}();
    if (const char* text = std::getenv("LK_QUIT_SEED"); text && *text) seed = unsigned(std::strtoul(text, nullptr, 10));
    std::printf("PlayerQuit: %d rounds, seed %u (LK_QUIT_SEED=%u repeats the moments)\n", rounds, seed, seed);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(0, kPlayerQuitLatestMoment);
    const std::string song = std::string(LK_SOURCE_DIR) + "/resources/Demo.m4a";

    int clean = 0;
    for (int round = 1; round <= rounds; ++round) {
        const double after = moment(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", quit " + std::to_string(after) + " s after the launch");
        ChildProcess app;
        ASSERT_TRUE(app.start({playerQuitProgram(), song}, environment(), kPlayerQuitLog));
        // SIGTERM ends the program the orderly way from its launch on (before that it is the
        // system's default: the end, not a quit).
        ASSERT_FALSE(app.waitFor(kPlayerQuitLaunched, 60).empty()) << "no launch";
        app.readFor(after);
        const int status = app.stop(SIGTERM, 60);
        EXPECT_EQ(status, 0) << complaints(app);
        if (size_t i = app.indexOf(kPlayerQuitConfigured); i != std::string::npos) {
            EXPECT_NE(app.lines[i].find(std::string(kPlayerQuitConfigured) + "NO"), std::string::npos)
                << "this launch found a crash of the one before: " << app.lines[i];
        }
        if (status == 0) ++clean;
    }
    // One more launch, which looks at how the last one ended.
    ChildProcess app;
    ASSERT_TRUE(app.start({playerQuitProgram()}, environment(), kPlayerQuitLog));
    const std::string line = app.waitFor(kPlayerQuitConfigured, 60);
    EXPECT_EQ(app.stop(SIGTERM, 60), 0) << complaints(app);
    ASSERT_FALSE(line.empty()) << "the crash reporter did not say how the last run ended";
    EXPECT_NE(line.find(std::string(kPlayerQuitConfigured) + "NO"), std::string::npos) << line;
    std::printf("PlayerQuit: %d of %d quits clean\n", clean, rounds);
}

INSTANTIATE_TEST_SUITE_P(Services, PlayerQuit,
                         ::testing::Values(PlayerQuitServices::Answering, PlayerQuitServices::Unreachable,
                                           PlayerQuitServices::Silent),
                         [](const ::testing::TestParamInfo<PlayerQuitServices>& info) {
                             switch (info.param) {
                                 case PlayerQuitServices::Answering:
                                     return std::string("Answering");
                                 case PlayerQuitServices::Unreachable:
                                     return std::string("Unreachable");
                                 case PlayerQuitServices::Silent:
                                     return std::string("Silent");
                             }
                             return std::string("Other");
                         });

}  // namespace
