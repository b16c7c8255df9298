#include "pavirel/databus/DBAnswerBudget.h"

#include <algorithm>

#include "platform/dispatch/Clock.h"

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
    refill(dispatch::Clock::now());
    if (answers_ < 1 || bytes_ < double(bytes)) {
        ++refused_;
        return false;
    }
    answers_ -= 1;
    bytes_ -= double(bytes);
    return true;
}

double DBAnswerBudget::pace(size_t bytes) {
    // The shortest wait answered: a wait rounded down to nothing would only be asked again.
    constexpr double kShortestWait = 0.001;
    std::lock_guard lock(mutex_);
    if (inConnection_) return 0;
    refill(dispatch::Clock::now());
    const double need = std::min(double(bytes), kByteBurst);
    if (bytes_ >= need) {
        bytes_ -= need;
        return 0;
    }
    return std::max(kShortestWait, (need - bytes_) / kBytesPerSecond);
}

uint64_t DBAnswerBudget::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void DBAnswerBudget::setInConnection(bool inConnection) {
    std::lock_guard lock(mutex_);
    if (inConnection == inConnection_) return;
    inConnection_ = inConnection;
    started_ = false;
    answers_ = kAnswerBurst;
    bytes_ = kByteBurst;
}

bool DBAnswerBudget::inConnection() const {
    std::lock_guard lock(mutex_);
    return inConnection_;
}
