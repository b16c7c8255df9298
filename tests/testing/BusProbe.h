#pragma once
// Test helper: a tools/bus-probe child process (see BusPeerProgram: its own sandbox,
// commands through a named pipe, bounded waits).

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/BusPeerProgram.h"

namespace lktest {

class BusProbe : public BusPeerProgram {
  public:
    // extraEnv: further VARIABLE=value entries for the child (e.g. its bundle).
    BusProbe(const std::filesystem::path& dir, const std::string& id, uint16_t discoveryPort,
             std::vector<std::string> args, std::vector<std::string> extraEnv = {})
        : BusPeerProgram(std::string(LK_BINARY_DIR) + "/tools/bus-probe", dir, id, discoveryPort, std::move(args),
                         std::move(extraEnv)) {}
    // The probe's datagram port, from its "endpoint NAME port N" line.
    uint16_t port() {
        const std::string line = expect("endpoint ");
        const auto at = line.find(" port ");
        return at == std::string::npos ? 0 : uint16_t(std::stoi(line.substr(at + 6)));
    }
};

}  // namespace lktest
