// The toolkit in a real X window: starts a private Xvfb server, runs the demo program on
// it, clicks and drags through real X events (xdotool) and checks that the controls report
// what they did. Skipped when Xvfb or xdotool are not installed. Every wait is bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// A child process whose standard output (or another descriptor) we read line by line.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        stop();
        if (fd_ >= 0) close(fd_);
    }

    // Starts `argv` with `env`; the child's descriptor `captureFd` goes to our pipe.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int captureFd) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], captureFd);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (captureFd != 1) posix_spawn_file_actions_adddup2(&actions, devnull, 1);
        posix_spawn_file_actions_adddup2(&actions, devnull, 2);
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

    // The next line, waiting at most until `deadline`; false on timeout or end of output.
    bool readLine(std::string& line, Clock::time_point deadline) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || fd_ < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[512];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // Reads lines until one starts with `prefix`; returns it, or "" after `seconds`.
    std::string waitFor(const std::string& prefix, double seconds) {
        auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        std::string line;
        while (readLine(line, deadline)) {
            lines.push_back(line);
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return {};
    }

    // SIGTERM, then SIGKILL if it has not ended within `grace` seconds. The exit status,
    // or -1 when it had to be killed.
    int stop(double grace = 5) {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(grace * 1000));
        while (Clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }

    // Waits for the child to end by itself (at most `seconds`, then it is killed); its exit
    // status, or -1 when it did not exit normally in time.
    int waitExit(double seconds) {
        auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        int status = 0;
        while (pid_ > 0 && Clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return stop(0);
    }

    pid_t pid() const { return pid_; }
    std::vector<std::string> lines;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

// Runs a program to completion (at most `seconds`); true when it exited with status 0.
bool run(const std::vector<std::string>& argv, const std::vector<std::string>& env, double seconds = 10) {
    Child c;
    if (!c.start(argv, env, 1)) return false;
    return c.waitExit(seconds) == 0;
}

std::vector<std::string> baseEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=", "LARKSPAN_SCREENSHOT=",
                                 "LARKSPAN_SCREEN=", "XAUTHORITY="})
            if (s.rfind(drop, 0) == 0) s.clear();
        if (!s.empty()) env.push_back(s);
    }
    return env;
}

TEST(UiXvfb, ControlsReactToRealXEvents) {
    std::string xvfb = findProgram("Xvfb"), xdotool = findProgram("xdotool");
    if (xvfb.empty() || xdotool.empty()) GTEST_SKIP() << "Xvfb or xdotool not installed";
    std::string demo = std::string(LK_BINARY_DIR) + "/tools/larkspan-ui-demo";
    ASSERT_EQ(access(demo.c_str(), X_OK), 0) << demo << " was not built";

    // Xvfb picks a free display itself and tells us its number on descriptor 3.
    Child server;
    ASSERT_TRUE(server.start({xvfb, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                             baseEnvironment(), 3));
    std::string number;
    std::string line;
    ASSERT_TRUE(server.readLine(line, Clock::now() + std::chrono::seconds(10))) << "Xvfb did not start";
    number = line;
    ASSERT_FALSE(number.empty());
    std::string display = ":" + number;

    std::vector<std::string> env = baseEnvironment();
    env.push_back("DISPLAY=" + display);
    env.push_back("LARKSPAN_SCREEN=480x360@1");
    env.push_back("SDL_RENDER_DRIVER=software");
    Child app;
    ASSERT_TRUE(app.start({demo}, env, 1));
    std::string ready = app.waitFor("ready", 15);
    ASSERT_FALSE(ready.empty()) << "the demo never showed a frame";
    std::string window = ready.substr(ready.find("window=") + 7);
    window = window.substr(0, window.find(' '));
    ASSERT_NE(window, "0") << "the demo ran offscreen instead of in the X window";
    std::map<std::string, std::pair<int, int>> at;
    for (int i = 0; i < 4; ++i) {
        std::string l = app.waitFor("layout", 5);
        ASSERT_FALSE(l.empty());
        std::istringstream in(l);
        std::string word, name;
        int x = 0, y = 0;
        in >> word >> name >> x >> y;
        at[name] = {x, y};
    }
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), xdotool);
        return run(args, env);
    };
    auto pos = [&](const std::string& name, int dx = 0) {
        return std::vector<std::string>{std::to_string(at[name].first + dx), std::to_string(at[name].second)};
    };
    auto click = [&](const std::string& name, int repeat = 1) {
        std::vector<std::string> args{"mousemove", "--window", window};
        auto p = pos(name);
        args.insert(args.end(), p.begin(), p.end());
        args.insert(args.end(), {"click", "--repeat", std::to_string(repeat), "--delay", "80", "1"});
        return xdo(args);
    };

    ASSERT_TRUE(click("button"));
    EXPECT_EQ(app.waitFor("button", 5), "button tapped 1");
    ASSERT_TRUE(click("button"));
    EXPECT_EQ(app.waitFor("button", 5), "button tapped 2");
    ASSERT_TRUE(click("switch"));
    EXPECT_EQ(app.waitFor("switch", 5), "switch on");
    ASSERT_TRUE(click("pad", 2));
    EXPECT_EQ(app.waitFor("double", 5), "double tap");

    // Drag the slider's thumb far past the window's right edge: the pressed mouse is still
    // tracked outside the window, and the value stops at the end of the track.
    std::vector<std::string> drag{"mousemove", "--window", window};
    auto from = pos("thumb"), mid = pos("thumb", 100), beyond = pos("thumb", 700);
    drag.insert(drag.end(), from.begin(), from.end());
    drag.insert(drag.end(), {"mousedown", "1", "sleep", "0.1", "mousemove", "--window", window});
    drag.insert(drag.end(), mid.begin(), mid.end());
    drag.insert(drag.end(), {"sleep", "0.1", "mousemove", "--window", window});
    drag.insert(drag.end(), beyond.begin(), beyond.end());
    drag.insert(drag.end(), {"sleep", "0.1", "mouseup", "1"});
    ASSERT_TRUE(xdo(drag));
    EXPECT_EQ(app.waitFor("slider", 5), "slider 1.00");

    ASSERT_TRUE(xdo({"key", "--window", window, "a"}));
    EXPECT_EQ(app.waitFor("key", 5), "key a");

    // SIGTERM ends the app the orderly way.
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.waitFor("terminated", 5), "terminated");
    EXPECT_EQ(app.stop(), 0);
    server.stop();
}

}  // namespace
