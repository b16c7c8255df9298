#include "pavirel/util/PVRejectionLog.h"

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Log.h"

void PVRejectionLog::report(const std::string& sender, const std::string& reason, const std::string& line) {
    if (auto text = admit(sender, reason, line)) fnd::log(*text);
}

std::optional<std::string> PVRejectionLog::admit(const std::string& sender, const std::string& reason,
                                                 const std::string& line) {
    const double now = dispatch::Clock::now();
    std::string text;
    {
        std::lock_guard lock(mutex_);
        auto key = std::make_pair(sender, reason);
        auto it = pairs_.find(key);
        if (it == pairs_.end()) {
            // Pairs whose interval has passed with nothing held back say nothing more: forget them.
            if (pairs_.size() >= kMaximumPairs)
                std::erase_if(pairs_, [&](const auto& e) {
                    return e.second.held == 0 && now - e.second.windowStart >= kInterval;
                });
            if (pairs_.size() >= kMaximumPairs) key = std::make_pair(std::string("\u2026"), reason);
            it = pairs_.try_emplace(key).first;
            if (it->second.total == 0) it->second.windowStart = now - kInterval;
        }
        Pair& p = it->second;
        ++p.total;
        // A clock set back (a test's fresh virtual clock) starts the windows afresh.
        if (now < p.windowStart) p.windowStart = now - kInterval;
        if (now < budgetStart_) budgetStart_ = now - kInterval;
        if (now - p.windowStart < kInterval) {
            ++p.held;
            return std::nullopt;
        }
        if (now - budgetStart_ >= kInterval) {
            budgetStart_ = now;
            budgetUsed_ = 0;
        }
        if (budgetUsed_ >= kMaximumLines) {
            // Due, but the log has written its share: the pair stays due.
            ++p.held;
            ++overBudget_;
            return std::nullopt;
        }
        ++budgetUsed_;
        text = key.first == sender ? line : reason + " (from several senders)";
        if (p.held) text += fnd::format(" (%llu more since)", static_cast<unsigned long long>(p.held));
        if (overBudget_)
            text += fnd::format(" (%llu more lines held back)", static_cast<unsigned long long>(overBudget_));
        // A line that does not name its sender would leave the count above without its peer.
        if (key.first == sender && line.find(sender) == std::string::npos) text += " (from " + sender + ")";
        p.held = 0;
        overBudget_ = 0;
        p.windowStart = now;
        ++lines_;
    }
    return text;
}

uint64_t PVRejectionLog::count(const std::string& sender, const std::string& reason) const {
    std::lock_guard lock(mutex_);
    auto it = pairs_.find({sender, reason});
    return it == pairs_.end() ? 0 : it->second.total;
}

uint64_t PVRejectionLog::linesWritten() const {
    std::lock_guard lock(mutex_);
    return lines_;
}
