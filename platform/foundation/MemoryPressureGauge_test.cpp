/*
 * Exercises the gauge against files written under a pretend root. It covers the three parsers on
 * the kernel's text and on malformed text, and the choice between the process's own cgroup v2
 * files and the system-wide ones. It also runs a sequence of samples in which each step rewrites
 * all three files and checks whether sample() reports pressure. The helpers below build the
 * kernel's formats, so each case changes only the numbers it tests.
 */
#include "platform/foundation/MemoryPressureGauge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/testing/PretendRoot.h"

namespace {

// A pretend root holding the kernel's memory files in their own format; removed afterwards.
class MemoryPressureGaugeRoot : public fndtest::PretendRoot {
  protected:
    // The fixture's `root` and `write` come from the PretendRoot base; remove and path add
    // deleting and locating a file under that root.
    MemoryPressureGaugeRoot() : PretendRoot("lk-memory") {}
    void remove(const std::string& relative) {
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(root) / relative, ec);
    }
    std::string path(const std::string& relative) const {
        return (std::filesystem::path(root) / relative).string();
    }
};

// /proc/pressure/memory as the kernel writes it, with `some` and `full` totals in µs.
std::string memoryPressureGaugeStall(uint64_t some, uint64_t full = 0) {
    // A `full` line follows the `some` line, so a parser that took the wrong line's total would
    // fail the cases below.
    return "some avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(some) +
           "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(full) + "\n";
}

// Also writes the low, oom_kill and oom_group_kill counters, which must not be counted; only high,
// max and oom make up the sum.
std::string memoryPressureGaugeEvents(uint64_t high, uint64_t max, uint64_t oom) {
    return "low 0\nhigh " + std::to_string(high) + "\nmax " + std::to_string(max) + "\noom " +
           std::to_string(oom) + "\noom_kill 0\noom_group_kill 0\n";
}

// MemFree sits between the two lines that are read, so a parser that took it for MemAvailable
// would give a different answer.
std::string memoryPressureGaugeMeminfo(uint64_t totalKiB, uint64_t availableKiB) {
    return "MemTotal:       " + std::to_string(totalKiB) +
           " kB\nMemFree:         1000 kB\nMemAvailable:   " + std::to_string(availableKiB) +
           " kB\nBuffers:          100 kB\n";
}

TEST(MemoryPressureGaugeParse, ReadsTheKernelsFormatsAndNothingElse) {
    using G = fnd::MemoryPressureGauge;
    struct StallCase {
        std::string text;
        std::optional<uint64_t> total;
    };
    // Only the `some` line counts: a `full` line alone, an empty or negative total, or a total
    // beyond 64 bits answers nothing.
    const std::vector<StallCase> stalls = {
        {memoryPressureGaugeStall(17637881, 11204912), 17637881u},
        {"some avg10=1.50 avg60=0.20 avg300=0.04 total=42", 42u},  // no end of line
        {"full avg10=0.00 avg60=0.00 avg300=0.00 total=9\n", std::nullopt},
        {"some avg10=0.00 total=\n", std::nullopt},
        {"some avg10=0.00 total=-5\n", std::nullopt},
        {"some avg10=0.00 total=99999999999999999999999\n", std::nullopt},  // does not fit
        {"", std::nullopt},
    };
    for (const StallCase& c : stalls) EXPECT_EQ(G::parseStallTotal(c.text), c.total) << c.text;

    struct EventsCase {
        std::string text;
        std::optional<uint64_t> sum;
    };
    // 3 + 2 + 1 gives 6. A file without any of the three counters, or with one that is not a
    // number, answers nothing. UINT64_MAX plus 5 stays at UINT64_MAX.
    const std::vector<EventsCase> events = {
        {memoryPressureGaugeEvents(3, 2, 1), 6u},
        {"low 7\noom_kill 4\n", std::nullopt},  // none of the counters that mean a limit
        {"high 1\nmax x\n", std::nullopt},
        {"high 18446744073709551615\nmax 5\n", UINT64_MAX},  // saturates
    };
    for (const EventsCase& c : events) EXPECT_EQ(G::parseLimitEvents(c.text), c.sum) << c.text;

    auto available = G::parseAvailable(memoryPressureGaugeMeminfo(24576000, 1000000));
    ASSERT_TRUE(available.has_value());
    EXPECT_EQ(available->totalKiB, 24576000u);
    EXPECT_EQ(available->availableKiB, 1000000u);
    // Both MemTotal and MemAvailable must be present, and a total of 0 is refused as well.
    EXPECT_FALSE(G::parseAvailable("MemTotal: 100 kB\n").has_value());
    EXPECT_FALSE(G::parseAvailable("MemTotal: 0 kB\nMemAvailable: 0 kB\n").has_value());
}

TEST_F(MemoryPressureGaugeRoot, TheSystemsSourcesAreThoseOfTheProcesssOwnGroupWhereItHasThem) {
    // No cgroup v2 line (cgroup v1 only): the system-wide stall information.
    write("proc/self/cgroup", "4:memory:/user.slice\n0::/\n");
    // With only a v1 line for memory there is no group to use: the stall source is the system-wide
    // file and no events source is set.
    fnd::MemoryPressureGauge::Sources sources = fnd::MemoryPressureGauge::system(root);
    EXPECT_EQ(sources.stall, path("proc/pressure/memory"));
    EXPECT_EQ(sources.events, "");
    EXPECT_EQ(sources.meminfo, path("proc/meminfo"));

    // A `0::` line names the v2 group, whose files are looked up under root/sys/fs/cgroup plus
    // that path.
    write("proc/self/cgroup", "0::/user.slice/app-larkspan.scope\n");
    write("sys/fs/cgroup/user.slice/app-larkspan.scope/memory.pressure", memoryPressureGaugeStall(0));
    write("sys/fs/cgroup/user.slice/app-larkspan.scope/memory.events", memoryPressureGaugeEvents(0, 0, 0));
    sources = fnd::MemoryPressureGauge::system(root);
    EXPECT_EQ(sources.stall, path("sys/fs/cgroup/user.slice/app-larkspan.scope/memory.pressure"));
    EXPECT_EQ(sources.events, path("sys/fs/cgroup/user.slice/app-larkspan.scope/memory.events"));

    // A group path that climbs out of the cgroup folder is not followed.
    write("proc/self/cgroup", "0::/../../etc\n");
    sources = fnd::MemoryPressureGauge::system(root);
    EXPECT_EQ(sources.stall, path("proc/pressure/memory"));
    EXPECT_EQ(sources.events, "");
}

TEST_F(MemoryPressureGaugeRoot, StallsLimitsAndLittleAvailableMemoryCountAsPressure) {
    write("proc/pressure/memory", memoryPressureGaugeStall(1000000));
    write("group/memory.events", memoryPressureGaugeEvents(0, 0, 0));
    write("proc/meminfo", memoryPressureGaugeMeminfo(16000000, 8000000));
    // The sources are given directly rather than through system(), so the test controls each file.
    fnd::MemoryPressureGauge gauge(
        {path("proc/pressure/memory"), path("group/memory.events"), path("proc/meminfo")});
    EXPECT_FALSE(gauge.sample(0));  // the counters' starting point

    struct Step {
        const char* what;
        uint64_t stallTotal;
        uint64_t high, max, oom;
        uint64_t availableKiB;
        bool pressure;
    };
    // Two seconds between samples: 300 ms of stall is the threshold.
    const std::vector<Step> steps = {
        {"nothing moved", 1000000, 0, 0, 0, 8000000, false},
        {"a short stall", 1000000 + 299999, 0, 0, 0, 8000000, false},
        {"stalled 15 % of the time", 1299999 + 300000, 0, 0, 0, 8000000, true},
        {"stall counter went back (source replaced)", 5, 0, 0, 0, 8000000, false},
        {"the group hit its high limit", 5, 1, 0, 0, 8000000, true},
        {"the high count stays", 5, 1, 0, 0, 8000000, false},
        {"an out-of-memory event", 5, 1, 0, 1, 8000000, true},
        {"under 5 % available", 5, 1, 0, 1, 799999, true},
        {"still under 5 % available", 5, 1, 0, 1, 799999, true},
        {"5 % available again", 5, 1, 0, 1, 800000, false},
    };
    // 0.15 × 2 s = 300000 µs, so a rise of 299999 is not pressure and the next rise of 300000 is.
    // 5 % of 16000000 KiB is 800000, so 799999 available is pressure and 800000 is not. A stall
    // total that drops to 5 only resets the baseline. An events sum that rises from 0 to 1 is
    // pressure once and not again while it stays at 1.
    for (const Step& s : steps) {
        write("proc/pressure/memory", memoryPressureGaugeStall(s.stallTotal));
        write("group/memory.events", memoryPressureGaugeEvents(s.high, s.max, s.oom));
        write("proc/meminfo", memoryPressureGaugeMeminfo(16000000, s.availableKiB));
        EXPECT_EQ(gauge.sample(2.0), s.pressure) << s.what;
    }

    // Sources that have gone, or hold something else, are no pressure, and the counters
    // start over once they are back.
    remove("proc/pressure/memory");
    // With the stall file gone, the events unreadable and meminfo empty, no source gives pressure.
    write("group/memory.events", "garbage");
    write("proc/meminfo", "");
    EXPECT_FALSE(gauge.sample(2.0));
    write("proc/pressure/memory", memoryPressureGaugeStall(90000000));
    write("group/memory.events", memoryPressureGaugeEvents(9, 9, 9));
    // The returning counters follow unreadable readings, so they become the new baseline instead
    // of counting as a rise; this sample is not pressure even though the events sum is now 27.
    EXPECT_FALSE(gauge.sample(2.0));
    // 400000 µs over 2 s is 20 %, above the 15 % threshold.
    write("proc/pressure/memory", memoryPressureGaugeStall(90000000 + 400000));
    EXPECT_TRUE(gauge.sample(2.0));
}

}  // namespace
