#pragma once
// Test helper: a tools/bus-probe child process with its own sandbox, driven through a named
// pipe; every wait for its output is bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/ChildProcess.h"

namespace lktest {

class BusProbe {
  public:
    // extraEnv: further VARIABLE=value entries for the child (e.g. its bundle).
    BusProbe(const std::filesystem::path& dir, const std::string& id, uint16_t discoveryPort,
             std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
        std::filesystem::create_directories(dir / id);
        control_ = (dir / (id + ".control")).string();
        mkfifo(control_.c_str(), 0600);
        std::vector<std::string> argv = {std::string(LK_BINARY_DIR) + "/tools/bus-probe"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--control");
        argv.push_back(control_);
        std::vector<std::string> env = {"LARKSPAN_HOME=" + (dir / id).string(),
                                        "LARKSPAN_DEVICE_NAME=Studio",
                                        "LARKSPAN_DISCOVERY_PORT=" + std::to_string(discoveryPort),
                                        "LARKSPAN_DISCOVERY_INTERFACE=lo",
                                        "LARKSPAN_DISCOVERY_TTL=3",
                                        lktest::leakCheckOptions()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        started_ = child_.start(argv, env, 1);
        // Opened read-write so that the write end never blocks waiting for the reader.
        controlFd_ = ::open(control_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~BusProbe() {
        if (controlFd_ >= 0) ::close(controlFd_);
    }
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
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : child_.lines) n += l.find(text) != std::string::npos;
        return n;
    }
    ChildProcess& child() { return child_; }
    uint16_t port() {
        const std::string line = expect("endpoint ");
        const auto at = line.find(" port ");
        return at == std::string::npos ? 0 : uint16_t(std::stoi(line.substr(at + 6)));
    }

  private:
    ChildProcess child_;
    std::string control_;
    int controlFd_ = -1;
    bool started_ = false;
};

}  // namespace lktest
