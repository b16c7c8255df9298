/*
 * Decides whether the system or the process's memory cgroup is under memory pressure by reading
 * kernel text files. system() picks the file paths once: the system-wide stall and meminfo files,
 * replaced or joined by the cgroup's own memory.pressure and memory.events when /proc/self/cgroup
 * names a cgroup v2 group. Each sample() rereads all three files through the static parsers. It
 * compares the stall total and the limit-event count with the values kept from the previous call,
 * and checks the available share of memory, which needs no history. Any one signal is enough to
 * report pressure.
 */
#include "platform/foundation/MemoryPressureGauge.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fnd {

namespace {

// The file's text, at most MemoryPressureGauge::kMaxFileBytes of it (kernel files report
// no size: read until the end); nullopt when it cannot be opened.
std::optional<std::string> memoryPressureGaugeRead(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The read stops at end of file short of the buffer, and gcount then trims the text to the
    // bytes actually read.
    std::string text(MemoryPressureGauge::kMaxFileBytes, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return text;
}

// The unsigned decimal number at the start of `text` (digits only, no sign), and nothing
// when there is none or it does not fit.
std::optional<uint64_t> memoryPressureGaugeNumber(std::string_view text) {
    uint64_t value = 0;
    // from_chars rejects an empty start, a sign and values beyond uint64_t, all giving nullopt;
    // trailing text after the digits is allowed.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// Calls `line` with each line of `text` (without its end of line) until it returns true.
template <typename Fn>
void memoryPressureGaugeLines(std::string_view text, Fn line) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view current = text.substr(0, end);
        if (line(current)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

std::string_view memoryPressureGaugeTrimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool memoryPressureGaugeIsFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::optional<uint64_t> MemoryPressureGauge::parseStallTotal(std::string_view text) {
    std::optional<uint64_t> total;
    memoryPressureGaugeLines(text, [&](std::string_view line) {
        // Only the first "some" line counts: scanning stops there even when it has no total, so a
        // "full" line is never read.
        if (line.substr(0, 5) != "some ") return false;
        // "some avg10=0.00 avg60=0.00 avg300=0.00 total=17637881"
        size_t at = line.find(" total=");
        if (at != std::string_view::npos) total = memoryPressureGaugeNumber(line.substr(at + 7));
        return true;
    });
    return total;
}

std::optional<uint64_t> MemoryPressureGauge::parseLimitEvents(std::string_view text) {
    uint64_t sum = 0;
    bool any = false;
    bool malformed = false;
    memoryPressureGaugeLines(text, [&](std::string_view line) {
        size_t space = line.find(' ');
        if (space == std::string_view::npos) return false;
        std::string_view key = line.substr(0, space);
        // Other keys such as "low" are ignored; "high 3", "max 1", "oom 0" sum to 4.
        if (key != "high" && key != "max" && key != "oom") return false;
        std::optional<uint64_t> count =
            memoryPressureGaugeNumber(memoryPressureGaugeTrimmed(line.substr(space + 1)));
        if (!count) {
            malformed = true;
            return true;
        }
        // Counters this large only come from a damaged file; the sum saturates.
        sum = *count > UINT64_MAX - sum ? UINT64_MAX : sum + *count;
        any = true;
        return false;
    });
    // A single unreadable counter discards the whole sum rather than undercounting.
    if (malformed || !any) return std::nullopt;
    return sum;
}

std::optional<MemoryPressureGauge::Available> MemoryPressureGauge::parseAvailable(std::string_view text) {
    std::optional<uint64_t> total, available;
    memoryPressureGaugeLines(text, [&](std::string_view line) {
        // "MemAvailable:   12345678 kB"
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view key = line.substr(0, colon);
        std::optional<uint64_t>* field = key == "MemTotal"       ? &total
                                         : key == "MemAvailable" ? &available
                                                                 : nullptr;
        if (field) *field = memoryPressureGaugeNumber(memoryPressureGaugeTrimmed(line.substr(colon + 1)));
        // Scanning stops once both keys have values; a malformed value leaves its field empty, so
        // a later line with the same key can still fill it.
        return total && available;
    });
    // A zero total would make the available share meaningless.
    if (!total || !available || *total == 0) return std::nullopt;
    return Available{*total, *available};
}

MemoryPressureGauge::Sources MemoryPressureGauge::system(const std::string& root) {
    namespace fs = std::filesystem;
    const fs::path base(root.empty() ? "/" : root);
    Sources sources;
    sources.stall = (base / "proc/pressure/memory").string();
    sources.meminfo = (base / "proc/meminfo").string();
    // A cgroup v2 line is "0::/the/group"; the group's own files say what its limits do.
    std::optional<std::string> groups = memoryPressureGaugeRead((base / "proc/self/cgroup").string());
    if (!groups) return sources;
    memoryPressureGaugeLines(*groups, [&](std::string_view line) {
        // Only the cgroup v2 line starting "0::" is used, and scanning ends after the first one.
        if (line.substr(0, 3) != "0::") return false;
        std::string_view group = memoryPressureGaugeTrimmed(line.substr(3));
        // Only a plain absolute path below the cgroup folder.
        if (group.empty() || group.front() != '/' || group.find("..") != std::string_view::npos) return true;
        // The leading '/' is dropped because appending an absolute path to a std::filesystem path
        // replaces the base instead of extending it.
        fs::path dir = base / "sys/fs/cgroup" / fs::path(std::string(group.substr(1)));
        if (memoryPressureGaugeIsFile(dir / "memory.pressure"))
            sources.stall = (dir / "memory.pressure").string();
        if (memoryPressureGaugeIsFile(dir / "memory.events"))
            sources.events = (dir / "memory.events").string();
        return true;
    });
    return sources;
}

bool MemoryPressureGauge::sample(double elapsedSeconds) {
    bool pressure = false;

    std::optional<std::string> text = memoryPressureGaugeRead(sources_.stall);
    std::optional<uint64_t> stall = text ? parseStallTotal(*text) : std::nullopt;
    // The stall total is taken as microseconds: from 1000000 to 1500000 is 0.5 s stalled, which
    // over elapsedSeconds 2 is pressure when 0.5 >= kStallShare × 2. The first sample, a counter
    // that went down and a non-positive interval give no stall signal.
    if (stall && lastStallTotal_ && *stall >= *lastStallTotal_ && elapsedSeconds > 0) {
        const double stalledSeconds = double(*stall - *lastStallTotal_) / 1e6;
        if (stalledSeconds >= kStallShare * elapsedSeconds) pressure = true;
    }
    // The baseline is replaced even with nullopt, so after one failed read the next sample has
    // nothing to compare with.
    lastStallTotal_ = stall;

    text = memoryPressureGaugeRead(sources_.events);
    std::optional<uint64_t> events = text ? parseLimitEvents(*text) : std::nullopt;
    // Any increase in limit events since the previous sample is pressure; the first readable
    // sample only sets the baseline.
    if (events && lastLimitEvents_ && *events > *lastLimitEvents_) pressure = true;
    lastLimitEvents_ = events;

    text = memoryPressureGaugeRead(sources_.meminfo);
    std::optional<Available> memory = text ? parseAvailable(*text) : std::nullopt;
    // Checked on every sample from the current file alone, independent of earlier calls.
    if (memory && double(memory->availableKiB) < kAvailableShare * double(memory->totalKiB)) pressure = true;

    return pressure;
}

}  // namespace fnd
