// The larkspan program as `scripts/run` starts it: it comes up to its player screen,
// draws it (offscreen without a display, in a window on a private Xvfb server when one is
// installed), writes the screenshot asked for, and ends cleanly on SIGTERM with the life
// cycle's log lines. Every wait is bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/Image.h"
#include "platform/ui/SnapshotComparison.h"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string programPath() { return std::string(LK_BINARY_DIR) + "/app/larkspan"; }

std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return {};
}

// A spawned process whose standard error is read line by line.
class Process {
public:
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_adddup2(&actions, devnull, 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        close(devnull);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return false;
        }
        fd_ = fds[0];
        return true;
    }

    // Reads until a line containing `text` (true) or end of output or `seconds` (false).
    bool waitForLine(const std::string& text, double seconds) {
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(int(seconds * 1000));
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines_.push_back(line);
                if (line.find(text) != std::string::npos) return true;
            }
            if (!readSome(deadline)) return false;
        }
    }

    // Sends `signal` and waits for the exit; the status, or -1 when it did not end in time.
    int stop(int signal, double seconds) {
        if (pid_ <= 0) return -1;
        kill(pid_, signal);
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(int(seconds * 1000));
        while (readSome(deadline)) {
        }
        std::stringstream rest(buffer_);
        for (std::string line; std::getline(rest, line);) lines_.push_back(line);
        buffer_.clear();
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (SteadyClock::now() > deadline) return -1;
            poll(nullptr, 0, 10);
        }
    }

    bool logged(const std::string& text) const {
        for (auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    size_t indexOf(const std::string& text) const {
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return i;
        return std::string::npos;
    }

private:
    bool readSome(SteadyClock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) return false;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        buffer_.append(buf, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

class AppLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(programPath().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << programPath();
        char pattern[] = "/tmp/lk-launch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::vector<std::string> environment(const std::string& display) const {
        std::vector<std::string> env = {"LARKSPAN_HOME=" + dir_ + "/home", "LARKSPAN_SCREENSHOT=" + shot(),
                                        "SDL_AUDIODRIVER=dummy", "LARKSPAN_SCREEN=1024x768@1",
                                        "PATH=/usr/bin:/bin"};
        if (display.empty())
            env.push_back("SDL_VIDEODRIVER=offscreen");
        else
            env.push_back("DISPLAY=" + display);
        if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
        return env;
    }
    std::string shot() const { return dir_ + "/shot.png"; }

    void expectEmptyPlayerScreen() {
        auto image = ui::Image::fromFile(shot());
        ASSERT_TRUE(image.ok());
        EXPECT_EQ((*image)->pixelWidth(), 1024);
        EXPECT_EQ((*image)->pixelHeight(), 768);
        ui::SnapshotTolerance tolerance;
        tolerance.maxFractionOver = 0.02;
        fnd::Status st = ui::SnapshotComparison::check(**image, std::string(LK_SOURCE_DIR) + "/docs/player-empty.png",
                                                       tolerance);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().localizedDescription());
    }

    std::string dir_;
};

}  // namespace

TEST_F(AppLaunch, OffscreenRunShowsTheEmptyPlayerScreenAndStopsOnSigterm) {
    Process app;
    ASSERT_TRUE(app.start({programPath()}, environment("")));
    ASSERT_TRUE(app.waitForLine("ui: screenshot written to", 30));
    EXPECT_TRUE(app.logged("LarkspanAppDelegate.didFinishLaunchingWithOptions"));
    EXPECT_TRUE(app.logged("LarkspanViewController.reloadSongOnLaunch reload: 1"));
    EXPECT_TRUE(app.logged("Writing first launched version 1.0"));
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
    size_t resign = app.indexOf("applicationWillResignActive");
    size_t terminate = app.indexOf("applicationWillTerminate");
    ASSERT_NE(resign, std::string::npos);
    ASSERT_NE(terminate, std::string::npos);
    EXPECT_LT(resign, terminate);
    expectEmptyPlayerScreen();
    // The first launch's settings reached the app's preferences file.
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/home/Library/Preferences/com.larkspan.Larkspan.plist"));
}

TEST_F(AppLaunch, AFileOnTheCommandLineKeepsTheLastSongFromReloading) {
    Process app;
    ASSERT_TRUE(app.start({programPath(), dir_ + "/song.m4a"}, environment("")));
    ASSERT_TRUE(app.waitForLine("ui: screenshot written to", 30));
    EXPECT_TRUE(app.logged("LarkspanViewController.reloadSongOnLaunch reload: 0"));
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
}

TEST_F(AppLaunch, WindowOnARealXServer) {
    std::string xvfb = onPath("Xvfb");
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
    // A display number of our own, derived from the process id.
    std::string display = ":" + std::to_string(200 + getpid() % 500);
    Process server;
    ASSERT_TRUE(server.start({xvfb, display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                             {"PATH=/usr/bin:/bin"}));
    std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    auto deadline = SteadyClock::now() + std::chrono::seconds(15);
    while (access(socket.c_str(), F_OK) != 0 && SteadyClock::now() < deadline) poll(nullptr, 0, 20);
    ASSERT_EQ(access(socket.c_str(), F_OK), 0) << "Xvfb did not come up on " << display;

    Process app;
    ASSERT_TRUE(app.start({programPath()}, environment(display)));
    ASSERT_TRUE(app.waitForLine("ui: screenshot written to", 30));
    EXPECT_EQ(app.stop(SIGTERM, 20), 0);
    EXPECT_TRUE(app.logged("applicationWillTerminate"));
    expectEmptyPlayerScreen();
    server.stop(SIGTERM, 10);
}
