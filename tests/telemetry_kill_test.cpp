// Telemetry survives kills: telemetry-send is SIGKILLed while it stores, while it forms
// and sends a batch, and while the collector holds its answer; after restarts every event
// whose storing it confirmed reached the collector at least once, and the store is empty.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/telemetry-collector/TelemetryCollector.h"

namespace {

namespace fs = std::filesystem;

// One telemetry-send run whose stdout is read line by line.
class TelemetryKillSender {
  public:
    TelemetryKillSender(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ~TelemetryKillSender() {
        kill();
        if (fd_ >= 0) ::close(fd_);
    }
    // Reads what is there (waiting at most `seconds`); false once the output ended.
    bool read(double seconds) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(seconds * 1000)) <= 0) return true;
        char buffer[4096];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, size_t(n));
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            // "stored <event ID> <payload>"
            if (line.rfind("stored ", 0) == 0) {
                auto space = line.find(' ', 7);
                if (space != std::string::npos) confirmed.insert(line.substr(space + 1));
            }
        }
        return true;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        wait();
    }
    int wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        while (read(0)) {
        }
        return status_;
    }
    std::set<std::string> confirmed;

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string pending_;
};

size_t TelemetryKillFilesLeft(const std::string& sandbox) {
    size_t n = 0;
    const fs::path root = fs::path(sandbox) / "Library/Caches/vodade-sdks-events/ZVRCORFlatFileStorage";
    for (const char* dir : {"zvr_event_data/1000", "zvr_batch_data"}) {
        std::error_code ec;
        if (!fs::exists(root / dir, ec)) continue;
        for (auto& entry : fs::recursive_directory_iterator(root / dir, ec))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') ++n;
    }
    return n;
}

}  // namespace

TEST(TelemetryKill, ConfirmedEventsReachTheCollectorAcrossKills) {
    const std::string program = std::string(LK_BINARY_DIR) + "/tools/telemetry-send";
    ASSERT_TRUE(fs::exists(program)) << program;
    const std::string sandbox = fs::temp_directory_path() / ("telemetry-kill-" + std::to_string(::getpid()));
    fs::remove_all(sandbox);
    fs::create_directories(sandbox);
    telemetry::Collector collector;
    const std::string url = collector.urlForTarget(1000);
    auto run = [&](int round, int count) {
        return std::make_unique<TelemetryKillSender>(std::vector<std::string>{
            program, "--sandbox", sandbox, "--server-url", url, "--target", "1000", "--count",
            std::to_string(count), "--payload", "round " + std::to_string(round), "--wait", "20"});
    };

    std::mt19937 random(20261212);
    std::set<std::string> confirmed;
    enum Point { MidStore, MidBatch, HeldAnswer };
    for (int round = 0; round < 12; ++round) {
        const Point point = Point(round % 3);
        collector.clearScripts();
        if (point == HeldAnswer) {
            telemetry::Step held;
            held.hold = true;
            collector.script(1000, {held});
        }
        auto sender = run(round, 40);
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        if (point == MidStore) {
            // Somewhere among the 40 writes.
            const double at = std::uniform_real_distribution<double>(0.0, 0.08)(random);
            while (elapsed() < at && sender->read(0.005)) {
            }
        } else if (point == MidBatch) {
            // Around the first upload pass, 0.5 s after the store starts, and never before all
            // 40 were stored: a slow machine (sanitizers, a busy runner) can take longer than
            // that to store them, and this kill point is about the batch, not the store.
            const double at = std::uniform_real_distribution<double>(0.45, 0.75)(random);
            while ((elapsed() < at || sender->confirmed.size() < 40) && elapsed() < 20 && sender->read(0.005)) {
            }
        } else {
            // While the collector holds its answer to the first upload, and never before all
            // 40 were stored: on a slow machine that upload starts while the store goes on.
            const size_t before = collector.uploadCount();
            while ((collector.heldCount() == 0 || sender->confirmed.size() < 40) && elapsed() < 60 &&
                   sender->read(0.01)) {
            }
            EXPECT_GT(collector.uploadCount(), before);
        }
        sender->kill();
        collector.release();
        confirmed.insert(sender->confirmed.begin(), sender->confirmed.end());
    }
    EXPECT_GE(confirmed.size(), 200u);  // the later kill points come after all 40 were stored

    // Restarts without new events until the store is empty.
    collector.clearScripts();
    int exitStatus = -1;
    for (int attempt = 0; attempt < 3 && exitStatus != 0; ++attempt) exitStatus = run(99, 0)->wait();
    EXPECT_EQ(exitStatus, 0);
    EXPECT_EQ(TelemetryKillFilesLeft(sandbox), 0u);

    std::set<std::string> received;
    for (const auto& upload : collector.uploads())
        for (const auto& request : upload.requests)
            for (const auto& event : request.events)
                if (event.payload) received.emplace(event.payload->begin(), event.payload->end());
    std::vector<std::string> lost;
    for (const auto& payload : confirmed)
        if (!received.count(payload)) lost.push_back(payload);
    EXPECT_TRUE(lost.empty()) << lost.size() << " confirmed events never arrived, e.g. " << lost.front();
    fs::remove_all(sandbox);
}
