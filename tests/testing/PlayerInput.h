#pragma once
// Test helper: the larkspan program of a test build with a pipe for its touches (see
// app/main/LarkspanTestInput.h): commands sent and answered one by one, and what the player
// reports it holds. Every wait is bounded.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/ChildProcess.h"

namespace lktest {

// What the running player holds, as its test input reports it (pos -1: no report).
struct PlayerReport {
    int64_t pos = -1, in = -1, out = -1;
    int speed = 0, pitch = 0, idle = 0;
    int busConnected = -1, busMuted = -1, background = -1;
    bool loop = false, loaded = false, output = false;
    bool transientLock = false, autoBypass = false;
    std::vector<int64_t> markers;
    std::string title;

    static bool parse(const std::string& line, PlayerReport& r) {
        size_t at = line.find("test report: ");
        if (at == std::string::npos) return false;
        std::string rest = line.substr(at + 13);
        size_t titleAt = rest.find(" title=");
        if (titleAt != std::string::npos) {
            r.title = rest.substr(titleAt + 7);
            rest.erase(titleAt);
        }
        std::istringstream words(rest);
        for (std::string word; words >> word;) {
            size_t eq = word.find('=');
            if (eq == std::string::npos) return false;
            std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            if (key == "markers") {
                std::istringstream list(value);
                for (std::string m; std::getline(list, m, ',');)
                    if (!m.empty()) r.markers.push_back(std::stoll(m));
                continue;
            }
            const long long n = std::stoll(value);
            if (key == "pos") r.pos = n;
            else if (key == "in") r.in = n;
            else if (key == "out") r.out = n;
            else if (key == "speed") r.speed = int(n);
            else if (key == "pitch") r.pitch = int(n);
            else if (key == "idle") r.idle = int(n);
            else if (key == "loop") r.loop = n == 1;
            else if (key == "loaded") r.loaded = n == 1;
            else if (key == "output") r.output = n == 1;
            else if (key == "transientLock") r.transientLock = n == 1;
            else if (key == "autoBypass") r.autoBypass = n == 1;
            else if (key == "busconnected") r.busConnected = int(n);
            else if (key == "busmuted") r.busMuted = int(n);
            else if (key == "background") r.background = int(n);
        }
        return true;
    }
};

class PlayerInput {
public:
    // Starts the program reading its touches from the named pipe `input` (made by the
    // caller) and waits for it to say so.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input) {
        input_ = input;
        if (!app.start(argv, env, 2)) return false;
        return !app.waitFor("larkspan: test input from", 30).empty();
    }

    // One command; true once the player says it is done.
    bool send(const std::string& command) {
        std::string line = command + "\n";
        int fd = ::open(input_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        bool written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
        ::close(fd);
        if (!written) return false;
        for (;;) {
            std::string answer = app.waitFor("larkspan: test input ", 30);
            if (answer.empty() || answer.find("not understood: " + command) != std::string::npos) return false;
            if (answer.find("done: " + command) != std::string::npos) return true;
        }
    }

    PlayerReport report() {
        PlayerReport r;
        size_t before = app.lines.size();
        if (!send("report")) return r;
        for (size_t i = before; i < app.lines.size(); ++i)
            if (PlayerReport::parse(app.lines[i], r)) break;
        return r;
    }

    // Reports (a few a second) until `done` holds for one: that report, or one with pos -1
    // when it never did within `seconds` (times kLoadAllowance).
    template <typename F>
    PlayerReport until(F done, double seconds = 60) {
        auto deadline = after(seconds * kLoadAllowance);
        for (;;) {
            PlayerReport r = report();
            if (r.pos >= 0 && done(r)) return r;
            if (r.pos < 0 || std::chrono::steady_clock::now() > deadline) return PlayerReport{};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Once the position no longer moves (the transport's ramp to a stop has ended).
    PlayerReport settled() {
        PlayerReport last = report();
        return until([&](const PlayerReport& r) {
            bool same = r.pos == last.pos;
            last = r;
            return same;
        });
    }

    // Taps `control` `times` times, each one answered.
    bool tap(const std::string& control, int times = 1) {
        for (int i = 0; i < times; ++i)
            if (!send("tap " + control)) return false;
        return true;
    }

    ChildProcess app;

private:
    std::string input_;
};

}  // namespace lktest
