#pragma once
// Programs run by the end-to-end tests: a child process with one output descriptor read
// line by line, and a private Xvfb server. Every wait is bounded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "TemporaryFolder.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace lktest {

using SteadyClock = std::chrono::steady_clock;

inline SteadyClock::time_point after(double seconds) {
    return SteadyClock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
}

// The full path of `name` on PATH, or "".
inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// LSAN_OPTIONS for a program the tests start: the suppressions of system libraries'
// lifetime caches (the test programs themselves carry the same list built in).
inline std::string leakCheckOptions() {
    return std::string("LSAN_OPTIONS=suppressions=") + LK_SOURCE_DIR + "/cmake/lsan.supp";
}

// A spawned program whose descriptor `captureFd` (1, 2 or another) is read line by line;
// its other standard outputs go to /dev/null. Killed when the object goes away.
// Every wait (for a line, a stop, an end) is stretched by kLoadAllowance (a sanitized
// program's quit ends with the leak check, which stops every thread, scans the memory and
// symbolizes what it found: seconds of work that a starved process gets through slowly).
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // What the program wrote is often the only clue to why a test's wait for it ran out.
        if (::testing::Test::HasFailure()) showOutput();
        if (fd_ >= 0) close(fd_);
        closeInput();
    }

    // With `withInput`, the program's standard input is a pipe the test writes with
    // sendInput() and ends with closeInput(); else it is the test's own.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int captureFd,
               bool withInput = false) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        int in[2] = {-1, -1};
        if (withInput && pipe2(in, O_CLOEXEC) != 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (withInput) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], captureFd);
        if (captureFd != 1) posix_spawn_file_actions_adddup2(&actions, devnull, 1);
        if (captureFd != 2) posix_spawn_file_actions_adddup2(&actions, devnull, 2);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        // The test program's private temporary folder, unless the caller chose one: what the
        // program leaves there, killed or not, goes when the test program ends.
        std::vector<std::string> temporary;
        for (const char* name : {"TMPDIR", kTemporaryFolderVariable}) {
            const std::string prefix = std::string(name) + "=";
            const char* value = std::getenv(name);
            bool given = false;
            for (auto& e : env) given = given || e.rfind(prefix, 0) == 0;
            if (value && !given) temporary.push_back(prefix + value);
        }
        for (auto& e : temporary) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        program_ = argv[0];
        int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        close(devnull);
        if (withInput) close(in[0]);
        if (rc != 0) {
            close(fds[0]);
            if (withInput) close(in[1]);
            pid_ = -1;
            return false;
        }
        fd_ = fds[0];
        input_ = withInput ? in[1] : -1;
        return true;
    }

    // Writes `text` to the program's standard input (started withInput); false when it
    // could not be written whole.
    bool sendInput(const std::string& text) {
        if (input_ < 0) return false;
        // A program that ended closed its end: the write then fails instead of raising SIGPIPE.
        struct sigaction ignore {}, previous{};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = write(input_, text.data() + sent, text.size() - sent);
            if (n <= 0) break;
            sent += size_t(n);
        }
        sigaction(SIGPIPE, &previous, nullptr);
        return sent == text.size();
    }
    void closeInput() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }

    // The next line, waiting at most until `deadline`; false on timeout or end of output.
    bool readLine(std::string& line, SteadyClock::time_point deadline) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            if (!readSome(deadline)) return false;
        }
    }

    // Reads lines (kept in `lines`) until one contains `text` — or starts with it when
    // `prefixOnly` — and returns it; "" after `seconds` (times kLoadAllowance) or at the end
    // of the output.
    std::string waitFor(const std::string& text, double seconds, bool prefixOnly = false) {
        auto deadline = after(seconds * kLoadAllowance);
        std::string line;
        while (readLine(line, deadline)) {
            lines.push_back(line);
            if (prefixOnly ? line.rfind(text, 0) == 0 : line.find(text) != std::string::npos) return line;
        }
        return {};
    }

    // As waitFor, but a line already read (while waiting for another) counts too: for lines
    // that other threads of the program write in no fixed order.
    std::string waitForSeenOrNext(const std::string& text, double seconds) {
        if (size_t i = indexOf(text); i != std::string::npos) return lines[i];
        return waitFor(text, seconds);
    }

    // Reads lines (kept in `lines`) for `seconds` of real time, or until the output ends.
    void readFor(double seconds) {
        auto deadline = after(seconds);
        std::string line;
        while (readLine(line, deadline)) lines.push_back(line);
    }

    bool logged(const std::string& text) const { return indexOf(text) != std::string::npos; }
    size_t indexOf(const std::string& text) const {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return std::string::npos;
    }

    // Sends `signal`, keeps what the program still writes, and waits at most `seconds`
    // (times kLoadAllowance) for its end: the exit status (128 + signal when a signal ended
    // it), or -1 when it had to be killed.
    int stop(int signal = SIGTERM, double seconds = 5) {
        if (pid_ <= 0) return -1;
        kill(pid_, signal);
        return reap(seconds, true);
    }

    // Stops the program (SIGSTOP) and waits at most `seconds` (times kLoadAllowance) until
    // all of it has stopped: kill() returns before that, and on a busy machine a thread of it
    // may still answer a request made meanwhile. False when it did not stop (or ended).
    bool suspend(double seconds = 10) {
        if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
        auto deadline = after(seconds * kLoadAllowance);
        for (;;) {
            int status = 0;
            const pid_t waited = waitpid(pid_, &status, WUNTRACED | WNOHANG);
            if (waited == pid_ && WIFSTOPPED(status)) return true;
            if (waited == pid_) {  // it ended meanwhile
                pid_ = -1;
                return false;
            }
            if (SteadyClock::now() > deadline) return false;
            poll(nullptr, 0, 5);
        }
    }

    // Waits at most `seconds` (times kLoadAllowance) for the program to end by itself, then
    // kills it; as stop().
    int waitExit(double seconds) { return reap(seconds, false); }

    pid_t pid() const { return pid_; }
    std::vector<std::string> lines;

    // Prints the last lines the program wrote (the rest of its output first read, for a
    // moment: it has ended, or it is one the test has given up on).
    void showOutput() {
        if (program_.empty()) return;
        if (fd_ >= 0) readFor(1.0);
        keepRest();
        const size_t shown = std::min<size_t>(lines.size(), 60);
        std::fprintf(stderr, "[ output   ] %s, last %zu of %zu lines:\n", program_.c_str(), shown, lines.size());
        for (size_t i = lines.size() - shown; i < lines.size(); ++i) std::fprintf(stderr, "  | %s\n", lines[i].c_str());
        program_.clear();
    }

private:
    // What was read after the last whole line, kept as lines.
    void keepRest() {
        std::stringstream rest(buffer_);
        for (std::string line; std::getline(rest, line);) lines.push_back(line);
        buffer_.clear();
    }

    int reap(double seconds, bool drain) {
        auto deadline = after(seconds * kLoadAllowance);
        if (drain) {
            while (readSome(deadline)) {
            }
            keepRest();
        }
        int status = 0;
        while (pid_ > 0) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (SteadyClock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -1;
            }
            poll(nullptr, 0, 10);
        }
        return -1;
    }

    bool readSome(SteadyClock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    int input_ = -1;  // the write end of the program's standard input, when the test holds it
    std::string buffer_;
    std::string program_;  // shown with the output of a failed test; cleared once shown
};

// A private X server on a display it picks itself. Empty display() when Xvfb is missing
// or did not come up.
class XvfbServer {
public:
    bool start(const std::string& geometry, const std::vector<std::string>& env) {
        std::string xvfb = findProgram("Xvfb");
        if (xvfb.empty()) return false;
        // Xvfb chooses a free display and reports its number on descriptor 3.
        if (!server_.start({xvfb, "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp"}, env, 3))
            return false;
        // Xvfb names its display once it is set up (fonts, keymap); on a machine several
        // times over its cores that has taken more than 15 s.
        std::string number;
        if (!server_.readLine(number, after(15 * kLoadAllowance)) || number.empty()) return false;
        display_ = ":" + number;
        return true;
    }
    const std::string& display() const { return display_; }
    ~XvfbServer() {
        if (!display_.empty()) server_.stop(SIGTERM, 10);
    }

private:
    ChildProcess server_;
    std::string display_;
};

}  // namespace lktest
