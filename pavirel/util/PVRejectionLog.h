#pragma once
// PVRejectionLog — the log lines of refused input (a datagram that fails its checks, a
// record that does not parse), limited so that no input can make the log grow faster than
// a fixed rate: per sender and reason at most one line per kInterval, on the dispatch clock.
// The first refusal of a pair is logged at once; the ones after it within the interval are
// counted, and the next line logged for that pair ends with " (%llu more since)" when any
// were held back. A line that does not name its sender ends with " (from <sender>)".
//
// What a caller may rely on:
// - However many senders there are, one log writes at most kMaximumLines lines per
//   kInterval: a refusal due beyond that is held back and counted like one within its
//   pair's interval, and the next line written ends with " (%llu more lines held back)".
// - At most kMaximumPairs pairs are followed; a refusal for a pair beyond that is counted
//   under one shared pair (sender "…"), so memory stays bounded whatever the senders.
// - count() answers how many refusals were reported for a pair, logged or not.
// - Any thread; report() never blocks on anything but its own lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class PVRejectionLog {
  public:
    static constexpr double kInterval = 10.0;
    static constexpr size_t kMaximumPairs = 256;
    static constexpr uint64_t kMaximumLines = 20;

    // `line` is the refusal's log line (the sender's description already in it); `sender`
    // and `reason` name the pair. Answers the line to write now (with the count held back
    // since the last one), or nullopt when it is held back; the caller writes it to its log.
    std::optional<std::string> admit(const std::string& sender, const std::string& reason,
                                     const std::string& line);
    // admit(), written with fnd::log.
    void report(const std::string& sender, const std::string& reason, const std::string& line);
    uint64_t count(const std::string& sender, const std::string& reason) const;
    uint64_t linesWritten() const;

  private:
    struct Pair {
        double windowStart = 0;
        uint64_t held = 0;
        uint64_t total = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Pair> pairs_;
    uint64_t lines_ = 0;
    double budgetStart_ = -1e300;  // dispatch clock: the window of kMaximumLines
    uint64_t budgetUsed_ = 0;
    uint64_t overBudget_ = 0;  // lines held back for want of budget since the last one written
};
