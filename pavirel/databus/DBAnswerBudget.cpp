/*
 * Keeps two token buckets per peer, one of answers and one of bytes, plus one byte bucket for the
 * whole process that every budget outside a connection also spends from. admit() and pace() each
 * take the budget's own lock, refill its buckets, then take the shared lock and refill the shared
 * bucket with the same clock reading, so both are measured at one instant. The lock order is
 * always own lock first, then the shared one. setInConnection() refills the buckets and restarts
 * the timing.
 */
#include "pavirel/databus/DBAnswerBudget.h"

#include <algorithm>

#include "platform/dispatch/Clock.h"

namespace {

// The byte bucket that every budget outside a connection shares (made once, never freed:
// budgets on any thread spend from it until the process ends).
struct DBAnswerBudgetShared {
    std::mutex mutex;
    bool started = false;
    double last = 0;
    double bytes = DBAnswerBudget::kSharedByteBurst;

    // Adds elapsed seconds times the shared rate, capped at the burst: with 1 MiB left and 2 s
    // passed, it holds 3 MiB; 4 s later it holds the 4 MiB cap.
    void refill(double now) {
        if (!started || now < last) {
            started = true;
            last = now;
            bytes = DBAnswerBudget::kSharedByteBurst;
            return;
        }
        bytes = std::min(DBAnswerBudget::kSharedByteBurst,
                         bytes + (now - last) * DBAnswerBudget::kSharedBytesPerSecond);
        last = now;
    }
};

// A function-local static is initialised once even when several threads arrive together.
DBAnswerBudgetShared& DBAnswerBudgetStrangers() {
    static auto* shared = new DBAnswerBudgetShared;
    return *shared;
}

}  // namespace

// The first call only records the time, since the buckets are already full. A clock found set back
// counts as no time passed and adds nothing. For example, 0.1 s adds 50 answers and 12.8 KiB.
void DBAnswerBudget::refill(double now) {
    if (!started_) {
        started_ = true;
        last_ = now;
        return;
    }
    const double elapsed = std::max(0.0, now - last_);
    last_ = now;
    answers_ = std::min(kAnswerBurst, answers_ + elapsed * kAnswersPerSecond);
    bytes_ = std::min(kByteBurst, bytes_ + elapsed * kBytesPerSecond);
}

bool DBAnswerBudget::admit(size_t bytes) {
    std::lock_guard lock(mutex_);
    if (inConnection_) return true;
    const double now = dispatch::Clock::now();
    refill(now);
    auto& shared = DBAnswerBudgetStrangers();
    std::lock_guard sharedLock(shared.mutex);
    shared.refill(now);
    // Nothing is spent unless all three buckets can pay, so a refusal leaves them untouched. A
    // request above kByteBurst is always refused.
    if (answers_ < 1 || bytes_ < double(bytes) || shared.bytes < double(bytes)) {
        ++refused_;
        return false;
    }
    answers_ -= 1;
    bytes_ -= double(bytes);
    shared.bytes -= double(bytes);
    return true;
}

double DBAnswerBudget::pace(size_t bytes) {
    // The shortest wait answered: a wait rounded down to nothing would only be asked again.
    constexpr double kShortestWait = 0.001;
    std::lock_guard lock(mutex_);
    if (inConnection_) return 0;
    const double now = dispatch::Clock::now();
    refill(now);
    auto& shared = DBAnswerBudgetStrangers();
    std::lock_guard sharedLock(shared.mutex);
    shared.refill(now);
    // Capping the need at the burst lets an oversized part go once a bucket is full. For example,
    // a 1 MiB part on an empty own bucket waits 512 KiB / 128 KiB/s = 4 s.
    const double need = std::min(double(bytes), kByteBurst);
    const double sharedNeed = std::min(double(bytes), kSharedByteBurst);
    if (bytes_ >= need && shared.bytes >= sharedNeed) {
        bytes_ -= need;
        shared.bytes -= sharedNeed;
        return 0;
    }
    const double own = std::max(0.0, need - bytes_) / kBytesPerSecond;
    const double all = std::max(0.0, sharedNeed - shared.bytes) / kSharedBytesPerSecond;
    // The longer of the two refills is returned; nothing was spent, so the caller must call pace()
    // again after waiting.
    return std::max(kShortestWait, std::max(own, all));
}

uint64_t DBAnswerBudget::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void DBAnswerBudget::setInConnection(bool inConnection) {
    std::lock_guard lock(mutex_);
    if (inConnection == inConnection_) return;
    inConnection_ = inConnection;
    // Clearing started_ makes the next refill restart timing instead of crediting the time spent
    // in or out of the connection.
    started_ = false;
    answers_ = kAnswerBurst;
    bytes_ = kByteBurst;
}

bool DBAnswerBudget::inConnection() const {
    std::lock_guard lock(mutex_);
    return inConnection_;
}
