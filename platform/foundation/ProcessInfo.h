#pragma once
// fnd::ProcessInfo — facts about this process and its host: the launch arguments (handed
// over from main), environment, name and id, whether the standard streams are terminals,
// host name, the device's operating system version (see Device: the phone platform's, not
// the kernel's), memory, processors and uptime. Thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Device.h"

namespace fnd {

class ProcessInfo {
  public:
    static ProcessInfo& shared();
    // Called once from main; the process name becomes the last component of argv[0].
    static void setArguments(int argc, const char* const* argv);
    void setArguments(std::vector<std::string> arguments);

    std::vector<std::string> arguments() const;
    // Whether an argument equals text ("-VerboseLogging").
    bool hasArgument(std::string_view text) const;
    std::optional<std::string> environment(const std::string& name) const;
    std::map<std::string, std::string> environment() const;

    std::string processName() const;
    void setProcessName(std::string name);
    int processIdentifier() const;

    static bool isTerminal(int fd);
    bool isStandardInputTerminal() const { return isTerminal(0); }
    bool isStandardOutputTerminal() const { return isTerminal(1); }
    bool isStandardErrorTerminal() const { return isTerminal(2); }

    std::string hostName() const;
    // "Version 17.4 (Build 21E219)".
    std::string operatingSystemVersionString() const;
    OperatingSystemVersion operatingSystemVersion() const;
    bool isOperatingSystemAtLeast(OperatingSystemVersion version) const;

    uint64_t physicalMemory() const;
    unsigned processorCount() const;
    unsigned activeProcessorCount() const;
    // Seconds since the host booted, not counting suspend.
    double systemUptime() const;
    // A string no other call, process or host answers: a random UUID, the process id and a
    // per-process counter.
    std::string globallyUniqueString() const;

  private:
    ProcessInfo() = default;
};

}  // namespace fnd
