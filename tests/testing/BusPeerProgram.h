#pragma once
// A bus peer program in a child process for the multi-process bus tests: its own sandbox
// under `dir`, loopback discovery on `discoveryPort`, commands through a named pipe, and
// its standard output read line by line. Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/ChildProcess.h"

namespace lktest {

class BusPeerProgram {
  public:
    // extraEnv: further VARIABLE=value entries for the child (e.g. its bundle).
    BusPeerProgram(const std::string& program, const std::filesystem::path& dir, const std::string& id,
                   uint16_t discoveryPort, std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
        std::filesystem::create_directories(dir / id);
        control_ = (dir / (id + ".control")).string();
        mkfifo(control_.c_str(), 0600);
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--control");
        argv.push_back(control_);
        std::vector<std::string> env = {"LARKSPAN_HOME=" + (dir / id).string(),
                                        "LARKSPAN_DEVICE_NAME=Studio",
                                        "LARKSPAN_DISCOVERY_PORT=" + std::to_string(discoveryPort),
                                        "LARKSPAN_DISCOVERY_INTERFACE=lo",
                                        "LARKSPAN_DISCOVERY_TTL=3",
                                        leakCheckOptions()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        started_ = child_.start(argv, env, 1);
        // Opened read-write so that the write end never blocks waiting for the reader.
        controlFd_ = ::open(control_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~BusPeerProgram() {
        if (controlFd_ >= 0) ::close(controlFd_);
    }
    BusPeerProgram(const BusPeerProgram&) = delete;
    BusPeerProgram& operator=(const BusPeerProgram&) = delete;

    bool started() const { return started_; }
    void command(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(::write(controlFd_, l.data(), l.size()), ssize_t(l.size()));
    }
    // The first line (read already or arriving within `seconds`) that contains `text`.
    std::string expect(const std::string& text, double seconds = 15) {
        for (const auto& l : child_.lines)
            if (l.find(text) != std::string::npos) return l;
        return child_.waitFor(text, seconds);
    }
    // How many lines read so far contain `text`.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : child_.lines) n += l.find(text) != std::string::npos;
        return n;
    }
    ChildProcess& child() { return child_; }

  private:
    ChildProcess child_;
    std::string control_;
    int controlFd_ = -1;
    bool started_ = false;
};

}  // namespace lktest
