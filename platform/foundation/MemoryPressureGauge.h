#pragma once
// fnd::MemoryPressureGauge — whether the machine (or the control group the process runs
// in) is short of memory, read from what the kernel publishes: the time tasks stalled
// waiting for memory (pressure stall information, "some ... total=<µs>"), how often the
// process's cgroup ran into its memory limits (memory.events: "high", "max", "oom"), and
// the memory still available (/proc/meminfo: MemAvailable against MemTotal).
//
// What a caller may rely on:
// - sample() reads the sources once and says whether memory was under pressure since the
//   previous sample: stalls for at least kStallShare of the time between the two, a limit
//   of the cgroup hit again, or less than kAvailableShare of the memory available now.
//   The first sample has no previous one: only the available memory counts.
// - A source that is missing, unreadable or not in the kernel's format counts as no
//   pressure from it; nothing is ever thrown. A counter that goes back (the source was
//   replaced) starts over from its new value.
// - Each read takes at most kMaxFileBytes of a file. Not thread-safe: one caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fnd {

class MemoryPressureGauge {
  public:
    // Stalled for this share of the time or more: under pressure (the kernel's own
    // example threshold, 150 ms in each second).
    static constexpr double kStallShare = 0.15;
    // Less than this share of the total memory available: under pressure.
    static constexpr double kAvailableShare = 0.05;
    static constexpr uint64_t kMaxFileBytes = 64 * 1024;

    // Where the readings come from; an empty path is a source not used.
    struct Sources {
        std::string stall;    // pressure stall information for memory
        std::string events;   // the cgroup's memory.events
        std::string meminfo;  // /proc/meminfo
    };
    // The sources of the system seen under `root` ("/" for the real one): the stall
    // information and events of the process's own cgroup (v2, from root/proc/self/cgroup)
    // where it has them, else the system-wide root/proc/pressure/memory; root/proc/meminfo.
    static Sources system(const std::string& root = "/");

    // The memory's state in one reading.
    struct Available {
        uint64_t totalKiB = 0;
        uint64_t availableKiB = 0;
    };
    // "some ... total=N": N, the microseconds some task stalled on memory since boot.
    static std::optional<uint64_t> parseStallTotal(std::string_view text);
    // The sum of the "high", "max" and "oom" counters of a memory.events file.
    static std::optional<uint64_t> parseLimitEvents(std::string_view text);
    // MemTotal and MemAvailable of a meminfo file (both needed).
    static std::optional<Available> parseAvailable(std::string_view text);

    explicit MemoryPressureGauge(Sources sources) : sources_(std::move(sources)) {}

    // Reads the sources; `elapsedSeconds` is the time since the previous sample.
    bool sample(double elapsedSeconds);

    const Sources& sources() const { return sources_; }

  private:
    Sources sources_;
    std::optional<uint64_t> lastStallTotal_;
    std::optional<uint64_t> lastLimitEvents_;
};

}  // namespace fnd
